// The plan of a fault campaign, made from a seed alone: a workload of
// instructions that arrive at the simulated server over a row of windows, and
// in each window a random mix of faults that hold for the whole window (a
// full disk, a stopped queue, a refusing server, a database down) and at most
// one SIGKILL of the service. The same seed gives the same plan; the
// machine's timing still varies from run to run.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/ChaosSupport.h"

namespace velm::test {

enum class FaultKind {
  kKill,               // SIGKILL of the service (at an instant of the window)
  kInterfaceDiskFull,  // the file system of the root's interface folder is full
  kSiteDiskFull,       // the file system of the site folders is full
  kAckRefused,         // acknowledgements answered with an error text (ACK_ERROR)
  kAckFailing,         // the next acknowledgements fail (ACK_FAIL=N)
  kServerError,        // every request answered HTTP 500 (POST_STATUS)
  kQueueStopped,       // the print queue is stopped (cupsdisable)
  kQueueRejecting,     // the print queue rejects jobs (cupsreject)
  kListingShuffled,    // listings in a random order (LIST_ORDER=shuffled:SEED)
  kListingUncut,       // listings name every pending file (LIST_ALL)
  kDatabaseRestart,    // the database server is down for the window (remote type)
  kDataNeverOffered,   // an instruction whose data file the server never lists
};
constexpr int kFaultKinds = static_cast<int>(FaultKind::kDataNeverOffered) + 1;
const char* FaultKindName(FaultKind kind);

struct PlannedWindow {
  int index = 0;
  std::chrono::milliseconds length{0};
  std::set<FaultKind> faults;
  std::vector<int> arrivals;  // workload indices placed at the server when the window opens
  // The kill, when kKill is in `faults`: right after the server sees a
  // download or an acknowledgement (then `kill_at` is the delay after it), or
  // at `kill_at` into the window.
  bool kill_after_event = false;
  std::chrono::milliseconds kill_at{0};
  int ack_failures = 0;               // N of ACK_FAIL
  unsigned shuffle_seed = 0;          // of LIST_ORDER=shuffled
  std::string SimFaultLines() const;  // the simulator's fault lines for this window
};

struct FaultPlanOptions {
  unsigned seed = 1;
  int instructions = 40;
  int per_site = 4;
  std::string printer;  // the queue print instructions go to
  int windows = 14;
  // How many windows hold each fault of a window (kills included); the
  // database restarts only with `remote`.
  int windows_per_fault = 5;
  int data_never_offered = 8;  // instructions of the workload without their data
  std::chrono::milliseconds shortest{6000}, longest{9000};
  bool remote = false;
};

struct FaultPlan {
  unsigned seed = 0;
  std::vector<ChaosInstruction> workload;
  std::set<int> data_never_offered;  // workload indices
  std::vector<PlannedWindow> windows;
  int Count(FaultKind kind) const;  // windows (or instructions) with this fault
};

FaultPlan MakeFaultPlan(const FaultPlanOptions& options);

}  // namespace velm::test
