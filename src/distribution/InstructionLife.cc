#include "distribution/InstructionLife.h"

#include <algorithm>
#include <cerrno>

namespace velm {

const char* LifeStateName(LifeState state) {
  switch (state) {
    case LifeState::kWaiting:
      return "waiting";
    case LifeState::kPrinting:
      return "printing";
    case LifeState::kPostponed:
      return "postponed";
    case LifeState::kMade:
      return "made";
    case LifeState::kFailed:
      return "failed";
    case LifeState::kInSent:
      return "in sent";
    case LifeState::kDropped:
      return "dropped";
    case LifeState::kAcknowledged:
      return "acknowledged";
  }
  return "unknown";
}

int64_t BackoffSeconds(int attempts) {
  constexpr int64_t kFirst = 60;
  constexpr int64_t kMost = 30 * 60;
  int64_t wait = kFirst;
  for (int n = 1; n < attempts && wait < kMost; ++n) wait *= 2;
  return std::min(wait, kMost);
}

bool IsPassingErrno(int code) {
  switch (code) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EAGAIN:
    case EBUSY:
    case ENOMEM:
    case EINTR:
    case ETIMEDOUT:
    case ENFILE:
    case EMFILE:
      return true;
    default:
      return false;
  }
}

}  // namespace velm
