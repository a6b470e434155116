#include "distribution/InstructionLife.h"

#include <algorithm>
#include <cerrno>

#include "util/TestHooks.h"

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

namespace {

constexpr int64_t kMostBackoff = 30 * 60;

}  // namespace

int64_t BackoffSeconds(int attempts) {
  constexpr int64_t kFirst = 60;
  if (attempts <= 1) return 0;  // one failure: the next cycle tries again
  int64_t wait = kFirst;
  for (int n = 2; n < attempts && wait < kMostBackoff; ++n) wait *= 2;
  return CappedBackoffSeconds(std::min(wait, kMostBackoff));
}

bool AttemptDue(int64_t next_attempt, int64_t now) {
  return next_attempt <= now || next_attempt - now > CappedBackoffSeconds(kMostBackoff);
}

// What an instruction itself asks for and will ask for again (a target that
// is a folder, a name too long) fails it; everything else (a full disk, a
// folder the service may not write until an administrator mends it, an I/O
// error) may pass, and is tried again until the give-up time.
bool IsPassingErrno(int code) {
  switch (code) {
    case EISDIR:
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
    case ELOOP:
      return false;
    default:
      return true;
  }
}

}  // namespace velm
