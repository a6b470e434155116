// The fault campaign: the real service, killed at random and run through
// windows of mixed faults (full disks, a stopped or rejecting queue, refused
// and failing acknowledgements, HTTP errors, shuffled and uncut listings,
// data that never comes, on the remote type database restarts), then left to
// finish. Every instruction is judged (support/CampaignOracle.h): it ends
// within a bound once the faults stop, its output is made once (one more at
// most per kill during its life), "complete" is acknowledged exactly when the
// output exists, and no site stalls while it has work that could move on.
//
// Short form by default; scripts/chaos --faults runs the long form through the
// environment: VELM_CAMPAIGN_INSTRUCTIONS, _WINDOWS, _PER_FAULT (windows
// holding each fault), _ORPHANS (instructions whose data never comes),
// _PER_SITE, _SEED. The seed is printed; the same seed gives the same plan.
// VELM_CAMPAIGN_KEEP=DIR keeps the job's log, the server's journal, the error
// file, the trace and the windows there, to read a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/CampaignOracle.h"
#include "support/ChaosSupport.h"
#include "support/CupsQueue.h"
#include "support/FaultCampaign.h"
#include "support/FaultPlan.h"
#include "support/SocketPrinter.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::CampaignVerdict;
using test::FaultKind;

std::string Joined(const std::vector<std::string>& items, size_t most = 8) {
  std::string text;
  for (size_t i = 0; i < items.size() && i < most; ++i) text += "\n  " + items[i];
  if (items.size() > most) text += "\n  ... " + std::to_string(items.size() - most) + " more";
  return text;
}

void Campaign(bool remote, int default_windows, int default_per_fault) {
  const unsigned seed = static_cast<unsigned>(test::EnvNumber(
      "VELM_CAMPAIGN_SEED",
      static_cast<long>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000)));
  std::cout << "[campaign] seed " << seed << " (VELM_CAMPAIGN_SEED=" << seed
            << " replays this fault plan)\n";
  ::testing::Test::RecordProperty("seed", static_cast<int>(seed));

  test::RequireCups();
  test::SocketPrinter printer;
  test::CupsQueue::Options queue_options;
  queue_options.tag = "CAMPAIGN";
  test::CupsQueue queue(printer.DeviceUri(), queue_options);

  test::FaultPlanOptions options;
  options.seed = seed;
  options.printer = queue.name();
  options.remote = remote;
  options.instructions = static_cast<int>(test::EnvNumber("VELM_CAMPAIGN_INSTRUCTIONS", 40));
  options.windows = static_cast<int>(test::EnvNumber("VELM_CAMPAIGN_WINDOWS", default_windows));
  options.windows_per_fault =
      static_cast<int>(test::EnvNumber("VELM_CAMPAIGN_PER_FAULT", default_per_fault));
  options.data_never_offered = static_cast<int>(
      test::EnvNumber("VELM_CAMPAIGN_ORPHANS", std::max(1, options.instructions / 5)));
  options.per_site = static_cast<int>(test::EnvNumber("VELM_CAMPAIGN_PER_SITE", 4));
  const test::FaultPlan plan = test::MakeFaultPlan(options);

  test::CampaignOptions campaign;
  campaign.remote = remote;
  const test::CampaignOutcome outcome = test::RunFaultCampaign(plan, printer, queue, campaign);
  const CampaignVerdict verdict = test::JudgeCampaign(outcome.record);

  std::cout << "[campaign] " << (remote ? "remote" : "file") << " tables, seed " << seed << ": "
            << plan.workload.size() << " instructions in " << plan.windows.size() << " windows, "
            << outcome.elapsed.count() << " s\n[campaign] faults:";
  for (int k = 0; k < test::kFaultKinds; ++k) {
    const auto kind = static_cast<FaultKind>(k);
    if (kind == FaultKind::kDatabaseRestart && !remote) continue;
    std::cout << " " << test::FaultKindName(kind) << " "
              << (kind == FaultKind::kKill ? outcome.kills : plan.Count(kind)) << ";";
  }
  std::cout << " (" << outcome.kills_after_event
            << " kills right after a download or acknowledgement)\n"
            << "[campaign] lost " << verdict.lost.size() << ", repeated beyond the kills "
            << verdict.repeated.size() << ", carried out twice " << verdict.carried_out_twice
            << ", untruthful " << verdict.untruthful.size() << ", not ended in time "
            << verdict.unended.size() << ", stalled " << verdict.stalled.size() << " of "
            << verdict.pacing_checks << " pacing checks, left behind " << verdict.left_behind.size()
            << ", most runs to an end after the faults " << verdict.max_runs_to_end << " (bound "
            << campaign.cycle_bound << ")\n";

  const std::string replay = "\nseed " + std::to_string(seed) + "\n" + outcome.diagnostics;
  if (!outcome.unit_restarts.empty()) {
    std::cout << "[campaign] the service ended " << outcome.unit_restarts.size()
              << " times and was started again as its unit would:" << Joined(outcome.unit_restarts)
              << "\n";
  }
  EXPECT_TRUE(outcome.self_ended.empty()) << "the service ended where its unit would leave it down"
                                          << Joined(outcome.self_ended) << replay;
  EXPECT_EQ(outcome.stop, "exit 0") << replay;
  EXPECT_TRUE(outcome.unsound_tables.empty()) << Joined(outcome.unsound_tables);
  EXPECT_TRUE(verdict.lost.empty()) << "lost" << Joined(verdict.lost) << replay;
  EXPECT_TRUE(verdict.repeated.empty()) << "repeated" << Joined(verdict.repeated) << replay;
  EXPECT_TRUE(verdict.untruthful.empty()) << "untruthful" << Joined(verdict.untruthful) << replay;
  EXPECT_TRUE(verdict.unended.empty()) << "not ended" << Joined(verdict.unended) << replay;
  EXPECT_TRUE(verdict.stalled.empty()) << "stalled" << Joined(verdict.stalled) << replay;
  EXPECT_TRUE(verdict.left_behind.empty()) << "left behind" << Joined(verdict.left_behind);
  EXPECT_GE(outcome.kills, std::min(1, options.windows_per_fault)) << "no kill landed";
}

// The oracle itself, on small records of what a campaign could see: a sound
// one passes, and each breach is caught under its own heading.
struct Breach {
  std::string name;
  std::function<void(test::CampaignRecord&)> change;
  std::function<size_t(const CampaignVerdict&)> caught;  // findings under the expected heading
};

test::JournalEntry Entry(std::vector<std::pair<std::string, std::string>> fields, int second) {
  test::JournalEntry e(fields.begin(), fields.end());
  e["time"] =
      "2026-12-14T09:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".000Z";
  return e;
}

test::JournalEntry Download(const std::string& file, int second) {
  return Entry({{"kind", "download"}, {"site", "S1"}, {"filename", file}}, second);
}

test::JournalEntry Ack(const std::string& ini, const std::string& errstr, int second) {
  return Entry({{"kind", "request"},
                {"request", "RemoteDistributionComplete"},
                {"site", "S1"},
                {"filename", ini},
                {"errstr", errstr},
                {"answer", "OK"},
                {"applied", "true"}},
               second);
}

test::Instant At(int second) {
  return test::JournalInstant(Entry({}, second));
}

// An interface instruction, a print of two copies and one whose data never
// came, each carried out and acknowledged as it should be.
test::CampaignRecord SoundRecord() {
  test::CampaignRecord r;
  test::ChaosInstruction file, print, orphan;
  file.index = 0, file.site = "S1", file.ini = "f.ini", file.data = "f.dat", file.bytes = "F";
  file.target = "OUT/S1/f.txt";
  print.index = 1, print.site = "S1", print.ini = "p.ini", print.data = "p.dat";
  print.bytes = "P", print.print = true, print.copies = 2;
  orphan.index = 2, orphan.site = "S1", orphan.ini = "o.ini", orphan.data = "o.dat";
  orphan.target = "OUT/S1/o.txt", orphan.bytes = "O";
  r.workload = {file, print, orphan};
  r.data_never_offered = {2};
  r.arrival_window = {{0, 0}, {1, 0}, {2, 0}};
  r.journal = {Download("f.ini", 1), Download("p.ini", 1),
               Download("o.ini", 1), Ack("f.ini", "", 3),
               Ack("p.ini", "", 4),  Ack("o.ini", "Data file o.dat did not arrive", 5),
               Ack("f.ini", "", 6)};
  r.renames = {{"OUT/S1/f.txt", {At(2)}}};
  r.outputs = {{"OUT/S1/f.txt", "F"}};
  r.documents = {{"P", At(3)}, {"P", At(3)}};
  r.ended = {{0, At(7)}, {1, At(7)}, {2, At(7)}};
  r.runs_to_end = {{0, 1}, {1, 1}, {2, 2}};
  r.cycle_bound = 5;
  return r;
}

// The interface file is written only after a window of 10 s with `fault`,
// in which nothing else of the site moved.
void WrittenAfterAWindow(test::CampaignRecord& r, FaultKind fault) {
  r.windows.push_back({.index = 0,
                       .start = At(10),
                       .end = At(20),
                       .faults = {fault},
                       .check_from = At(11),
                       .runs_checked = 5});
  r.renames["OUT/S1/f.txt"] = {At(25)};
  std::erase_if(r.journal, [](const test::JournalEntry& e) {
    return e.at("filename") == "f.ini" && e.count("request");
  });
  r.journal.push_back(Ack("f.ini", "", 26));
  r.ended[0] = At(30);
}

TEST(CampaignOracle, PassesASoundRecordAndCatchesEachBreach) {
  EXPECT_TRUE(test::JudgeCampaign(SoundRecord()).Clean());

  auto lost = [](const CampaignVerdict& v) { return v.lost.size(); };
  auto repeated = [](const CampaignVerdict& v) { return v.repeated.size(); };
  auto untruthful = [](const CampaignVerdict& v) { return v.untruthful.size(); };
  auto unended = [](const CampaignVerdict& v) { return v.unended.size(); };
  auto stalled = [](const CampaignVerdict& v) { return v.stalled.size(); };
  const std::vector<Breach> breaches = {
      {"interface file written twice with no kill",
       [](test::CampaignRecord& r) { r.renames["OUT/S1/f.txt"].push_back(At(4)); }, repeated},
      {"a third copy with no kill",
       [](test::CampaignRecord& r) {
         r.documents.push_back({"P", At(5)});
       },
       repeated},
      {"acknowledged complete, the file never written",
       [](test::CampaignRecord& r) {
         r.renames.clear();
         r.outputs.clear();
       },
       untruthful},
      {"written, then acknowledged failed",
       [](test::CampaignRecord& r) { r.journal.push_back(Ack("f.ini", "No space left", 6)); },
       untruthful},
      {"one copy of two printed", [](test::CampaignRecord& r) { r.documents.pop_back(); }, lost},
      {"never acknowledged",
       [](test::CampaignRecord& r) { r.journal.erase(r.journal.begin() + 4); }, lost},
      {"missing data acknowledged with other words",
       [](test::CampaignRecord& r) { r.journal[5]["errstr"] = "Acknowledgement store offline"; },
       untruthful},
      {"missing data, yet an output",
       [](test::CampaignRecord& r) { r.renames["OUT/S1/o.txt"] = {At(4)}; }, untruthful},
      {"ended later than the bound", [](test::CampaignRecord& r) { r.runs_to_end[2] = 6; },
       unended},
      {"never ended", [](test::CampaignRecord& r) { r.ended.erase(1); }, unended},
      {"a site without progress in a window that blocked nothing",
       [](test::CampaignRecord& r) { WrittenAfterAWindow(r, FaultKind::kQueueRejecting); },
       stalled},
      {"something left in a site folder",
       [](test::CampaignRecord& r) {
         r.left_behind.push_back("system/sites/S1/Distrib/.f.ini.state");
       },
       [](const CampaignVerdict& v) { return v.left_behind.size(); }},
  };
  for (const Breach& b : breaches) {
    SCOPED_TRACE(b.name);
    test::CampaignRecord record = SoundRecord();
    b.change(record);
    const CampaignVerdict verdict = test::JudgeCampaign(record);
    EXPECT_GT(b.caught(verdict), 0u);
    EXPECT_FALSE(verdict.Clean());
  }

  // A second output is allowed for a kill during the instruction's life, and counted.
  test::CampaignRecord killed = SoundRecord();
  killed.renames["OUT/S1/f.txt"].push_back(At(2));
  killed.kills = {At(2)};
  const CampaignVerdict verdict = test::JudgeCampaign(killed);
  EXPECT_TRUE(verdict.Clean()) << Joined(verdict.repeated);
  EXPECT_EQ(verdict.carried_out_twice, 1);
  // The same window with its faults blocking that output is not a stall.
  test::CampaignRecord blocked = SoundRecord();
  WrittenAfterAWindow(blocked, FaultKind::kInterfaceDiskFull);
  EXPECT_TRUE(test::JudgeCampaign(blocked).stalled.empty());
}

TEST(FaultCampaign, FileTablesEveryInstructionEndsOnceAndTruthfully) {
  Campaign(false, 14, 5);
}

TEST(FaultCampaign, RemoteTablesWithDatabaseRestarts) {
  Campaign(true, 10, 4);
}

}  // namespace
}  // namespace velm
