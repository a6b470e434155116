// Seeded simulations of instruction lives through SiteDelivery (see
// DeliverySimulation.h). By default a few thousand lives; VELM_SIM_LIVES sets
// how many, VELM_SIM_FIRST_SEED where the seeds start, and VELM_SIM_SEED
// replays one seed, printing every call.
#include "distribution/DeliverySimulation.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace velm::sim {
namespace {

constexpr int64_t kDefaultLives = 2000;

bool EnvNumber(const char* name, uint64_t& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return false;
  value = std::strtoull(text, nullptr, 10);
  return true;
}

std::string ReplayCommand(uint64_t seed) {
  return "VELM_SIM_SEED=" + std::to_string(seed) + " " + program_invocation_name +
         " --gtest_filter=DeliverySimulation.SeededLives";
}

// The run's findings, and whether the operator's records changed what the
// outside saw: the same seed without their faults must tell the server the same.
// A run that fails is run again for its last calls.
SimReport Judge(uint64_t seed, SimWorld::Keep keep = SimWorld::Keep::kDigest) {
  SimReport report = SimulateLives(seed, SimSwitches(), keep);
  SimSwitches clean_book;
  clean_book.book_faults = false;
  if (SimulateLives(seed, clean_book).outside_digest != report.outside_digest) {
    report.violations.push_back(
        "the operator's records failing changed what the server was told or what was output");
  }
  if (!report.violations.empty() && keep == SimWorld::Keep::kDigest) {
    report.tail = SimulateLives(seed, SimSwitches(), SimWorld::Keep::kTail).tail;
  }
  return report;
}

std::string Describe(const SimReport& report) {
  std::string text = "seed " + std::to_string(report.seed) + ": " +
                     std::to_string(report.violations.size()) + " violation(s)\n";
  for (const std::string& violation : report.violations) text += "  " + violation + "\n";
  text += "last calls:\n";
  for (const std::string& line : report.tail) text += "    " + line + "\n";
  text += "replay: " + ReplayCommand(report.seed) + "\n";
  return text;
}

struct Totals {
  int64_t runs = 0, lives = 0, restarts = 0, cycles = 0;
  FaultCounts faults = {};
  std::map<std::string, int64_t> kinds, situations;

  void Add(const SimReport& report) {
    ++runs;
    lives += report.lives;
    restarts += report.restarts;
    cycles += report.cycles;
    for (size_t k = 0; k < faults.size(); ++k) faults[k] += report.faults[k];
    for (const auto& [kind, count] : report.kinds) kinds[kind] += count;
    for (const auto& [what, count] : report.situations) situations[what] += count;
  }

  void Print(double seconds) const {
    std::printf("%lld lives in %lld runs (%lld cycles, %lld restarts) in %.1f s: %.0f lives/s\n",
                static_cast<long long>(lives), static_cast<long long>(runs),
                static_cast<long long>(cycles), static_cast<long long>(restarts), seconds,
                seconds > 0 ? static_cast<double>(lives) / seconds : 0.0);
    std::printf("faults injected:\n");
    for (size_t k = 0; k < faults.size(); ++k) {
      std::printf("  %10lld  %s\n", static_cast<long long>(faults[k]),
                  FaultName(static_cast<Fault>(k)));
    }
    std::printf("instructions by kind:\n");
    for (const auto& [kind, count] : kinds) {
      std::printf("  %10lld  %s\n", static_cast<long long>(count), kind.c_str());
    }
    std::printf("situations:\n");
    for (const auto& [what, count] : situations) {
      std::printf("  %10lld  %s\n", static_cast<long long>(count), what.c_str());
    }
  }
};

// Runs of many seeds: every instruction ends, its output made once (plus
// what a crash may repeat), the server told the truth, the pace kept.
TEST(DeliverySimulation, SeededLives) {
  uint64_t seed = 0;
  if (EnvNumber("VELM_SIM_SEED", seed)) {
    const SimReport report = Judge(seed, SimWorld::Keep::kEveryLine);
    Totals totals;
    totals.Add(report);
    totals.Print(0);
    EXPECT_TRUE(report.violations.empty()) << Describe(report);
    return;
  }
  uint64_t wanted = kDefaultLives;
  EnvNumber("VELM_SIM_LIVES", wanted);
  uint64_t first = 1;
  EnvNumber("VELM_SIM_FIRST_SEED", first);
  Totals totals;
  int failures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (seed = first; totals.lives < static_cast<int64_t>(wanted); ++seed) {
    const SimReport report = Judge(seed);
    totals.Add(report);
    if (report.violations.empty()) continue;
    // The first ones in full; then one line each, so a long run lists them all.
    if (++failures <= 3) {
      ADD_FAILURE() << Describe(report);
    } else {
      std::string line = "seed " + std::to_string(seed) + ":";
      for (const std::string& violation : report.violations) line += "\n  " + violation;
      ADD_FAILURE() << line << "\nreplay: " << ReplayCommand(seed);
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  totals.Print(elapsed.count());
}

// Seeds that once found a fault in the delivery.
TEST(DeliverySimulation, RegressionSeeds) {
  const uint64_t kSeeds[] = {5, 10, 15, 44, 46, 121, 322, 466, 646, 1392, 1081556, 1168168};
  for (uint64_t seed : kSeeds) {
    const SimReport report = Judge(seed);
    EXPECT_TRUE(report.violations.empty()) << Describe(report);
  }
}

TEST(DeliverySimulation, SameSeedSameRun) {
  for (uint64_t seed : {7u, 8u, 9u}) {
    const SimReport first = SimulateLives(seed, SimSwitches());
    const SimReport again = SimulateLives(seed, SimSwitches());
    EXPECT_EQ(first.digest, again.digest) << "seed " << seed;
    EXPECT_EQ(first.faults, again.faults) << "seed " << seed;
    EXPECT_NE(first.digest, SimulateLives(seed + 100, SimSwitches()).digest) << "seed " << seed;
  }
}

// Without faults, every instruction that can be carried out is, exactly once.
TEST(DeliverySimulation, QuietWorldDeliversEachInstructionOnce) {
  SimSwitches quiet;
  quiet.faults = false;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    const SimReport report = SimulateLives(seed, quiet);
    EXPECT_TRUE(report.violations.empty()) << Describe(report);
    EXPECT_EQ(report.completed, report.can_complete) << "seed " << seed;
    EXPECT_EQ(report.outputs, report.asked) << "seed " << seed;
    EXPECT_EQ(report.restarts, 0) << "seed " << seed;
  }
}

// Fakes that break one promise: the oracle must notice within a few seeds.
TEST(DeliverySimulation, OracleCatchesBrokenPromises) {
  using Sabotage = SimSwitches::Sabotage;
  const struct {
    Sabotage sabotage;
    std::vector<std::string> findings;  // any of these
  } kCases[] = {
      {Sabotage::kSpoolerPrintsTwice, {"made its output"}},
      {Sabotage::kServerForgetsAcks, {"never reached its end", "made its output"}},
      {Sabotage::kOutcomeForgotten,
       {"acknowledged again with another end", "acknowledged complete without its output"}},
      {Sabotage::kSyncForgotten, {"was on disk"}},
  };
  for (const auto& c : kCases) {
    SimSwitches switches;
    switches.sabotage = c.sabotage;
    bool caught = false;
    for (uint64_t seed = 1; seed <= 200 && !caught; ++seed) {
      for (const std::string& violation : SimulateLives(seed, switches).violations) {
        for (const std::string& finding : c.findings) {
          caught = caught || violation.find(finding) != std::string::npos;
        }
      }
    }
    EXPECT_TRUE(caught) << "sabotage " << static_cast<int>(c.sabotage) << " went unnoticed";
  }
}

}  // namespace
}  // namespace velm::sim
