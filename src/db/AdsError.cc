/*
 * Maps errno values met on table files to engine codes and keeps a last error for each thread.
 * AdsFail stores the code and text there before throwing, so a caller on the same thread that
 * catches EAdsDatabaseError can also read them back through AdsLastError.
 */
#include "db/AdsError.h"

#include <cerrno>

namespace velm {
namespace {

struct ErrnoRow {
  int err;
  int code;
};

// Several errno values share one engine code, and any errno not listed falls through to
// kEngineFailure.
constexpr ErrnoRow kErrnoCodes[] = {
    {ENOENT, ads_code::kFileNotFound}, {ENOTDIR, ads_code::kFileNotFound},
    {EACCES, ads_code::kCannotOpen},   {EPERM, ads_code::kCannotOpen},
    {EISDIR, ads_code::kCannotOpen},   {ELOOP, ads_code::kCannotOpen},
    {EROFS, ads_code::kReadOnly},      {ENOSPC, ads_code::kDiskFull},
    {EDQUOT, ads_code::kDiskFull},     {EIO, ads_code::kIOError},
};

// thread_local, so each thread sees only the errors it raised itself.
thread_local AdsError t_last_error;

}  // namespace

int AdsCodeForErrno(int err) {
  for (const ErrnoRow& row : kErrnoCodes) {
    if (row.err == err) return row.code;
  }
  return ads_code::kEngineFailure;
}

void AdsFail(int code, const std::string& text) {
  t_last_error = {code, text};
  throw EAdsDatabaseError(text, code);
}

AdsError AdsLastError() {
  return t_last_error;
}
void AdsSetLastError(int code, const std::string& text) {
  t_last_error = {code, text};
}
void AdsClearLastError() {
  t_last_error = {};
}

}  // namespace velm
