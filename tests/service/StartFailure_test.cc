// Which start-up failures systemd should start again after: decided by the
// failure's type and code, whatever its words.
#include "service/StartFailure.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "db/AdsError.h"
#include "service/ExitStatus.h"
#include "util/VelmError.h"

namespace velm {
namespace {

// Each failure is rethrown and caught as std::exception, then its kind must come from
// ClassifyStartFailure. Faults the machine may get over (ENOSPC, EIO, a busy or locked table, a
// server that is down, memory) must be kPassing. Faults needing an administrator (EACCES, EROFS, a
// table that cannot be opened) must be kAdministrator.
TEST(StartFailure, MachineConditionsMayPassInstallationFaultsNeedAnAdministrator) {
  struct Case {
    std::string name;
    std::exception_ptr failure;
    StartFailureKind kind;
  };
  // Taking the argument by value as auto keeps each failure's own type in the exception_ptr, so
  // the classifier sees an EInOutError or an EAdsDatabaseError rather than a base class.
  auto raised = [](auto e) { return std::make_exception_ptr(e); };
  const std::vector<Case> cases = {
      {"disk full", raised(EInOutError("Unable to create directory: /x/", ENOSPC)),
       StartFailureKind::kPassing},
      {"I/O error", raised(EInOutError("read", EIO)), StartFailureKind::kPassing},
      {"folder not ours", raised(EInOutError("Unable to create directory: /x/", EACCES)),
       StartFailureKind::kAdministrator},
      {"read-only folder", raised(EInOutError("write", EROFS)), StartFailureKind::kAdministrator},
      {"row locked elsewhere", raised(EAdsDatabaseError("RLock", ads_code::kRecordLocked)),
       StartFailureKind::kPassing},
      {"database busy", raised(EAdsDatabaseError("busy", ads_code::kBusy)),
       StartFailureKind::kPassing},
      {"table disk full", raised(EAdsDatabaseError("full", ads_code::kDiskFull)),
       StartFailureKind::kPassing},
      {"table I/O error", raised(EAdsDatabaseError("disk I/O error", ads_code::kIOError)),
       StartFailureKind::kPassing},
      {"server down", raised(EAdsDatabaseError("down", ads_code::kServerUnavailable)),
       StartFailureKind::kPassing},
      {"unreadable table", raised(EAdsDatabaseError("open", ads_code::kCannotOpen)),
       StartFailureKind::kAdministrator},
      // Words alone decide nothing.
      {"words of a passing fault",
       raised(EVelmError("No space left on device; database is locked")),
       StartFailureKind::kAdministrator},
      {"memory", raised(std::bad_alloc()), StartFailureKind::kPassing},
  };
  // SCOPED_TRACE puts the case's name into any failure reported inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Rethrowing inside the try gives a live exception of its original type to bind to the
      // std::exception reference the classifier takes.
      std::rethrow_exception(c.failure);
    } catch (const std::exception& e) {
      EXPECT_EQ(ClassifyStartFailure(e), c.kind);
    }
  }
  // Each kind must map to its own exit status.
  EXPECT_EQ(StartFailureExitStatus(StartFailureKind::kPassing), kExitPassing);
  EXPECT_EQ(StartFailureExitStatus(StartFailureKind::kAdministrator), kExitUnusable);
}

}  // namespace
}  // namespace velm
