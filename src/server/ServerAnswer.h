// The central server's refusals, told apart once, where the answer arrives.
// The job decides by the exception's type what an answer asks of it; the
// message is always the server's own error text, unchanged, so the job row,
// the log, a later acknowledgement and the journal show the same words.
#pragma once

#include <string>

#include "util/VelmError.h"

namespace velm {

inline constexpr const char* kListingRequest = "GetRemoteDistributionFiles";
inline constexpr const char* kCompleteRequest = "RemoteDistributionComplete";

// An answer with status ERROR; the message is the server's error text.
class EServerAnswer : public EVelmError {
 public:
  using EVelmError::EVelmError;
};

// The file listing refused with "INACTIVE" or "EXCLUDED" (any case): the site
// is not served any more and the service stops.
class EServerStop : public EServerAnswer {
 public:
  using EServerAnswer::EServerAnswer;
};

// An acknowledgement answered with "ERASE_REMOTE_INIFILE": the instruction
// file concerned is to be erased.
class EEraseInstruction : public EServerAnswer {
 public:
  using EServerAnswer::EServerAnswer;
};

// Raises the exception the server's `error_text`, answered to `request`,
// stands for. Only the answer's own text is looked at: a failure of the
// transfer or of a download never stops the service or erases a file,
// whatever names its message holds.
[[noreturn]] void RaiseServerAnswer(const std::string& request, const std::string& error_text);

}  // namespace velm
