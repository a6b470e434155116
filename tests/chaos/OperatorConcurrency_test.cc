// An operator changing the job's row with jobctl while the service works on
// it: every change stays (the service's own status and heartbeat writes never
// undo it), the service never hangs on the shared row, and it stops whenever
// the stop flag is set.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2esupport/ChaosSupport.h"
#include "e2esupport/E2EInstallation.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::ChaosInstruction;
using test::ChildOptions;
using test::ChildProcess;
using test::E2EInstallation;

// Runs jobctl on the installation; the exit description and what it wrote.
std::string Jobctl(E2EInstallation& e2e, const std::vector<std::string>& args) {
  ChildOptions o;
  o.program = test::BuiltProgram("tools/jobctl");
  o.args = {"--bin", e2e.install().bin()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = e2e.install().base();
  ChildProcess child(o);
  if (!child.WaitExit(90s)) return "jobctl did not end";
  const std::string described = child.Describe();
  return described == "exit 0" ? described : described + ": " + child.Stderr();
}

bool HasParam(const std::string& memo, const std::string& line) {
  return ("\n" + memo + "\r").find("\n" + line + "\r") != std::string::npos ||
         ("\n" + memo + "\n").find("\n" + line + "\n") != std::string::npos;
}

TEST(OperatorConcurrency, HundredChangesWhileRunningAreKeptAndStopIsObeyed) {
  ASSERT_TRUE(test::Exists(test::BuiltProgram("tools/jobctl"))) << "build the jobctl target";
  const int changes = static_cast<int>(test::EnvNumber("VELM_CHAOS_OPERATOR_CHANGES", 100));
  test::WorkloadOptions workload_options;
  workload_options.instructions = 12;
  workload_options.per_site = 4;
  const std::vector<ChaosInstruction> workload = test::MakeWorkload(workload_options);
  test::E2EOptions options;
  options.sitelist = test::SiteListOf(workload);
  E2EInstallation e2e(options);
  test::PlaceWorkload(e2e.sim(), workload, "");
  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.JobRow()["STATUS"] == "Running"; }))
      << e2e.Diagnostics();

  std::vector<std::string> refused, lost;
  std::set<std::string> activity;
  for (int i = 0; i < changes; ++i) {
    const std::string desc = "operator change " + std::to_string(i);
    const std::string param = "opcount=" + std::to_string(i);
    const std::string outcome = Jobctl(e2e, {"set", "VMREMDIST", "desc=" + desc, "--param", param});
    if (outcome != "exit 0") refused.push_back(std::to_string(i) + ": " + outcome);
    const test::TableRow row = e2e.JobRow();
    if (row.at("DESC") != desc || !HasParam(row.at("INIPARAMS"), param)) {
      lost.push_back(std::to_string(i) + ": DESC=" + row.at("DESC"));
    }
    activity.insert(row.at("ACTIVEDATE") + " " + row.at("ACTIVETIME"));
  }
  // The service goes on writing its status and heartbeat; the last change stands.
  std::this_thread::sleep_for(3s);
  const test::TableRow after = e2e.JobRow();
  const std::string last = std::to_string(changes - 1);
  EXPECT_EQ(after.at("DESC"), "operator change " + last);
  EXPECT_TRUE(HasParam(after.at("INIPARAMS"), "opcount=" + last)) << after.at("INIPARAMS");
  EXPECT_TRUE(HasParam(after.at("INIPARAMS"), "sitelist=" + options.sitelist))
      << after.at("INIPARAMS");
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, first " << refused.front();
  EXPECT_TRUE(lost.empty()) << lost.size() << " lost, first " << lost.front();
  EXPECT_GE(activity.size(), 3u) << "the service stopped showing signs of life";
  EXPECT_TRUE(e2e.ServiceRunning()) << e2e.Diagnostics();

  // The work went on meanwhile.
  ASSERT_TRUE(e2e.WaitFor(
      [&] {
        for (const ChaosInstruction& c : workload) {
          if (!test::Exists(e2e.root() + c.target)) return false;
        }
        return true;
      },
      90s))
      << e2e.Diagnostics();

  EXPECT_EQ(Jobctl(e2e, {"stop", "VMREMDIST", "--wait", "40"}), "exit 0") << e2e.Diagnostics();
  ASSERT_TRUE(e2e.service().WaitExit(30s)) << e2e.Diagnostics();
  EXPECT_EQ(e2e.service().Describe(), "exit 0");
  const test::TableRow stopped = e2e.JobRow();
  EXPECT_EQ(stopped.at("STATUS"), "Stopped");
  EXPECT_EQ(stopped.at("STOPFLAG"), "0");
  EXPECT_EQ(stopped.at("DESC"), "operator change " + last);
}

// The stop flag set again and again, each time on a freshly started service
// in the middle of its work: every time it stops, within the limit.
TEST(OperatorConcurrency, StopFlagIsObeyedEveryTime) {
  const int rounds = static_cast<int>(test::EnvNumber("VELM_CHAOS_STOP_ROUNDS", 5));
  test::WorkloadOptions workload_options;
  workload_options.instructions = 6;
  workload_options.per_site = 6;
  const std::vector<ChaosInstruction> workload = test::MakeWorkload(workload_options);
  test::E2EOptions options;
  options.sitelist = test::SiteListOf(workload);
  E2EInstallation e2e(options);
  test::PlaceWorkload(e2e.sim(), workload, "");
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    e2e.StartService();
    ASSERT_TRUE(e2e.WaitFor([&] { return e2e.JobRow()["STATUS"] == "Running"; }))
        << e2e.Diagnostics();
    ASSERT_EQ(Jobctl(e2e, {"stop", "VMREMDIST", "--wait", "40"}), "exit 0") << e2e.Diagnostics();
    ASSERT_TRUE(e2e.service().WaitExit(30s)) << e2e.Diagnostics();
    EXPECT_EQ(e2e.service().Describe(), "exit 0");
    const test::TableRow row = e2e.JobRow();
    EXPECT_EQ(row.at("STATUS"), "Stopped");
    EXPECT_EQ(row.at("STOPFLAG"), "0");
    EXPECT_EQ(row.at("PID"), "");
  }
  EXPECT_EQ(test::TableIntegrity(e2e.install().shared() + "JOBCTRL.ADT"), "ok");
}

}  // namespace
}  // namespace velm
