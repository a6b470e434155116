// The service killed with SIGKILL at random instants and started again, over
// and over, while it fetches and carries out a workload of print and
// interface instructions. Delivery is at least once: an instruction may be
// carried out again after a kill, but none may be lost, none may stay
// unacknowledged, and nothing half-written may stay behind.
//
// Short form by default; scripts/chaos runs the long form through the
// environment: VELM_CHAOS_INSTRUCTIONS, VELM_CHAOS_KILLS, VELM_CHAOS_SEED,
// VELM_CHAOS_PER_SITE, VELM_CHAOS_MAX_LIFE_MS.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2esupport/ChaosSupport.h"
#include "e2esupport/E2EInstallation.h"
#include "support/CupsQueue.h"
#include "support/SocketPrinter.h"
#include "support/TestSupport.h"
#include "util/Text.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ChaosInstruction;
using test::E2EInstallation;
using test::JournalEntry;

std::string Field(const JournalEntry& e, const char* name) {
  auto it = e.find(name);
  return it == e.end() ? "" : it->second;
}

// Done: the simulator offers nothing, and no site holds an instruction still
// to carry out or to acknowledge again.
bool Settled(E2EInstallation& e2e, const std::set<std::string>& sites) {
  for (const std::string& site : sites) {
    if (!test::PendingInstructions(e2e.sim(), site).empty()) return false;
    if (!test::FilesEndingIn(e2e.SiteFolder(site), ".ini").empty()) return false;
    if (!test::FilesEndingIn(e2e.SentFolder(site), ".ini").empty()) return false;
    // A kill between two erasures may leave an instruction's state file; the
    // site's next cycle clears it.
    if (!test::HiddenFilesBelow(e2e.SiteFolder(site)).empty()) return false;
  }
  return true;
}

// Kills come in two kinds: at a random instant of the process's life, or a
// moment after the journal shows an instruction file arriving or an
// acknowledgement (the window where output, move and acknowledgement happen).
struct KillPlan {
  bool after_event;
  std::chrono::milliseconds delay;
};

// Lets the service live per `plan`; true when it was killed, false when it
// ended by itself or the work was done first.
bool LiveAndKill(E2EInstallation& e2e, test::JournalTail& tail, const KillPlan& plan,
                 const std::set<std::string>& sites) {
  const auto start = Clock::now();
  if (plan.after_event) {
    const auto give_up = start + 6s;
    bool seen = false;
    while (!seen && Clock::now() < give_up && e2e.service().Running()) {
      for (const JournalEntry& e : tail.NewEntries()) {
        const std::string name = Field(e, "filename");
        if (Field(e, "request") == "RemoteDistributionComplete" ||
            (Field(e, "kind") == "download" && name.size() > 4 &&
             name.compare(name.size() - 4, 4, ".ini") == 0)) {
          seen = true;
        }
      }
      if (!seen) {
        if (Settled(e2e, sites)) return false;
        std::this_thread::sleep_for(2ms);
      }
    }
    std::this_thread::sleep_for(plan.delay);
  } else {
    while (Clock::now() - start < plan.delay && e2e.service().Running()) {
      std::this_thread::sleep_for(5ms);
    }
    tail.NewEntries();
  }
  if (!e2e.service().Running()) return false;
  e2e.service().Signal(SIGKILL);
  if (!e2e.service().WaitExit(10s)) throw std::runtime_error("killed service did not end");
  return true;
}

TEST(CrashRecovery, KilledAtRandomInstantsNothingIsLostOrLeftHalfDone) {
  const int instructions = static_cast<int>(test::EnvNumber("VELM_CHAOS_INSTRUCTIONS", 50));
  const int kills_wanted = static_cast<int>(test::EnvNumber("VELM_CHAOS_KILLS", 20));
  const int per_site = static_cast<int>(test::EnvNumber("VELM_CHAOS_PER_SITE", 3));
  const long max_life_ms = test::EnvNumber("VELM_CHAOS_MAX_LIFE_MS", 5000);
  const unsigned seed = static_cast<unsigned>(test::EnvNumber(
      "VELM_CHAOS_SEED",
      static_cast<long>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000)));
  std::cout << "[chaos] seed " << seed << " (VELM_CHAOS_SEED=" << seed << " repeats this run)\n";
  RecordProperty("seed", static_cast<int>(seed));

  test::RequireCups();
  test::SocketPrinter printer;
  test::CupsQueue::Options queue_options;
  queue_options.tag = "CHAOS";
  test::CupsQueue queue(printer.DeviceUri(), queue_options);

  test::WorkloadOptions workload_options;
  workload_options.instructions = instructions;
  workload_options.per_site = per_site;
  workload_options.printer = queue.name();
  workload_options.seed = seed;
  const std::vector<ChaosInstruction> workload = test::MakeWorkload(workload_options);
  std::set<std::string> sites;
  for (const ChaosInstruction& c : workload) sites.insert(c.site);

  test::E2EOptions options;
  options.sitelist = test::SiteListOf(workload);
  options.run_secs = 1;
  E2EInstallation e2e(options);
  test::PlaceWorkload(e2e.sim(), workload, queue.name());
  test::JournalTail tail(e2e.sim().dir() + ".journal.jsonl");

  // Kill until the planned number is reached or the work is done.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kind(0, 1);
  std::uniform_int_distribution<long> life(30, max_life_ms);
  std::uniform_int_distribution<long> after(0, 60);
  const auto started = Clock::now();
  int kills = 0, kills_after_event = 0, self_ended = 0;
  while (kills < kills_wanted && !Settled(e2e, sites)) {
    const KillPlan plan = kind(rng) == 1 ? KillPlan{true, std::chrono::milliseconds(after(rng))}
                                         : KillPlan{false, std::chrono::milliseconds(life(rng))};
    e2e.StartService();
    if (LiveAndKill(e2e, tail, plan, sites)) {
      ++kills;
      kills_after_event += plan.after_event ? 1 : 0;
    } else if (!e2e.service().Running()) {
      ++self_ended;
      ASSERT_LT(self_ended, 3) << "the service keeps ending by itself\n" << e2e.Diagnostics();
    } else {
      ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
    }
  }
  // A last life without kills finishes the work.
  if (!e2e.ServiceRunning()) e2e.StartService();
  const auto finish_limit = std::chrono::milliseconds(60000 + 1500L * instructions);
  ASSERT_TRUE(E2EInstallation::WaitFor([&] { return Settled(e2e, sites); }, finish_limit))
      << "seed " << seed << "\n"
      << e2e.Diagnostics();
  const test::TableRow row = e2e.JobRow();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);

  // Printed documents, traced back to their instruction by their bytes.
  size_t copies_expected = 0;
  std::map<std::string, int> by_bytes;
  for (const ChaosInstruction& c : workload) {
    if (c.print) {
      by_bytes[c.bytes] = c.index;
      copies_expected += c.copies;
    }
  }
  printer.WaitForDocuments(copies_expected, 60s);
  std::this_thread::sleep_for(500ms);  // a duplicate still on its way
  std::map<int, int> printed;
  int unmatched_documents = 0;
  for (const auto& document : printer.Documents()) {
    auto it = by_bytes.find(document.bytes);
    if (it == by_bytes.end()) {
      ++unmatched_documents;
    } else {
      ++printed[it->second];
    }
  }

  const std::vector<std::string> log = e2e.LogMessages();
  std::map<std::string, int> log_count;
  for (const std::string& m : log) ++log_count[m];
  const std::vector<JournalEntry> journal = e2e.Journal();

  std::vector<std::string> losses;
  int duplicates = 0, executions_repeated = 0, interface_rewrites = 0, repeated_copies = 0;
  for (const ChaosInstruction& c : workload) {
    const std::string what = c.site + "/" + c.ini;
    if (c.print) {
      const int got = printed[c.index];
      if (got < c.copies) {
        losses.push_back(what + ": printed " + std::to_string(got) + " of " +
                         std::to_string(c.copies));
      }
      if (got > c.copies) {
        ++duplicates;
        repeated_copies += got - c.copies;
      }
    } else {
      for (const auto& [target, bytes] : {std::pair{c.target, c.bytes}, {c.target2, c.bytes2}}) {
        if (target.empty()) continue;
        const std::string path = e2e.root() + target;
        if (!test::Exists(path)) {
          losses.push_back(what + ": no " + target);
        } else if (test::ReadFile(path) != bytes) {
          losses.push_back(what + ": " + target + " differs");
        }
      }
      const int created = log_count["INTERFACE FILE CREATED: " + UpperCase(e2e.root() + c.target)];
      if (created > 1) {
        ++duplicates;
        interface_rewrites += created - 1;
      }
    }
    const int started_count =
        log_count["PROCESSING FILE: " + UpperCase(c.ini) + " DEVCODE: " + (c.print ? "PRN" : "IF")];
    if (started_count == 0) losses.push_back(what + ": its log entry is missing");
    if (started_count > 1) ++executions_repeated;

    // Acknowledged complete: its last acknowledgement carries no error text and
    // the server applied one of them.
    std::vector<JournalEntry> acks;
    bool applied = false;
    for (const JournalEntry& e : journal) {
      if (Field(e, "request") == "RemoteDistributionComplete" && Field(e, "filename") == c.ini &&
          Field(e, "site") == c.site) {
        acks.push_back(e);
        applied = applied || Field(e, "applied") == "true";
      }
    }
    if (acks.empty()) {
      losses.push_back(what + ": never acknowledged");
    } else if (Field(acks.back(), "errstr") != "" || Field(acks.back(), "answer") != "OK" ||
               !applied) {
      losses.push_back(what + ": last acknowledgement [" + Field(acks.back(), "errstr") + "] " +
                       Field(acks.back(), "answer"));
    }
    if (!test::Exists(e2e.sim().AckedFolder(c.site) + c.ini)) {
      losses.push_back(what + ": not acknowledged at the server");
    }
  }

  // Nothing half-done stays behind.
  std::vector<std::string> hidden = test::HiddenFilesBelow(e2e.root() + "OUT/");
  std::vector<std::string> stray_data;
  for (const std::string& site : sites) {
    for (const std::string& folder : {e2e.SiteFolder(site), e2e.SentFolder(site)}) {
      for (const std::string& name : E2EInstallation::FilesIn(folder)) {
        if (name[0] == '.') {
          hidden.push_back(folder + name);
        } else {
          stray_data.push_back(folder + name);
        }
      }
    }
  }

  std::cout << "[chaos] instructions " << instructions << " at " << sites.size() << " sites, kills "
            << kills << " (" << kills_after_event
            << " just after a download or acknowledgement), wall " << elapsed.count() << " s\n"
            << "[chaos] losses " << losses.size() << ", instructions carried out more than once "
            << duplicates << ", executions started again " << executions_repeated
            << ", unmatched print documents " << unmatched_documents << "\n"
            << "[chaos] duplicates: interface rewrites " << interface_rewrites
            << ", repeated printed copies " << repeated_copies << "\n"
            << "[chaos] hidden files left " << hidden.size()
            << ", other files left in site folders " << stray_data.size() << ", errors recorded "
            << row.at("ERRORTOTAL") << "\n";
  RecordProperty("kills", kills);
  RecordProperty("losses", static_cast<int>(losses.size()));
  RecordProperty("duplicates", duplicates);

  EXPECT_GE(kills, std::min(kills_wanted, 1)) << "no kill landed before the work was done";
  EXPECT_TRUE(losses.empty()) << "seed " << seed << ": " << losses.size() << " lost, first "
                              << losses.front();
  EXPECT_TRUE(hidden.empty()) << "seed " << seed << ": " << hidden.front();
  EXPECT_TRUE(stray_data.empty()) << "seed " << seed << ": " << stray_data.front();
  EXPECT_EQ(unmatched_documents, 0) << "a partial or foreign document reached the printer";
  // Copies already accepted are never printed again; only the one in flight
  // at a kill may be.
  EXPECT_LE(repeated_copies, kills) << "seed " << seed;

  // The tables a kill may have cut off in mid-write open cleanly.
  EXPECT_EQ(test::TableIntegrity(e2e.install().shared() + "JOBCTRL.ADT"), "ok");
  EXPECT_EQ(
      test::TableIntegrity(e2e.root() + "system/logs/VMREMDIST/" + E2EInstallation::kDay + ".ADT"),
      "ok");
  EXPECT_EQ(test::OpenJobRowThroughTableLayer(e2e.install().shared()), "");
  EXPECT_EQ(e2e.JobRow()["STATUS"], "Stopped");
}

}  // namespace
}  // namespace velm
