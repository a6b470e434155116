/*
 * Chooses the exception type from the request and the server's error text. Every path throws.
 */
#include "server/ServerAnswer.h"

#include "util/Text.h"

namespace velm {

void RaiseServerAnswer(const std::string& request, const std::string& error_text) {
  if (request == kListingRequest) {
    const std::string upper = UpperCase(error_text);
    // Matched in any case for a listing; "ERASE_REMOTE_INIFILE" below must match exactly. Any
    // other text throws EServerAnswer.
    if (upper.find("INACTIVE") != std::string::npos ||
        upper.find("EXCLUDED") != std::string::npos) {
      throw EServerStop(error_text);
    }
  } else if (request == kCompleteRequest &&
             error_text.find("ERASE_REMOTE_INIFILE") != std::string::npos) {
    throw EEraseInstruction(error_text);
  }
  throw EServerAnswer(error_text);
}

}  // namespace velm
