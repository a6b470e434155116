// jobctl stop CODE [--wait [SECONDS]]: sets the stop flag under the record
// lock; the job sees it at its next tick, writes "Stopped" and ends.
#include <algorithm>
#include <chrono>
#include <thread>

#include "Commands.h"
#include "FieldChanges.h"
#include "JobctlErrors.h"
#include "JobctlSession.h"
#include "db/JobCtrl0.h"
#include "util/Text.h"

namespace velm::jobctl {
namespace {

constexpr char kStopped[] = "Stopped";

// The job looks at the flag once per run interval (10 s when the row says 0);
// a run in progress gets time to finish.
int DefaultWaitSecs(JobCtrl_Table& table) {
  long long run_secs = table.vInt("RUNSECS");
  if (run_secs <= 0) run_secs = 10;
  return static_cast<int>(std::min<long long>(run_secs, 86400)) + 30;
}

std::string Status(JobCtrl_Table& table) {
  return Trim(table.vStr("STATUS"));
}

}  // namespace

int RunStop(const Invocation& inv, Session& session, std::ostream& out) {
  session.FindJob(inv.code);
  JobCtrl_Table& table = session.Jobs();
  const std::string status = Status(table);
  if (status.empty() || status == kStopped) {
    // The flag would only be cleared by the next start.
    out << inv.code << " is not running (status: " << (status.empty() ? "none" : status) << ")\n";
    return kExitOk;
  }

  table.Edit();
  try {
    table.sBool("STOPFLAG", true);
    StampModification(table, {});
    table.Post();
  } catch (...) {
    table.Cancel();
    throw;
  }
  out << "Stop flag set for " << inv.code << "\n";
  if (!inv.wait) return kExitOk;

  const int wait_secs = inv.wait_secs ? *inv.wait_secs : DefaultWaitSecs(table);
  out << "Waiting up to " << wait_secs << " s for " << inv.code << " to stop..." << std::endl;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_secs);
  for (;;) {
    table.Refresh();
    if (Status(table) == kStopped) {
      out << inv.code << " stopped at " << table.vStr("STOPDATE") << " " << table.vStr("STOPTIME")
          << "\n";
      return kExitOk;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  throw CommandFailure(kExitTimedOut,
                       inv.code + " did not stop within " + std::to_string(wait_secs) +
                           " s (status: " + Status(table) + "); the stop flag stays set");
}

}  // namespace velm::jobctl
