// The remote server type under database faults, one test per row of the
// README's table: the real service against a throwaway PostgreSQL cluster
// that is down at start, held by an administrator's psql, frozen, away for a
// while, shared by two machines with one job code, or damaged.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2esupport/E2EInstallation.h"
#include "support/ChildProcess.h"
#include "support/PgCluster.h"
#include "support/SystemLogCapture.h"
#include "support/TempInstallation.h"
#include "util/Text.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::E2EInstallation;

std::string Interface(const std::string& data) {
  return test::InstructionText({{"site", "S1"},
                                {"datafilename", data},
                                {"devtype", "O"},
                                {"remotepath", "%ROOT%\\OUT"},
                                {"remotefilename", data + ".txt"}});
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// What the server itself knows of a service process: its sessions, named
// "<PROGRAM> pid <pid> on <HOST>".
std::string SessionsOf(const std::string& server, pid_t pid, const std::string& column = "pid") {
  return Trimmed(test::PgCluster::Shared().Psql(
      server, "SELECT " + column +
                  " FROM pg_stat_activity WHERE application_name LIKE 'VMREMDIST pid " +
                  std::to_string(pid) + " on %' ORDER BY pid"));
}

// The SQL name of a table of the installation, from the engine's catalogue.
std::string SqlNameOf(const std::string& server, const std::string& key) {
  return Trimmed(test::PgCluster::Shared().Psql(
      server, "SELECT sqlname FROM velm_tables WHERE path = '" + key + "'"));
}

// An administrator's psql: the job's row updated and left uncommitted.
std::unique_ptr<test::ChildProcess> HoldJobRow(const std::string& server, int seconds) {
  test::ChildOptions psql;
  psql.program = "/usr/bin/psql";
  psql.args = {"-X", "-q", server, "-c",
               "UPDATE " + SqlNameOf(server, "system/shared/JOBCTRL.ADT") +
                   " SET progress = 'by hand' WHERE code = 'VMREMDIST'; SELECT pg_sleep(" +
                   std::to_string(seconds) + ")"};
  return std::make_unique<test::ChildProcess>(psql);
}

std::unique_ptr<test::ChildProcess> RunJobctl(const test::TempInstallation& install,
                                              const std::vector<std::string>& args) {
  test::ChildOptions o;
  o.program = test::BuiltProgram("tools/jobctl");
  o.args = {"--bin", install.bin()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = install.base();
  return std::make_unique<test::ChildProcess>(o);
}

TEST(DatabaseFaultsE2E, ServerDownAtStartEndsForARestartAndTheNextStartDelivers) {
  test::PgCluster cluster;  // its own: the test stops it
  const std::string server = cluster.NewDatabase();
  E2EInstallation e2e({.sitelist = "S1", .remote_server = server});
  e2e.sim().PutFile("S1", "r1.dat", "one");
  e2e.sim().PutFile("S1", "r1.ini", Interface("r1.dat"));
  cluster.Stop();

  e2e.StartService();
  ASSERT_TRUE(e2e.service().WaitExit(60s)) << e2e.Diagnostics();
  // 69: systemd starts it again (only 77 and 78 keep it down).
  EXPECT_EQ(e2e.service().Describe(), "exit 69") << e2e.Diagnostics();
  EXPECT_NE(e2e.service().Stderr().find("Cannot reach the database server"), std::string::npos)
      << e2e.service().Stderr();
  EXPECT_NE(e2e.service().Stderr().find("may pass by itself"), std::string::npos)
      << e2e.service().Stderr();
  // Nothing of the file engine: no local job table, no "Reindexed".
  EXPECT_FALSE(test::Exists(e2e.root() + "system/shared/JOBCTRL.ADT"));
  EXPECT_EQ(UpperCase(e2e.ErrorFile(1)).find("REINDEXED"), std::string::npos) << e2e.ErrorFile(1);

  cluster.Start();
  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] { return !e2e.Acks("r1.ini").empty(); }, 60s)) << e2e.Diagnostics();
  EXPECT_EQ(test::ReadFile(e2e.root() + "OUT/r1.dat.txt"), "one");
  EXPECT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
}

// The row is held by an uncommitted UPDATE: every wait is bounded and the main
// loop keeps turning (the watchdog's pings go on); SIGTERM ends the service at
// once and leaves no session behind that could write a stale row later; a
// start meanwhile ends as one that may pass.
TEST(DatabaseFaultsE2E, RowHeldByAnAdministratorKeepsTheServiceAliveAndStoppable) {
  const std::string server = test::PgCluster::Shared().NewDatabase();
  E2EInstallation e2e({.sitelist = "S1", .remote_server = server});
  test::SystemLogCapture notify(e2e.install().base() + "notify.sock");
  ASSERT_TRUE(notify.capturing()) << notify.why_not();
  e2e.StartService({{"NOTIFY_SOCKET", notify.socket_path()}, {"WATCHDOG_USEC", "1000000"}});
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Listings("S1").size() >= 2; })) << e2e.Diagnostics();

  auto psql = HoldJobRow(server, 90);
  std::this_thread::sleep_for(2s);
  const size_t pings = Count(notify.Text(), "WATCHDOG=1");
  std::this_thread::sleep_for(12s);
  EXPECT_GE(Count(notify.Text(), "WATCHDOG=1"), pings + 12) << "the main loop stood still";

  const pid_t pid = e2e.service().pid();
  const auto asked = Clock::now();
  e2e.service().Signal(SIGTERM);
  ASSERT_TRUE(e2e.service().WaitExit(10s)) << e2e.Diagnostics();
  EXPECT_EQ(e2e.service().Describe(), "exit 0") << e2e.Diagnostics();
  EXPECT_LT(Clock::now() - asked, 10s);
  EXPECT_TRUE(test::WaitUntil([&] { return SessionsOf(server, pid).empty(); }, 10s))
      << SessionsOf(server, pid, "state || ' ' || query");
  EXPECT_TRUE(psql->Running()) << "the administrator's transaction is still open";

  // A start while the row is held may pass once it is let go: 69, restarted.
  e2e.StartService();
  ASSERT_TRUE(e2e.service().WaitExit(60s)) << e2e.Diagnostics();
  EXPECT_EQ(e2e.service().Describe(), "exit 69") << e2e.Diagnostics();
  EXPECT_NE(e2e.service().Stderr().find("lock timeout"), std::string::npos)
      << e2e.service().Stderr();
  EXPECT_TRUE(psql->Running());
  psql->Signal(SIGTERM);
}

// Every session of the service frozen (SIGSTOP on the server's processes):
// the service does not freeze with them, and still stops when told.
TEST(DatabaseFaultsE2E, FrozenServerSessionsDoNotFreezeTheService) {
  const std::string server = test::PgCluster::Shared().NewDatabase();
  E2EInstallation e2e({.sitelist = "S1", .remote_server = server});
  test::SystemLogCapture notify(e2e.install().base() + "notify.sock");
  ASSERT_TRUE(notify.capturing()) << notify.why_not();
  e2e.StartService({{"NOTIFY_SOCKET", notify.socket_path()}, {"WATCHDOG_USEC", "1000000"}});
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Listings("S1").size() >= 2; })) << e2e.Diagnostics();
  const pid_t pid = e2e.service().pid();
  std::vector<pid_t> backends;
  for (const std::string& line : Lines(SessionsOf(server, pid)))
    backends.push_back(static_cast<pid_t>(std::stol(line)));
  ASSERT_GE(backends.size(), 2u) << "the job table and the log have sessions of their own";
  for (pid_t backend : backends) kill(backend, SIGSTOP);

  const size_t pings = Count(notify.Text(), "WATCHDOG=1");
  std::this_thread::sleep_for(8s);
  EXPECT_GE(Count(notify.Text(), "WATCHDOG=1"), pings + 8) << "the main loop stood still";
  const auto asked = Clock::now();
  e2e.service().Signal(SIGTERM);
  const bool ended = e2e.service().WaitExit(10s);
  for (pid_t backend : backends) kill(backend, SIGCONT);
  ASSERT_TRUE(ended) << e2e.Diagnostics();
  EXPECT_EQ(e2e.service().Describe(), "exit 0") << e2e.Diagnostics();
  EXPECT_LT(Clock::now() - asked, 10s);
  // Woken, the sessions find their client gone and end.
  EXPECT_TRUE(test::WaitUntil([&] { return SessionsOf(server, pid).empty(); }, 15s))
      << SessionsOf(server, pid, "state || ' ' || query");
}

// The server away for 30 s: the first failed run says so in the journal, the
// error file and the status line; repeats are folded; its return is told once.
TEST(DatabaseFaultsE2E, AnOutageIsToldWhileItLastsAndItsEndOnce) {
  test::PgCluster cluster;  // its own: the test stops it
  const std::string server = cluster.NewDatabase();
  E2EInstallation e2e({.sitelist = "S1", .remote_server = server});
  test::SystemLogCapture journal(e2e.install().base() + "journal.sock");
  test::SystemLogCapture notify(e2e.install().base() + "notify.sock");
  ASSERT_TRUE(journal.capturing() && notify.capturing());
  e2e.StartService(
      {{"VELM_JOURNAL_SOCKET", journal.socket_path()}, {"NOTIFY_SOCKET", notify.socket_path()}});
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Listings("S1").size() >= 2; })) << e2e.Diagnostics();

  cluster.Stop();
  const auto down = Clock::now();
  EXPECT_TRUE(e2e.WaitFor(
      [&] { return journal.Text().find("Cannot reach the database server") != std::string::npos; },
      10s))
      << journal.Text();
  EXPECT_TRUE(e2e.WaitFor(
      [&] { return notify.Text().find(": Cannot reach the database server") != std::string::npos; },
      5s))
      << notify.Text();
  EXPECT_NE(notify.Text().find("STATUS=Failing since "), std::string::npos) << notify.Text();
  EXPECT_NE(e2e.ErrorFile(2).find("CANNOT REACH THE DATABASE SERVER"), std::string::npos)
      << e2e.ErrorFile(2);
  e2e.sim().PutFile("S1", "r1.dat", "one");
  e2e.sim().PutFile("S1", "r1.ini", Interface("r1.dat"));
  std::this_thread::sleep_until(down + 30s);
  // About 30 failed runs: each reason once (the server shutting down, then
  // not there), their repeats folded.
  EXPECT_LE(Count(journal.Text(), "Cannot reach the database server"), 3u) << journal.Text();
  const size_t failed_lines = Count(journal.Text(), "\n");

  cluster.Start();
  ASSERT_TRUE(e2e.WaitFor(
      [&] { return journal.Text().find("VMREMDIST recovered") != std::string::npos; }, 30s))
      << journal.Text();
  ASSERT_TRUE(e2e.WaitFor([&] { return !e2e.Acks("r1.ini").empty(); }, 30s)) << e2e.Diagnostics();
  EXPECT_TRUE(e2e.WaitFor(
      [&] { return notify.Text().rfind("STATUS=Idle") > notify.Text().rfind("STATUS=Failing"); },
      10s))
      << notify.Text();
  EXPECT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
  // Once the server is back nothing fails on the connections the outage broke.
  const std::string after = journal.Text().substr(journal.Text().find("VMREMDIST recovered"));
  EXPECT_EQ(after.find("PRIORITY=3"), std::string::npos) << after;
  EXPECT_GT(failed_lines, 0u);
}

// Two machines both named vmremdist share one row: the second is refused,
// and says which machine and process hold the job.
TEST(DatabaseFaultsE2E, ASecondMachineWithTheSameJobCodeIsRefusedAndToldTheHolder) {
  const std::string server = test::PgCluster::Shared().NewDatabase();
  E2EInstallation first({.sitelist = "S1", .server_name = "HOST-A", .remote_server = server});
  first.StartService({{"COMPUTERNAME", "HOST-A"}});
  ASSERT_TRUE(first.WaitFor([&] { return !first.Listings("S1").empty(); })) << first.Diagnostics();
  E2EInstallation second({.sitelist = "S1", .server_name = "HOST-B", .remote_server = server});
  second.StartService({{"COMPUTERNAME", "HOST-B"}});
  ASSERT_TRUE(second.service().WaitExit(30s)) << second.Diagnostics();
  EXPECT_EQ(second.service().Describe(), "exit 75");
  const std::string said = second.service().Stderr();
  EXPECT_NE(said.find("VMREMDIST is already running as VMREMDIST pid " +
                      std::to_string(first.service().pid()) + " on HOST-A"),
            std::string::npos)
      << said;
  EXPECT_TRUE(second.Listings().empty()) << "the refused one asked the server for instructions";
  EXPECT_EQ(first.JobRow()["PID"], std::to_string(first.service().pid()));
  EXPECT_EQ(first.StopService(), "exit 0") << first.Diagnostics();
}

// A shared table damaged behind everyone's back (an index dropped): a start on
// another machine names who has the table open, and jobctl rebuilds it once
// no one has.
TEST(DatabaseFaultsE2E, ADamagedSharedTableNamesItsHoldersAndJobctlRebuildsIt) {
  const std::string server = test::PgCluster::Shared().NewDatabase();
  E2EInstallation first({.sitelist = "S1", .server_name = "HOST-A", .remote_server = server});
  first.StartService({{"COMPUTERNAME", "HOST-A"}});
  ASSERT_TRUE(first.WaitFor([&] { return !first.Listings("S1").empty(); })) << first.Diagnostics();
  E2EInstallation second({.sitelist = "S2",
                          .server_name = "HOST-B",
                          .program_name = "vmremdist-2",
                          .remote_server = server});
  test::PgCluster::Shared().Psql(
      server, "DROP INDEX " + SqlNameOf(server, "system/shared/JOBCTRL.ADT") + "_primary");

  const std::string holder =
      "VMREMDIST pid " + std::to_string(first.service().pid()) + " on HOST-A";
  second.StartService({{"COMPUTERNAME", "HOST-B"}});
  ASSERT_TRUE(second.service().WaitExit(30s)) << second.Diagnostics();
  EXPECT_EQ(second.service().Describe(), "exit 78");
  EXPECT_NE(second.service().Stderr().find(holder), std::string::npos) << second.service().Stderr();

  {
    // jobctl on a third machine (its installation's settings last as long as it).
    test::TempInstallation third;
    third.WriteAdsIni("RootPath=" + third.root() + "\nRemoteServer=" + server + "\n");
    test::WriteFile(third.root() + "system/RemoteADS", "");
    auto refused = RunJobctl(third, {"reindex"});
    ASSERT_TRUE(refused->WaitExit(60s));
    EXPECT_EQ(refused->Describe(), "exit 1") << refused->Stdout() << refused->Stderr();
    EXPECT_NE(refused->Stderr().find(holder), std::string::npos) << refused->Stderr();

    EXPECT_EQ(first.StopService(), "exit 0") << first.Diagnostics();
    auto rebuilt = RunJobctl(third, {"reindex"});
    ASSERT_TRUE(rebuilt->WaitExit(60s));
    EXPECT_EQ(rebuilt->Describe(), "exit 0") << rebuilt->Stdout() << rebuilt->Stderr();
    EXPECT_EQ(Trimmed(test::PgCluster::Shared().Psql(
                  server, "SELECT count(*) FROM pg_indexes WHERE indexname = '" +
                              SqlNameOf(server, "system/shared/JOBCTRL.ADT") + "_primary'")),
              "1");
  }
  second.StartService({{"COMPUTERNAME", "HOST-B"}});
  ASSERT_TRUE(second.WaitFor([&] { return !second.Listings("S2").empty(); }))
      << second.Diagnostics();
  EXPECT_EQ(second.StopService(), "exit 0") << second.Diagnostics();
}

}  // namespace
}  // namespace velm
