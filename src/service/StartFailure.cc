#include "service/StartFailure.h"

#include <errno.h>

#include <new>

#include "db/AdsError.h"
#include "service/ExitStatus.h"
#include "util/VelmError.h"

namespace velm {

namespace {

// Conditions of the machine rather than of the installation: full or busy
// devices, short memory, a slow disk.
constexpr int kPassingErrnos[] = {ENOSPC, EDQUOT, EIO,    EAGAIN, EBUSY,     ENOMEM,
                                  EINTR,  ENFILE, EMFILE, ESTALE, ETIMEDOUT, ETXTBSY};

// Engine codes of the same kind: another program holds the table or the
// record, the device is full or failing, the database server does not answer.
constexpr int kPassingEngineCodes[] = {
    ads_code::kRecordLocked, ads_code::kTableInUse, ads_code::kBusy,
    ads_code::kDiskFull,     ads_code::kIOError,    ads_code::kServerUnavailable,
};

template <typename Table>
bool Contains(const Table& table, int value) {
  for (int entry : table) {
    if (entry == value) return true;
  }
  return false;
}

}  // namespace

StartFailureKind ClassifyStartFailure(const std::exception& e) {
  if (const auto* db = dynamic_cast<const EAdsDatabaseError*>(&e)) {
    return Contains(kPassingEngineCodes, db->code()) ? StartFailureKind::kPassing
                                                     : StartFailureKind::kAdministrator;
  }
  if (const auto* io = dynamic_cast<const EInOutError*>(&e)) {
    return Contains(kPassingErrnos, io->code()) ? StartFailureKind::kPassing
                                                : StartFailureKind::kAdministrator;
  }
  if (dynamic_cast<const std::bad_alloc*>(&e)) return StartFailureKind::kPassing;
  return StartFailureKind::kAdministrator;
}

int StartFailureExitStatus(StartFailureKind kind) {
  return kind == StartFailureKind::kPassing ? kExitPassing : kExitUnusable;
}

const char* StartFailureHint(StartFailureKind kind) {
  if (kind == StartFailureKind::kPassing) {
    return "This may pass by itself (disk space, a lock held by another program, a database "
           "server not up yet): the process ends with status 69 and systemd starts the "
           "service again shortly; if it keeps failing, mend the cause named above.";
  }
  return "The installation cannot be used as it is: mend the cause named above, then start "
         "the service again; it ends with status 78 and systemd does not restart it.";
}

}  // namespace velm
