// The table engines' error, codes and last error: what the wrapper branches on,
// whichever engine stores the tables.
#pragma once

#include <string>

#include "util/VelmError.h"

namespace velm {

// The engine's database error: every failure of the table layer, with the
// engine code the callers branch on.
class EAdsDatabaseError : public EVelmError {
 public:
  EAdsDatabaseError(const std::string& message, int code) : EVelmError(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Engine codes. The first group are those the wrapper branches on; the rest
// are the engines' own. Each engine documents its mapping onto them.
namespace ads_code {
constexpr int kFileNotFound = 7041;       // table (or its folder) missing
constexpr int kCannotOpen = 7008;         // unreadable, not a table of ours, damaged
constexpr int kReadOnly = 7013;           // file or file system read-only
constexpr int kIndexDamaged = 7038;       // catalogued index missing, different or damaged
constexpr int kRecordLocked = 5035;       // record locked by another process or table object
constexpr int kTableInUse = 9001;         // exclusive open refused, or table held exclusive
constexpr int kBusy = 9002;               // database busy past the busy timeout
constexpr int kNoRecord = 9003;           // no current record
constexpr int kRecordDeleted = 9004;      // current record deleted by another program
constexpr int kKeyViolation = 9005;       // unique index would hold a key twice
constexpr int kBadDefinition = 9006;      // field list, index expression or name refused
constexpr int kServerUnavailable = 9007;  // database server unreachable or connection lost
constexpr int kNoEncryption = 9008;       // table encryption is not offered
constexpr int kNoIndex = 9009;            // find by key without a current index
constexpr int kAborted = 9010;            // progress callback asked to stop
constexpr int kWrongState = 9011;         // not in edit or insert mode
constexpr int kDiskFull = 9012;           // no room on the device
constexpr int kIOError = 9013;            // the device failed a read or write (EIO)
constexpr int kEngineFailure = 9099;      // any other engine or system failure
}  // namespace ads_code

// Raises EAdsDatabaseError (recording it as the last error).
[[noreturn]] void AdsFail(int code, const std::string& text);
// The engine code for an errno met on a table file or folder.
int AdsCodeForErrno(int err);

// The engine's last error (0 and empty after a maintenance call that worked).
struct AdsError {
  int code = 0;
  std::string text;
};
AdsError AdsLastError();
void AdsSetLastError(int code, const std::string& text);
void AdsClearLastError();

}  // namespace velm
