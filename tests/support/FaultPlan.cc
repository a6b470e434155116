/*
 * Builds a fault plan deterministically from a seed. The workload comes from MakeWorkload with
 * that seed, and one mt19937 seeded the same way then drives, in a fixed order, the choice of
 * instructions without data, the window lengths, the placement of each fault, and each window's
 * kill, acknowledgement failure count and shuffle seed. Any change to the order of draws changes
 * the plan every seed gives. SimFaultLines turns a window's simulator-side faults into text,
 * FaultKindName names kinds for reports, and Count tallies a kind.
 */
#include "support/FaultPlan.h"

#include <algorithm>
#include <numeric>
#include <random>

namespace velm::test {

const char* FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kKill:
      return "SIGKILL";
    case FaultKind::kInterfaceDiskFull:
      return "interface disk full";
    case FaultKind::kSiteDiskFull:
      return "site disk full";
    case FaultKind::kAckRefused:
      return "acknowledgement refused";
    case FaultKind::kAckFailing:
      return "acknowledgements failing";
    case FaultKind::kServerError:
      return "HTTP 500";
    case FaultKind::kQueueStopped:
      return "queue stopped";
    case FaultKind::kQueueRejecting:
      return "queue rejecting";
    case FaultKind::kListingShuffled:
      return "listing shuffled";
    case FaultKind::kListingUncut:
      return "listing uncut";
    case FaultKind::kDatabaseRestart:
      return "database restart";
    case FaultKind::kDataNeverOffered:
      return "data never offered";
  }
  // Reached only for a value outside the enum.
  return "?";
}

std::string PlannedWindow::SimFaultLines() const {
  // One newline-ended KEY=VALUE line per simulator-side fault; disk, queue, kill and database
  // faults are carried out by the campaign driver, so a window holding only those gives "".
  std::string lines;
  if (faults.count(FaultKind::kAckRefused)) lines += "ACK_ERROR=Acknowledgement store offline\n";
  if (faults.count(FaultKind::kAckFailing)) {
    lines += "ACK_FAIL=" + std::to_string(ack_failures) + "\n";
  }
  if (faults.count(FaultKind::kServerError)) lines += "POST_STATUS=500\n";
  if (faults.count(FaultKind::kListingShuffled)) {
    lines += "LIST_ORDER=shuffled:" + std::to_string(shuffle_seed) + "\n";
  }
  if (faults.count(FaultKind::kListingUncut)) lines += "LIST_ALL=1\n";
  return lines;
}

int FaultPlan::Count(FaultKind kind) const {
  // This kind is per instruction, not per window, so it counts the indices instead of windows.
  if (kind == FaultKind::kDataNeverOffered) return static_cast<int>(data_never_offered.size());
  int count = 0;
  for (const PlannedWindow& w : windows) count += w.faults.count(kind) ? 1 : 0;
  return count;
}

FaultPlan MakeFaultPlan(const FaultPlanOptions& options) {
  FaultPlan plan;
  plan.seed = options.seed;
  WorkloadOptions workload;
  workload.instructions = options.instructions;
  workload.per_site = options.per_site;
  workload.printer = options.printer;
  workload.seed = options.seed;
  plan.workload = MakeWorkload(workload);

  std::mt19937 random(options.seed);
  std::vector<int> indices(plan.workload.size());
  std::iota(indices.begin(), indices.end(), 0);
  std::shuffle(indices.begin(), indices.end(), random);
  // Clamped to the workload size; with 40 instructions and 8 asked, the first 8 of the shuffled
  // indices are chosen.
  const int orphans = std::min<int>(options.data_never_offered, static_cast<int>(indices.size()));
  plan.data_never_offered.insert(indices.begin(), indices.begin() + orphans);

  // At least one window, even when the option is 0 or negative.
  const int count = std::max(1, options.windows);
  // Both bounds are inclusive: 6000 to 9000 ms with the defaults.
  std::uniform_int_distribution<long> length(options.shortest.count(), options.longest.count());
  for (int i = 0; i < count; ++i) {
    PlannedWindow w;
    w.index = i;
    w.length = std::chrono::milliseconds(length(random));
    plan.windows.push_back(w);
  }
  // Each fault in its share of the windows, at random.
  std::vector<int> order(count);
  std::iota(order.begin(), order.end(), 0);
  for (int k = 0; k < kFaultKinds; ++k) {
    const auto kind = static_cast<FaultKind>(k);
    if (kind == FaultKind::kDataNeverOffered) continue;
    if (kind == FaultKind::kDatabaseRestart && !options.remote) continue;
    std::shuffle(order.begin(), order.end(), random);
    // Taking the first entries of a fresh shuffle puts a kind in distinct windows: with 14 windows
    // and 5 per fault, 5 of the 14. Skipping the database kind on the local type leaves out one
    // shuffle, so local and remote plans from one seed differ after it.
    for (int n = 0; n < std::min(options.windows_per_fault, count); ++n) {
      plan.windows[order[n]].faults.insert(kind);
    }
  }
  std::uniform_int_distribution<int> coin(0, 1);
  std::uniform_int_distribution<int> failures(1, 6);
  std::uniform_int_distribution<long> just_after(0, 60);
  for (PlannedWindow& w : plan.windows) {
    w.kill_after_event = coin(random) == 1;
    // Keeps a timed kill at least 50 ms from either end: a 6000 ms window gives 50 to 5950.
    std::uniform_int_distribution<long> instant(50, w.length.count() - 50);
    w.kill_at =
        std::chrono::milliseconds(w.kill_after_event ? just_after(random) : instant(random));
    w.ack_failures = failures(random);
    w.shuffle_seed = random();
  }
  // Arrivals spread over the windows in workload order: every window brings
  // work, and the last ones bring it while faults still hold.
  for (size_t i = 0; i < plan.workload.size(); ++i) {
    // Indices are mapped in order: with 40 instructions and 14 windows, 0 to 2 go to window 0, 3
    // to window 1 (3·14/40 = 1), and 39 to window 13.
    plan.windows[i * count / plan.workload.size()].arrivals.push_back(static_cast<int>(i));
  }
  return plan;
}

}  // namespace velm::test
