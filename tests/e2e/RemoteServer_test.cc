// The remote server type end to end: installations on several "machines"
// sharing their job-control table and logs on one PostgreSQL server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "e2esupport/E2EInstallation.h"
#include "support/ChildProcess.h"
#include "support/PgCluster.h"
#include "support/TempInstallation.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::E2EInstallation;
using test::InstructionText;

// An instruction of devtype O that writes the data into %ROOT%\folder under the name data plus
// ".txt"; a backslash in folder becomes a subfolder under root(), as the OUT/A/a.dat.txt checks
// below show.
std::string Interface(const std::string& site, const std::string& data, const std::string& folder) {
  return InstructionText({{"site", site},
                          {"datafilename", data},
                          {"devtype", "O"},
                          {"remotepath", "%ROOT%\\" + folder},
                          {"remotefilename", data + ".txt"}});
}

// Substring match on each line; an empty vector gives false.
bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// jobctl run from an installation of its own that reaches the same server.
std::unique_ptr<test::ChildProcess> RunJobctl(const test::TempInstallation& install,
                                              const std::vector<std::string>& args) {
  // The child is returned without waiting so each caller chooses its own timeout; its cwd is the
  // given installation's base, not any service's.
  test::ChildOptions o;
  o.program = test::BuiltProgram("tools/jobctl");
  o.args = {"--bin", install.bin()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = install.base();
  return std::make_unique<test::ChildProcess>(o);
}

TEST(RemoteServerE2E, TwoMachinesShareOneJobTableAndAThirdStopsOne) {
  // One database on the shared cluster; both installations get the same connection string, so
  // their job rows land in one table.
  const std::string server = test::PgCluster::Shared().NewDatabase();
  E2EInstallation first({.sitelist = "S1", .server_name = "HOST-A", .remote_server = server});
  first.sim().PutFile("S1", "a.dat", "report a");
  first.sim().PutFile("S1", "a.ini", Interface("S1", "a.dat", "OUT\\A"));
  first.StartService();
  // The program name gives this one the job code VMREMDIST-2, so AddJobRow does not find the first
  // machine's row and the two services keep separate rows.
  E2EInstallation second({.sitelist = "S2",
                          .server_name = "HOST-B",
                          .program_name = "vmremdist-2",
                          .remote_server = server});
  second.sim().PutFile("S2", "b.dat", "report b");
  second.sim().PutFile("S2", "b.ini", Interface("S2", "b.dat", "OUT\\B"));
  second.StartService();

  ASSERT_TRUE(E2EInstallation::WaitFor([&] {
    return !first.Acks("a.ini").empty() && !second.Acks("b.ini").empty();
  })) << first.Diagnostics()
      << second.Diagnostics();
  EXPECT_EQ(test::ReadFile(first.root() + "OUT/A/a.dat.txt"), "report a");
  EXPECT_EQ(test::ReadFile(second.root() + "OUT/B/b.dat.txt"), "report b");

  // One table, a row per machine, each kept by its own service.
  const auto rows = test::QueryServerTable(server, "system/shared/JOBCTRL.ADT", "ORDER BY code");
  // Ordered by code, VMREMDIST sorts before VMREMDIST-2.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("CODE"), "VMREMDIST");
  EXPECT_EQ(rows[1].at("CODE"), "VMREMDIST-2");
  EXPECT_EQ(first.JobRow()["PID"], std::to_string(first.service().pid()));
  EXPECT_EQ(second.JobRow()["PID"], std::to_string(second.service().pid()));
  EXPECT_EQ(first.JobRow()["SERVERNAME"], "HOST-A");
  EXPECT_EQ(second.JobRow()["SERVERNAME"], "HOST-B");
  EXPECT_TRUE(Contains(first.LogMessages(), "STARTED VMREMDIST")) << first.Diagnostics();
  EXPECT_TRUE(Contains(second.LogMessages(), "STARTED VMREMDIST-2")) << second.Diagnostics();
  // The first machine's log holds nothing of the second job, so logs are kept per job code even on
  // a shared server.
  EXPECT_FALSE(Contains(first.LogMessages(), "VMREMDIST-2"));

  // A third machine: jobctl with the same server and a root of its own.
  test::TempInstallation third;
  // No service and no job row of its own: only the settings pointing at the server and the
  // RemoteADS marker, the same pair the E2EInstallation constructor writes for a remote server.
  third.WriteAdsIni("RootPath=" + third.root() + "\nRemoteServer=" + server + "\n");
  test::WriteFile(third.root() + "system/RemoteADS", "");
  auto list = RunJobctl(third, {"list"});
  ASSERT_TRUE(list->WaitExit(60s));
  EXPECT_EQ(list->Describe(), "exit 0") << list->Stderr();
  EXPECT_NE(list->Stdout().find("HOST-B"), std::string::npos) << list->Stdout();
  EXPECT_NE(list->Stdout().find("HOST-A"), std::string::npos) << list->Stdout();
  // The day's log lives on the server too, not in this machine's folders.
  auto log = RunJobctl(third, {"log", "VMREMDIST-2", "--date", "12/14/2026"});  // the fake day
  ASSERT_TRUE(log->WaitExit(60s));
  EXPECT_EQ(log->Describe(), "exit 0") << log->Stderr();
  EXPECT_NE(log->Stdout().find("STARTED VMREMDIST-2"), std::string::npos) << log->Stdout();

  // The outer wait of 90 seconds exceeds jobctl's own 60, so jobctl reports its outcome before the
  // test gives up on it.
  auto stop = RunJobctl(third, {"stop", "VMREMDIST-2", "--wait", "60"});
  ASSERT_TRUE(stop->WaitExit(90s));
  EXPECT_EQ(stop->Describe(), "exit 0") << stop->Stdout() << stop->Stderr();
  // The stop issued from a third machine ends only the named job: the second service exits and the
  // first keeps running.
  EXPECT_TRUE(second.service().WaitExit(30s)) << second.Diagnostics();
  EXPECT_TRUE(first.ServiceRunning()) << first.Diagnostics();
  EXPECT_EQ(first.StopService(), "exit 0") << first.Diagnostics();
}

TEST(RemoteServerE2E, ServerRestartWhileTheServiceRunsLosesAndRepeatsNothing) {
  test::PgCluster cluster;  // its own: the test stops it
  const std::string server = cluster.NewDatabase();
  E2EInstallation e2e({.sitelist = "S1", .remote_server = server});
  e2e.sim().PutFile("S1", "r1.dat", "one");
  e2e.sim().PutFile("S1", "r1.ini", Interface("S1", "r1.dat", "OUT\\R"));
  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] { return !e2e.Acks("r1.ini").empty(); })) << e2e.Diagnostics();

  // The server crashes between runs and comes back a few runs later.
  cluster.Stop("immediate");
  e2e.sim().PutFile("S1", "r2.dat", "two");
  e2e.sim().PutFile("S1", "r2.ini", Interface("S1", "r2.dat", "OUT\\R"));
  // While the server is down the service keeps cycling; with the one-second test back-off several
  // runs meet the dead server in these three seconds.
  std::this_thread::sleep_for(3s);
  cluster.Start();
  e2e.sim().PutFile("S1", "r3.dat", "three");
  e2e.sim().PutFile("S1", "r3.ini", Interface("S1", "r3.dat", "OUT\\R"));

  // A longer wait than the default, to cover the service reconnecting to the restarted server.
  ASSERT_TRUE(
      e2e.WaitFor([&] { return !e2e.Acks("r2.ini").empty() && !e2e.Acks("r3.ini").empty(); }, 90s))
      << e2e.Diagnostics();
  EXPECT_TRUE(e2e.ServiceRunning()) << e2e.Diagnostics();
  EXPECT_EQ(test::ReadFile(e2e.root() + "OUT/R/r1.dat.txt"), "one");
  EXPECT_EQ(test::ReadFile(e2e.root() + "OUT/R/r2.dat.txt"), "two");
  EXPECT_EQ(test::ReadFile(e2e.root() + "OUT/R/r3.dat.txt"), "three");
  // The data file of the instruction finished before the crash is downloaded once only, so the
  // reconnect does not redo acknowledged work.
  EXPECT_EQ(e2e.Downloads("r1.dat").size(), 1u) << "carried out twice";
  EXPECT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
  test::TableRow row = e2e.JobRow();
  // Writing Stopped at shutdown needs the server again, so this also shows the connection
  // recovered.
  EXPECT_EQ(row["STATUS"], "Stopped") << e2e.Diagnostics();
}

}  // namespace
}  // namespace velm
