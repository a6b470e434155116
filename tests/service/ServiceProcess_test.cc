// The service program run as a child process against a temp installation
// with real tables: start, runs, heartbeat, rollover, failures and stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/uGlobal.h"
#include "db/JobCtrl0.h"
#include "service/ServiceTestSupport.h"
#include "support/ChildProcess.h"
#include "support/SystemLogCapture.h"
#include "support/TempInstallation.h"
#include "support/TestSupport.h"
#include "util/Text.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::ChildOptions;
using test::ChildProcess;
using test::Row;
using test::WaitUntil;

class ServiceProcessTest : public ::testing::Test {
 protected:
  // Each test starts on a fresh temporary installation, with the test job installed under the
  // service's program name. Tests that loop over cases call SetUp again for each case, so no
  // table, log or lock carries over.
  void SetUp() override {
    install_.reset();  // the old one restores the environment first
    install_ = std::make_unique<test::TempInstallation>();
    // The host's behaviour is shown on the base job; vmremdist itself carries
    // the distribution job, whose own tests are end to end.
    UseTestJob();
  }
  // The job service of the tests (tests/service/testjob), under the same name.
  void UseTestJob() { install_->InstallProgram(test::BuiltProgram("tests/velm_testjob")); }

  // The default code is the service's own. Any other code leaves the service a JobCtrl table
  // without its row.
  void AddRow(const std::map<std::string, std::string>& fields,
              const std::string& code = "VMREMDIST") {
    test::AddJobRow(install_->shared(), code, fields);
  }
  // Start only launches the child. Each caller decides what to wait for, since some children must
  // keep running and others must exit at once.
  std::unique_ptr<ChildProcess> Start(const std::map<std::string, std::string>& env = {},
                                      const std::vector<std::string>& args = {}) {
    ChildOptions o;
    o.program = install_->program_file();
    o.args = args;
    o.env = env;
    o.cwd = install_->base();
    return std::make_unique<ChildProcess>(o);
  }
  Row MyRow() const {
    // A missing table or row reads as an empty Row. The polling waits below then keep trying
    // instead of throwing while the child is still creating it.
    try {
      return test::JobRow(install_->shared());
    } catch (const std::exception&) {
      return Row();
    }
  }
  bool WaitForStatus(const ChildProcess& child, const std::vector<std::string>& statuses,
                     std::chrono::milliseconds timeout = 10s) {
    const std::string pid = std::to_string(child.pid());
    // Both STATUS and PID must match. A row left by an earlier process, or read before this child
    // claimed it, does not end the wait.
    return WaitUntil(
        [&] {
          Row row = MyRow();
          for (const std::string& s : statuses) {
            if (row["STATUS"] == s && row["PID"] == pid) return true;
          }
          return false;
        },
        timeout);
  }
  bool WaitForStderr(const ChildProcess& child, const std::string& text,
                     std::chrono::milliseconds timeout = 10s) {
    return WaitUntil([&] { return child.Stderr().find(text) != std::string::npos; }, timeout);
  }
  std::string LogsFolder() const { return install_->root() + "system/logs/VMREMDIST/"; }
  std::vector<Row> LogEntries(const std::string& ymd6) const {
    // The day's log is a table named by its six-digit date with an .ADT extension. A day with no
    // log gives no entries rather than an error.
    const std::string file = LogsFolder() + ymd6 + ".ADT";
    return test::Exists(file) ? test::LogTableRows(file) : std::vector<Row>();
  }
  std::string ErrorFile(int number) const {
    // Error files are kept per day with a numeric extension. The tests read extension 2, where
    // start errors and the job's failures appear.
    const std::string path =
        install_->root() + "system/logs/errors/" + test::Day(0).ymd6 + "." + std::to_string(number);
    return test::Exists(path) ? test::ReadFile(path) : "";
  }
  // The row a clean stop leaves behind.
  void ExpectStoppedRow(const std::string& stop_date = test::Day(0).mdy) const {
    // A clean stop clears PID, the activity date and time, the stop flag and the responding flag,
    // and it stamps STOPDATE. The rollover test passes tomorrow's date because the child's clock
    // has passed midnight.
    Row row = MyRow();
    EXPECT_EQ(row["STATUS"], "Stopped");
    EXPECT_EQ(row["PID"], "");
    EXPECT_EQ(row["ACTIVEDATE"], "");
    EXPECT_EQ(row["ACTIVETIME"], "");
    EXPECT_EQ(row["STOPFLAG"], "0");
    EXPECT_EQ(row["RESPONDING"], "0");
    EXPECT_EQ(row["STOPDATE"], stop_date);
  }
  void StopAndExpectClean(ChildProcess& child, const std::string& stop_date = test::Day(0).mdy) {
    // SIGTERM is the stop that systemd sends. The process must end within ten seconds with exit 0
    // and leave the stopped row.
    child.Signal(SIGTERM);
    ASSERT_TRUE(child.WaitExit(10s)) << child.Stderr();
    EXPECT_EQ(child.Describe(), "exit 0") << child.Stderr();
    ExpectStoppedRow(stop_date);
  }

  std::unique_ptr<test::TempInstallation> install_;
};

TEST_F(ServiceProcessTest, StartsRunsAndStopsOnEitherStopSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // SetUp runs again for each signal, so the second pass starts from a new installation and an
    // empty log rather than the first pass's.
    SetUp();
    // ERRORTOTAL is seeded at 4 to show that a start resets it to 0.
    AddRow({{"RUNSECS#", "1"}, {"ERRORTOTAL#", "4"}});
    auto child = Start();
    ASSERT_TRUE(WaitForStatus(*child, {"Running", "Idle"})) << child->Stderr();
    Row row = MyRow();
    EXPECT_EQ(row["STARTDATE"], test::Day(0).mdy);
    EXPECT_EQ(row["ERRORTOTAL"], "0");
    EXPECT_EQ(row["ACTIVEDATE"], test::Day(0).mdy);
    // LOGPATH holds at most 50 characters, so the expected folder is cut the same way.
    EXPECT_EQ(row["LOGPATH"], (install_->root() + "system/logs/VMREMDIST").substr(0, 50));

    child->Signal(sig);
    ASSERT_TRUE(child->WaitExit(10s)) << child->Stderr();
    EXPECT_EQ(child->Describe(), "exit 0") << child->Stderr();
    ExpectStoppedRow();

    // The day's log, field by field.
    auto entries = LogEntries(test::Day(0).ymd6);
    ASSERT_GE(entries.size(), 2u);
    const std::string pid = std::to_string(child->pid());
    EXPECT_EQ(entries[0]["MSG"],
              "STARTED VMREMDIST  VERSION=6.00  EXEDATE=" + test::Day(0).mdy + "  PID=" + pid);
    // The second entry must not be another STARTED line, so the start is logged exactly once.
    EXPECT_NE(entries[1]["MSG"].rfind("STARTED", 0), 0u) << "logged once";
    EXPECT_EQ(entries.back()["MSG"], "STOPPED");
    // Every entry has level 0, the process id in ROUTINE, the day's date, a server name, an empty
    // source and BAD 0.
    for (Row& e : entries) {
      EXPECT_EQ(e["LEVEL"], "0");
      EXPECT_EQ(e["ROUTINE"], pid);
      EXPECT_EQ(e["DATE"], test::Day(0).mdy);
      EXPECT_FALSE(e["SERVERNAME"].empty());
      EXPECT_EQ(e["SOURCE"], "");
      EXPECT_EQ(e["BAD"], "0");
    }
  }
}

TEST_F(ServiceProcessTest, OperatorStopFlagEndsTheProcess) {
  AddRow({{"RUNSECS#", "1"}});
  auto child = Start();
  ASSERT_TRUE(WaitForStatus(*child, {"Running", "Idle"})) << child->Stderr();
  // The stop flag is set through the table by another program, as an operator would set it, with
  // no signal sent.
  ASSERT_EQ(test::Sqlite3Command(test::JobCtrlFile(install_->shared()),
                                 "UPDATE JOBCTRL SET STOPFLAG=1 WHERE CODE='VMREMDIST'"),
            0);
  ASSERT_TRUE(child->WaitExit(10s)) << child->Stderr();
  EXPECT_EQ(child->Describe(), "exit 0") << child->Stderr();
  ExpectStoppedRow();
  int stopped = 0;
  for (Row& e : LogEntries(test::Day(0).ymd6)) stopped += e["MSG"] == "STOPPED";
  EXPECT_EQ(stopped, 2) << "the job's own stop, then the service stop";
}

TEST_F(ServiceProcessTest, MissingJobRowReachesOnlyTheErrorFileAndEndsTheProcess) {
  // The only row belongs to another job, so the service finds no row of its own. The other row is
  // compared afterwards to show it was left untouched.
  AddRow({{"STATUS", "Idle"}, {"PID", "4242"}, {"RUNSECS#", "5"}}, "OTHERJOB");
  const Row other = test::JobRow(install_->shared(), "OTHERJOB");
  auto child = Start();
  ASSERT_TRUE(child->WaitExit(10s)) << child->Stderr();
  EXPECT_EQ(child->Describe(), "exit 78") << "EX_CONFIG: a restart cannot mend it";
  EXPECT_NE(ErrorFile(2).find("JOB CODE NOT FOUND IN JOBCTRL FILE- VMREMDIST"), std::string::npos)
      << ErrorFile(2);
  EXPECT_EQ(test::JobRow(install_->shared(), "OTHERJOB"), other);
  EXPECT_TRUE(MyRow().empty());
  // The failure comes before the day's log is opened, so no log table exists and the error file is
  // the only record.
  EXPECT_FALSE(test::Exists(LogsFolder() + test::Day(0).ymd6 + ".ADT"));
}

TEST_F(ServiceProcessTest, LogThatCannotBeOpenedStopsTheJobAndMarksItsRow) {
  AddRow({{"RUNSECS#", "1"}, {"STATUS", "Idle"}});
  // A plain file stands where the job's log folder should be, so creating the folder fails after
  // the row was found.
  test::WriteFile(install_->root() + "system/logs/VMREMDIST", "a file where the folder goes");
  auto child = Start();
  ASSERT_TRUE(child->WaitExit(15s)) << child->Stderr();
  EXPECT_EQ(child->Describe(), "exit 78");
  EXPECT_NE(ErrorFile(2).find("START FAILED: UNABLE TO CREATE DIRECTORY"), std::string::npos)
      << ErrorFile(2);
  Row row = MyRow();
  // Although the start failed, the row is set back to Stopped with no PID, so it does not show a
  // dead process as running.
  EXPECT_EQ(row["STATUS"], "Stopped");
  EXPECT_EQ(row["PID"], "");
}

TEST_F(ServiceProcessTest, RunIntervalComesFromRunSecsAndTheFirstRunFromHalfASecond) {
  struct Case {
    std::string runsecs;
    std::string secs;
  };
  // RUNSECS 0 falls back to 10 seconds, and other values are used as given. The test job prints
  // the interval in milliseconds, hence the seconds text followed by "000".
  for (const Case& c : std::vector<Case>{{"0", "10"}, {"1", "1"}, {"30", "30"}}) {
    SCOPED_TRACE(c.runsecs);
    SetUp();
    UseTestJob();
    AddRow({{"RUNSECS#", c.runsecs}});
    auto child = Start();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitForStderr(*child, "run 1 end")) << child->Stderr();
    // Even with a 30-second interval, the first run must end within 5 seconds of the start. A
    // first run that waited a full interval would fail this check.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const std::string err = child->Stderr();
    EXPECT_NE(err.find("init RunSecsValue=" + c.secs + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("run 1 end interval=" + c.secs + "000\n"), std::string::npos) << err;
    StopAndExpectClean(*child);
  }
}

TEST_F(ServiceProcessTest, LongRunKeepsTheHeartbeatGoing) {
  UseTestJob();
  AddRow({{"RUNSECS#", "1"}});
  // LOADED is cleared first, so a later value of 1 can only have been written by this process.
  ASSERT_EQ(
      test::Sqlite3Command(test::JobCtrlFile(install_->shared()), "UPDATE JOBCTRL SET LOADED=0"),
      0);
  // The run lasts 5 seconds, and both readings fall inside it, 1.5 and 3 seconds in. Any change in
  // ACTIVETIME therefore comes from a heartbeat that continues while the run is busy.
  auto child = Start({{"VELM_TESTJOB_RUN_MS", "5000"}});
  ASSERT_TRUE(WaitForStderr(*child, "run 1 begin")) << child->Stderr();
  std::this_thread::sleep_for(1500ms);
  Row first = MyRow();
  std::this_thread::sleep_for(1500ms);
  Row second = MyRow();
  EXPECT_EQ(child->Stderr().find("run 1 end"), std::string::npos) << "still in the first run";
  EXPECT_EQ(second["STATUS"], "Running");
  EXPECT_EQ(second["LOADED"], "1");
  EXPECT_EQ(second["ACTIVEDATE"], test::Day(0).mdy);
  EXPECT_GT(second["ACTIVETIME"], first["ACTIVETIME"]);
  StopAndExpectClean(*child);
}

TEST_F(ServiceProcessTest, FirstTickAfterMidnightRollsTheLogOverAndPurgesOldTables) {
  const test::DayText tomorrow = test::Day(1);
  struct OldFile {
    std::string name;
    int days_before_tomorrow;
    bool kept;
  };
  // Ages count back from tomorrow, the day the purge runs. Files 61 and 75 days old go, a
  // 60-day-old file stays, and a name that is not a six-digit date with a table extension stays
  // however old it is.
  const std::vector<OldFile> files = {
      {test::Day(1 - 61).ymd6 + ".ADT", 61, false},
      {test::Day(1 - 75).ymd6 + ".adt", 75, false},  // the mask ignores case
      {test::Day(1 - 60).ymd6 + ".ADT", 60, true},
      {"notes.txt", 90, true},
  };
  for (const OldFile& f : files) {
    test::WriteFile(LogsFolder() + f.name, "old");
    // File times are set to noon of each day, so each age does not depend on the hour the test
    // runs.
    test::SetFileTime(LogsFolder() + f.name, test::Day(1 - f.days_before_tomorrow).noon);
  }
  AddRow({{"RUNSECS#", "1"}});
  // The child's clock starts three seconds before midnight, so its first ticks cross into the next
  // day.
  auto child = Start({{"VELM_FAKE_NOW", test::Day(0).iso + " 23:59:57"}});
  const std::string new_table = LogsFolder() + tomorrow.ymd6 + ".ADT";
  ASSERT_TRUE(WaitUntil([&] { return test::Exists(new_table); }, 10s)) << child->Stderr();
  ASSERT_TRUE(WaitForStatus(*child, {"Idle"}));
  StopAndExpectClean(*child, tomorrow.mdy);  // the child's clock is past midnight

  for (const OldFile& f : files) {
    EXPECT_EQ(test::Exists(LogsFolder() + f.name), f.kept) << f.name;
  }
  auto old_day = LogEntries(test::Day(0).ymd6);
  ASSERT_FALSE(old_day.empty());
  EXPECT_EQ(old_day.front()["MSG"].rfind("STARTED VMREMDIST  VERSION=", 0), 0u);
  // The old day's log has no STOPPED entry, so the rollover moved on without one. The stop lands
  // in the new day's log with tomorrow's date.
  for (Row& e : old_day) EXPECT_NE(e["MSG"], "STOPPED");
  auto new_day = LogEntries(tomorrow.ymd6);
  ASSERT_FALSE(new_day.empty());
  EXPECT_EQ(new_day.back()["MSG"], "STOPPED");
  EXPECT_EQ(new_day.back()["DATE"], tomorrow.mdy);
}

// Whatever a run throws, its message reaches the row and the error file.
TEST_F(ServiceProcessTest, FailingRunsNeverEndTheProcess) {
  struct Case {
    std::string kind;
    std::string error_file_text;  // in the day's error file .2
    std::string errordesc;        // start of the row's ERRORDESC
  };
  // The three kinds throw the project's own error, a standard exception and a bare int. The int
  // has no message, so a fixed text for an unknown exception is written instead.
  const std::vector<Case> cases = {
      {"velm", "^SETJOBSTATUS^^TEST JOB FAILURE 1", "Test job failure "},
      {"std", "^SETJOBSTATUS^^TEST JOB STD FAILURE", "test job std failure"},
      {"int", "^SETJOBSTATUS^^UNKNOWN EXCEPTION IN THE RUN", "Unknown exception in the run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    SetUp();
    UseTestJob();
    AddRow({{"RUNSECS#", "1"}});
    auto child = Start({{"VELM_TESTJOB_FAIL", c.kind}});
    // The second run's begin proves that the process carried on after the first run failed.
    ASSERT_TRUE(WaitForStderr(*child, "run 2 begin")) << child->Stderr();
    EXPECT_TRUE(child->Running());
    EXPECT_NE(ErrorFile(2).find(c.error_file_text), std::string::npos) << ErrorFile(2);
    Row row = MyRow();
    // At least one error is required, since later runs may also fail before the row is read.
    EXPECT_GE(std::stoi(row["ERRORTOTAL"]), 1);
    EXPECT_EQ(row["ERRORDESC"].rfind(c.errordesc, 0), 0u) << row["ERRORDESC"];
    StopAndExpectClean(*child);
  }
}

TEST_F(ServiceProcessTest, StopDuringARunEndsTheRunAndTheProcessPromptly) {
  UseTestJob();
  AddRow({{"RUNSECS#", "1"}});
  auto child = Start({{"VELM_TESTJOB_RUN_MS", "60000"}});
  ASSERT_TRUE(WaitForStderr(*child, "run 1 begin")) << child->Stderr();
  child->Signal(SIGTERM);
  ASSERT_TRUE(child->WaitExit(5s)) << child->Stderr();
  EXPECT_EQ(child->Describe(), "exit 0");
  // The run's end is printed, so the run saw the stop and returned before the process ended.
  EXPECT_NE(child->Stderr().find("run 1 end"), std::string::npos);
  ExpectStoppedRow();
}

TEST_F(ServiceProcessTest, RunThatIgnoresTheStopIsNotWaitedForBeyondTheGracePeriod) {
  UseTestJob();
  AddRow({{"RUNSECS#", "1"}});
  // The test job ignores the stop, and the grace period is cut to 1.5 seconds. The 8-second wait
  // fails if the service waits for the 60-second run.
  auto child = Start({{"VELM_TESTJOB_RUN_MS", "60000"},
                      {"VELM_TESTJOB_IGNORE_STOP", "1"},
                      {"VELM_TESTJOB_GRACE_MS", "1500"}});
  ASSERT_TRUE(WaitForStderr(*child, "run 1 begin")) << child->Stderr();
  child->Signal(SIGTERM);
  ASSERT_TRUE(child->WaitExit(8s)) << child->Stderr();
  EXPECT_EQ(child->Describe(), "exit 0");
  // No "run 1 end" is printed, so the process left the run behind, yet it still exited 0 and wrote
  // the stopped row.
  EXPECT_EQ(child->Stderr().find("run 1 end"), std::string::npos);
  ExpectStoppedRow();
}

TEST_F(ServiceProcessTest, RowLockedByAnotherProgramDelaysButDoesNotBreakTheStop) {
  AddRow({{"RUNSECS#", "1"}});
  auto child = Start();
  ASSERT_TRUE(WaitForStatus(*child, {"Running", "Idle"})) << child->Stderr();
  {
    JobCtrl_Table other;  // an operator's program holding the record
    other.OpenJobCtrl(0, install_->shared());
    ASSERT_TRUE(other.FindKey({"VMREMDIST"}));
    // Edit holds the row's record lock in this test process while the stop is requested.
    other.Edit();
    std::this_thread::sleep_for(1s);
    child->Signal(SIGTERM);
    std::this_thread::sleep_for(6s);  // longer than the service waits for a record lock
    // The process is still alive after longer than one lock wait. Once the lock is released it
    // exits 0 with the stopped row, so a held lock delays the stop without losing the row update.
    EXPECT_TRUE(child->Running());
    other.Cancel();
    other.CloseTable();
  }
  ASSERT_TRUE(child->WaitExit(15s)) << child->Stderr();
  EXPECT_EQ(child->Describe(), "exit 0") << child->Stderr();
  ExpectStoppedRow();
}

TEST_F(ServiceProcessTest, TellsSystemdWhenReadyItsStatusAndWhenStopping) {
  const std::string socket_path = install_->base() + "notify.sock";
  // A datagram socket takes the place of systemd's notification socket, and each message the child
  // sends arrives as one datagram.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(addr.sun_path));
  std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // A 200 ms receive timeout ends the read loop once no datagram is left. Each datagram is joined
  // with "|" so the checks can match message boundaries.
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  AddRow({{"RUNSECS#", "1"}});
  auto child = Start({{"NOTIFY_SOCKET", socket_path}});
  ASSERT_TRUE(WaitForStatus(*child, {"Idle"})) << child->Stderr();
  child->Signal(SIGTERM);
  ASSERT_TRUE(child->WaitExit(10s));
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all += std::string(buf, n) + "|";
  close(fd);
  // READY=1 and STATUS=Started must arrive in one datagram. The final Stopped status is found with
  // rfind, so the last one is compared against STOPPING.
  const size_t ready = all.find("READY=1\nSTATUS=Started|");
  const size_t idle = all.find("STATUS=Idle, no delivery yet|");
  const size_t stopping = all.find("STOPPING=1|");
  const size_t stopped = all.rfind("STATUS=Stopped|");
  ASSERT_NE(ready, std::string::npos) << all;
  ASSERT_NE(idle, std::string::npos) << all;
  ASSERT_NE(stopping, std::string::npos) << all;
  ASSERT_NE(stopped, std::string::npos) << all;
  EXPECT_LT(ready, idle);
  EXPECT_LT(stopping, stopped);
  EXPECT_EQ(all.find("WATCHDOG=1"), std::string::npos) << "no watchdog was asked for";
}

TEST_F(ServiceProcessTest, UnusableInstallationSaysWhyAndEndsQuietly) {
  install_.reset();
  test::InstallationOptions options;
  // The installation lacks its ADS.INI file, so the program cannot initialise and ends with exit
  // 78.
  options.ads_ini = false;
  install_ = std::make_unique<test::TempInstallation>(options);
  install_->InstallProgram(test::BuiltProgram("src/service/vmremdist"));
  auto child = Start();
  ASSERT_TRUE(child->WaitExit(10s));
  EXPECT_EQ(child->Describe(), "exit 78");
  EXPECT_NE(child->Stderr().find("uGlobal.Initialization: Cannot locate the ADS.INI file"),
            std::string::npos)
      << child->Stderr();
}

TEST_F(ServiceProcessTest, CommandLineActionsAnswerWithoutStartingTheService) {
  struct Case {
    std::vector<std::string> args;
    std::string exit;
    std::string out;  // in standard output
    std::string err;  // in standard error
  };
  // Usage errors exit 2 and configuration problems exit 78. None of these cases may create the
  // JobCtrl table, which shows the service never started. An empty expected text always matches,
  // since find("") gives 0.
  const std::vector<Case> cases = {
      {{"--help"}, "exit 0", "Usage: vmremdist", ""},
      {{"--version"}, "exit 0", "vmremdist 6.00\n", ""},
      {{"--bogus"}, "exit 2", "", "unknown option --bogus"},
      // Mistyped switches and stray words must not start the service.
      {{"/HostURL", "https://x/"}, "exit 2", "", "unknown option /HostURL\n"},
      {{"/HostURL=https://x/", "https://y/"}, "exit 2", "", "unexpected argument https://y/"},
      {{"-c"}, "exit 2", "", "unknown option -c\n\nUsage: vmremdist"},
      {{"--set", "Colour=blue"}, "exit 2", "", "--set takes HostURL=URL"},
      {{"--set", "HostURL=ftp://x/"}, "exit 2", "", "does not begin with https://"},
      {{"--check-config"}, "exit 78", "(NOT usable)", "No JobCtrl table"},
  };
  for (const Case& c : cases) {
    auto child = Start({}, c.args);
    ASSERT_TRUE(child->WaitExit(10s));
    EXPECT_EQ(child->Describe(), c.exit) << c.args[0];
    EXPECT_NE(child->Stdout().find(c.out), std::string::npos) << child->Stdout();
    EXPECT_NE(child->Stderr().find(c.err), std::string::npos) << child->Stderr();
  }
  EXPECT_FALSE(test::Exists(test::JobCtrlFile(install_->shared())));
}

// How often `needle` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" occurs
  // three times in "aaaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A run that fails the same way four times, then works: the journal gets the
// error once, readable and with the job's field, the repeats folded, then the
// recovery; systemd's status line keeps the failure until the good run. The
// log table and error file keep their own upper-case texts.
TEST_F(ServiceProcessTest, FailuresReachTheJournalFoldedAndTheStatusKeepsThemUntilRecovery) {
  test::SystemLogCapture journal(install_->base() + "journal.sock");
  test::SystemLogCapture notify(install_->base() + "notify.sock");
  ASSERT_TRUE(journal.capturing() && notify.capturing());
  AddRow({{"RUNSECS#", "1"}});
  // VELM_TESTJOB_FAIL_RUNS makes the first four runs fail the same way and the fifth succeed.
  auto child = Start({{"VELM_JOURNAL_SOCKET", journal.socket_path()},
                      {"NOTIFY_SOCKET", notify.socket_path()},
                      {"VELM_TESTJOB_FAIL", "velm"},
                      {"VELM_TESTJOB_FAIL_RUNS", "4"}});
  ASSERT_TRUE(WaitForStderr(*child, "run 5 end", 20s)) << child->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(journal.Text(), "recovered") > 0; }, 5s))
      << journal.Text();
  StopAndExpectClean(*child);

  const std::string text = journal.Text();
  const std::string readable =
      "MESSAGE=Test job failure, Error=13 (Permission denied) Hint: The service's account may not "
      "write there";
  // The readable text appears twice: once for the first failure and once in the summary of the
  // three folded repeats.
  EXPECT_EQ(Occurrences(journal.Text(), readable), 2u)
      << "the first, then the count of the folded ones\n"
      << text;
  // Failures reach the journal at priority 3 and the recovery at priority 5, both under the
  // program's syslog identifier.
  EXPECT_NE(text.find("PRIORITY=3\nSYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=vmremdist\n" + readable),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("folder. (again, 3 more times before it stopped)\nVELM_JOB=VMREMDIST\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("PRIORITY=5\nSYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=vmremdist\n"
                      "MESSAGE=VMREMDIST recovered"),
            std::string::npos)
      << text;
  EXPECT_NE(ErrorFile(2).find("^TEST JOB FAILURE, ERROR=13\r\n"), std::string::npos)
      << ErrorFile(2);
  int errors = 0;
  for (Row& e : LogEntries(test::Day(0).ymd6)) errors += e["MSG"] == "TEST JOB FAILURE, ERROR=13";
  // The log table keeps one entry for each failing run, four in all, while the journal folds the
  // repeats.
  EXPECT_EQ(errors, 4);

  // Status: failing from the first error through the runs after it, never
  // "Idle" in between; then idle once a run went through.
  const std::string status = notify.Text();
  const size_t failing = status.find("STATUS=Failing since ");
  ASSERT_NE(failing, std::string::npos) << status;
  // The failing status carries the readable text of the error, not the upper-case text written to
  // the log.
  EXPECT_NE(status.find(": Test job failure, Error=13 (Permission denied)", failing),
            std::string::npos);
  const size_t idle = status.find("STATUS=Idle, no delivery yet");
  ASSERT_NE(idle, std::string::npos) << status;
  EXPECT_LT(failing, idle);
  EXPECT_EQ(status.substr(0, idle).find("STATUS=Idle"), std::string::npos) << status;
}

// The watchdog is pinged by the main loop itself: when a run hangs without
// pumping the loop, the pings stop (and systemd restarts the service).
TEST_F(ServiceProcessTest, WatchdogPingsStopWhenTheMainLoopHangs) {
  test::SystemLogCapture notify(install_->base() + "notify.sock");
  ASSERT_TRUE(notify.capturing());
  AddRow({{"RUNSECS#", "1"}});
  // WATCHDOG_USEC of 200000 asks for the watchdog. Run 2 then hangs without returning to the main
  // loop, which is where the pings come from.
  auto child = Start({{"NOTIFY_SOCKET", notify.socket_path()},
                      {"WATCHDOG_USEC", "200000"},
                      {"VELM_TESTJOB_HANG_RUN", "2"}});
  ASSERT_TRUE(WaitForStderr(*child, "run 2 begin")) << child->Stderr();
  std::this_thread::sleep_for(300ms);  // a ping sent just before the hang arrives
  const size_t before = Occurrences(notify.Text(), "WATCHDOG=1");
  EXPECT_GE(before, 5u) << "one ping every 100 ms for more than a second";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Occurrences(notify.Text(), "WATCHDOG=1"), before)
      << "pings went on while the loop hung";
  // The hung child never ends by itself, so it is killed.
  child->Signal(SIGKILL);
  ASSERT_TRUE(child->WaitExit(10s));
}

TEST_F(ServiceProcessTest, SecondInstanceRefusesAndLeavesTheRowAlone) {
  AddRow({{"RUNSECS#", "1"}});
  auto first = Start();
  ASSERT_TRUE(WaitForStatus(*first, {"Idle"})) << first->Stderr();
  auto second = Start();
  ASSERT_TRUE(second->WaitExit(10s));
  // Exit 75 refuses the second start because the job is already running. The row still carries the
  // first process's PID and no error, so the refused start changed nothing.
  EXPECT_EQ(second->Describe(), "exit 75");
  EXPECT_NE(
      second->Stderr().find("VMREMDIST is already running as pid " + std::to_string(first->pid())),
      std::string::npos)
      << second->Stderr();
  EXPECT_EQ(MyRow()["PID"], std::to_string(first->pid()));
  EXPECT_EQ(MyRow()["ERRORTOTAL"], "0");
  StopAndExpectClean(*first);

  // The lock goes with the process, also with one killed outright.
  auto third = Start();
  ASSERT_TRUE(WaitForStatus(*third, {"Idle"})) << third->Stderr();
  // SIGKILL leaves the process no chance to clean up. A fourth start still succeeds, so the lock
  // does not outlast the process.
  third->Signal(SIGKILL);
  ASSERT_TRUE(third->WaitExit(10s));
  auto fourth = Start();
  ASSERT_TRUE(WaitForStatus(*fourth, {"Idle"})) << fourth->Stderr();
  StopAndExpectClean(*fourth);
}

// A failed start says on standard error (not only when it is a terminal) and
// in the journal whether it may pass by itself, picks the exit status that
// tells systemd whether to start it again, and never reports itself ready.
TEST_F(ServiceProcessTest, FailedStartSaysWhetherItMayPassAndIsNeverReady) {
  struct Case {
    std::string name;
    bool lock_row;  // another program holds the row's record lock
    std::string exit;
    std::string reason;
    std::string next;  // the journal's and standard error's advice
  };
  // Exit 78 marks a problem that a restart cannot mend. Exit 69 marks one that may pass by itself,
  // such as a row another program has locked.
  const std::vector<Case> cases = {
      {"no row", false, "exit 78", "Job code not found in JobCtrl file- VMREMDIST",
       "does not restart it"},
      {"row locked", true, "exit 69", "RLock: Unable to lock record for table: JOBCTRL",
       "may pass by itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    test::SystemLogCapture journal(install_->base() + "journal.sock");
    test::SystemLogCapture notify(install_->base() + "notify.sock");
    ASSERT_TRUE(journal.capturing() && notify.capturing());
    // With lock_row false, the only row belongs to another job, so the service finds none. With
    // lock_row true, its own row exists but is held below.
    AddRow({{"RUNSECS#", "1"}}, c.lock_row ? "VMREMDIST" : "OTHERJOB");
    JobCtrl_Table other;
    if (c.lock_row) {
      other.OpenJobCtrl(0, install_->shared());
      ASSERT_TRUE(other.FindKey({"VMREMDIST"}));
      other.Edit();
    }
    auto child = Start(
        {{"VELM_JOURNAL_SOCKET", journal.socket_path()}, {"NOTIFY_SOCKET", notify.socket_path()}});
    ASSERT_TRUE(child->WaitExit(20s)) << child->Stderr();
    if (c.lock_row) {
      other.Cancel();
      other.CloseTable();
    }
    EXPECT_EQ(child->Describe(), c.exit);
    const std::string err = child->Stderr();
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("did not start. "), std::string::npos) << err;
    EXPECT_NE(err.find(c.next), std::string::npos) << err;
    EXPECT_NE(journal.Text().find("MESSAGE=vmremdist did not start. "), std::string::npos)
        << journal.Text();
    const std::string status = notify.Text();
    // A failed start must never send READY=1. Its status line carries the reason instead.
    EXPECT_EQ(status.find("READY=1"), std::string::npos) << status;
    EXPECT_NE(status.find("STATUS=Start failed: " + c.reason), std::string::npos) << status;
  }
}

// How long a wait for `text` in what the journal got may last.
bool WaitForJournal(const test::SystemLogCapture& journal, const std::string& text,
                    size_t count = 1) {
  // Polls until text has appeared at least count times, for up to ten seconds.
  return WaitUntil([&] { return Occurrences(journal.Text(), text) >= count; }, 10s);
}

// SIGHUP reads the settings, the keys (from the file the credential was
// copied from) and the row's parameters again between two runs; the journal
// names what changed, never a secret, and a reload that cannot be used
// leaves the job running as it was.
TEST_F(ServiceProcessTest, SighupReloadsSettingsKeysAndTheRowBetweenRuns) {
  install_.reset();
  test::InstallationOptions options;
  // The old host URL and the keys in the credentials folder give a start state that the reload can
  // change in every part. VELM_KEYS_FILE names the source file that the reload reads again.
  options.host_url = "https://old.example/";
  options.keys_in_credentials_dir = true;
  install_ = std::make_unique<test::TempInstallation>(options);
  UseTestJob();
  const std::string keys_source = install_->base() + "etc/velmoria.keys";
  test::WriteFile(keys_source, test::TestKeys::KeysFileText());
  test::SystemLogCapture journal(install_->base() + "journal.sock");
  test::SystemLogCapture notify(install_->base() + "notify.sock");
  ASSERT_TRUE(journal.capturing() && notify.capturing());
  AddRow({{"RUNSECS#", "1"}});
  auto child = Start({{"VELM_JOURNAL_SOCKET", journal.socket_path()},
                      {"NOTIFY_SOCKET", notify.socket_path()},
                      {"VELM_KEYS_FILE", keys_source},
                      {"VELM_TESTJOB_RUN_MS", "300"}});
  ASSERT_TRUE(WaitForStderr(*child, "run 1 end interval=1000")) << child->Stderr();

  // Only the scramble key is replaced in the keys text. The journal must report that it changed
  // without ever holding the key itself.
  const std::string new_scramble(63, 'S');
  std::string keys = test::TestKeys::KeysFileText();
  ReplaceText(keys, test::TestKeys::kScrambleKey, new_scramble);
  test::WriteFile(keys_source, keys);
  install_->WriteLocalSettings("[settings]\nHostURL=https://new.example/velm\n");
  ASSERT_EQ(test::Sqlite3Command(test::JobCtrlFile(install_->shared()),
                                 "UPDATE JOBCTRL SET RUNSECS=2 WHERE CODE='VMREMDIST'"),
            0);
  child->Signal(SIGHUP);
  ASSERT_TRUE(WaitForJournal(journal, "Reloaded: ")) << journal.Text();
  const std::string text = journal.Text();
  // The reload adds a trailing slash to the new URL and lists each change. The row's new RUNSECS
  // shows in the next runs as an interval of 2000 ms.
  EXPECT_NE(text.find("MESSAGE=Reloaded: HostURL https://old.example/ -> "
                      "https://new.example/velm/; ScrambleKey changed; RunSecs 1 -> 2\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(new_scramble), std::string::npos);
  // RELOADING=1 announces the reload, and READY=1 with a status line ends it.
  EXPECT_NE(notify.Text().find("RELOADING=1"), std::string::npos) << notify.Text();
  EXPECT_NE(notify.Text().find("READY=1\nSTATUS=Reloaded: "), std::string::npos);
  ASSERT_TRUE(WaitForStderr(*child, "end interval=2000")) << child->Stderr();

  // Asked for in the middle of a run, it waits for the run's end.
  ASSERT_TRUE(WaitForStderr(*child, "run 4 begin", 15s)) << child->Stderr();
  child->Signal(SIGHUP);
  ASSERT_TRUE(WaitForJournal(journal, "Reloaded: nothing changed")) << journal.Text();
  const std::string status = notify.Text();
  const size_t reloading = status.rfind("RELOADING=1");
  // The search goes back from the last RELOADING=1 to the Running before it. An Idle in between
  // shows that the run ended before the reload began.
  const size_t running = status.rfind("STATUS=Running", reloading);
  ASSERT_NE(running, std::string::npos) << status;
  EXPECT_NE(status.substr(running, reloading - running).find("STATUS=Idle"), std::string::npos)
      << "reloaded before the run ended\n"
      << status;

  // Broken keys: refused; the job runs on as it was.
  test::WriteFile(keys_source, "[keys]\nCredentialsKey=short\n");
  child->Signal(SIGHUP);
  ASSERT_TRUE(WaitForJournal(journal, "Reload refused, the settings in use stay: "))
      << journal.Text();
  EXPECT_NE(journal.Text().find("CredentialsKey in the keys file " + keys_source),
            std::string::npos)
      << journal.Text();
  for (const std::string& secret : test::TestKeys::Secrets()) {
    EXPECT_EQ(journal.Text().find(secret), std::string::npos) << secret;
  }
  // More runs at the 2000 ms interval show the job carried on with the settings it had before the
  // refused reload.
  const size_t runs_before = Occurrences(child->Stderr(), " end interval=2000");
  ASSERT_TRUE(WaitUntil(
      [&] { return Occurrences(child->Stderr(), " end interval=2000") > runs_before; }, 10s));
  StopAndExpectClean(*child);
}

// `--set HostURL=... --for-unit` writes where the installed unit's service
// reads its local settings, whoever runs it: the unit found as systemd finds
// it (the packaged one, or one that hides it), with its drop-ins.
TEST_F(ServiceProcessTest, SetHostURLForTheUnitWritesWhereTheUnitReads) {
  const std::string etc = install_->base() + "etc-units/";
  const std::string lib = install_->base() + "lib-units/";
  // The settings file is named after the installation's serial number and lies in a fixed folder
  // under the unit's AppData folder.
  const std::string settings_name =
      std::string("velmoria/LocalSettings_") + test::TempInstallation::kSerialNo + ".ini";
  auto unit = [](const std::string& app_data) {
    // Each unit sets AppData inside a quoted Environment entry next to another variable, so
    // reading the unit must honour its quoting.
    return "[Service]\nExecStart=/x\nEnvironment=LANG=C \"AppData=" + app_data + "\"\n";
  };
  auto set_host = [&](const std::string& url, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--set", "HostURL=" + url, "--for-unit"};
    args.insert(args.end(), more.begin(), more.end());
    // SYSTEMD_UNIT_PATH lists the etc folder before the lib folder, so a unit or drop-in in the
    // upper folder is found first.
    auto child = Start({{"SYSTEMD_UNIT_PATH", etc + ":" + lib}}, args);
    EXPECT_TRUE(child->WaitExit(10s));
    return child;
  };

  // The package's unit, in the lower folder only.
  test::WriteFile(lib + "XVMRemDist.service", unit(install_->base() + "packaged"));
  auto packaged = set_host("https://central.example/velm");
  ASSERT_EQ(packaged->Describe(), "exit 0") << packaged->Stderr();
  const std::string written = install_->base() + "packaged/" + settings_name;
  ASSERT_TRUE(test::Exists(written)) << packaged->Stdout();
  EXPECT_NE(test::ReadFile(written).find("HostURL=https://central.example/velm/"),
            std::string::npos);
  EXPECT_NE(packaged->Stdout().find("systemctl reload XVMRemDist.service"), std::string::npos);
  EXPECT_FALSE(test::Exists(install_->local_settings_file())) << "not the caller's settings";

  // A drop-in of the administrator's moves it.
  test::WriteFile(etc + "XVMRemDist.service.d/state.conf",
                  "[Service]\nEnvironment=AppData=" + install_->base() + "moved\n");
  // The drop-in in the upper folder overrides the packaged AppData, and the settings file follows
  // it.
  auto moved = set_host("https://central.example/");
  ASSERT_EQ(moved->Describe(), "exit 0") << moved->Stderr();
  EXPECT_TRUE(test::Exists(install_->base() + "moved/" + settings_name));

  // --unit-dir names the one folder to look in.
  test::WriteFile(install_->base() + "other/XVMRemDist.service",
                  unit(install_->base() + "other-state"));
  auto named = set_host("https://central.example/", {"--unit-dir=" + install_->base() + "other/"});
  ASSERT_EQ(named->Describe(), "exit 0") << named->Stderr();
  EXPECT_TRUE(test::Exists(install_->base() + "other-state/" + settings_name));

  auto no_unit = set_host("https://c/", {"--unit-dir=" + install_->base() + "none/"});
  // With no unit in the named folder, nothing is written and the exit is 78.
  EXPECT_EQ(no_unit->Describe(), "exit 78");
  EXPECT_NE(no_unit->Stderr().find("No unit XVMRemDist.service in " + install_->base() + "none/"),
            std::string::npos)
      << no_unit->Stderr();
}

// The row names what must be writable and what must exist; --check-config
// finds each problem without touching anything.
TEST_F(ServiceProcessTest, CheckConfigFindsProblemsOfTheRowAndItsFolders) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> row;  // empty: no row
    std::function<void()> spoil;
    std::string expected;  // in standard error; empty: usable
  };
  const std::vector<Case> cases = {
      {"usable", {{"INIPARAMS", "sitelist=S1"}}, [] {}, ""},
      {"no row", {}, [] {}, "Job code not found in JobCtrl file- VMREMDIST"},
      {"no site list", {{"INIPARAMS", "other=1"}}, [] {}, "has no sitelist parameter"},
      {"site folder blocked",
       {{"INIPARAMS", "sitelist=S1,S2"}},
       [this] { test::WriteFile(install_->root() + "system/sites/S2", "x"); },
       "folder of site S2: "},
      {"source folder blocked",
       {{"INIPARAMS", "sitelist=S1"}, {"SOURCEPATH", "%ROOT%\\in"}},
       [this] { test::WriteFile(install_->root() + "in", "x"); },
       "sourcepath of the row: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_.reset();
    test::InstallationOptions options;
    options.host_url = "https://central.example/";
    install_ = std::make_unique<test::TempInstallation>(options);
    UseTestJob();
    // An empty row map adds a row for another job, which leaves the service's own row missing.
    AddRow(c.row.empty() ? std::map<std::string, std::string>{} : c.row,
           c.row.empty() ? "OTHERJOB" : "VMREMDIST");
    c.spoil();
    // The table's bytes are read before the check and compared after it, and site S1's folder must
    // not exist afterwards. Together these show --check-config writes and creates nothing.
    const std::string row_before = test::ReadFile(test::JobCtrlFile(install_->shared()));
    auto child = Start({}, {"--check-config"});
    ASSERT_TRUE(child->WaitExit(10s));
    if (c.expected.empty()) {
      EXPECT_EQ(child->Describe(), "exit 0") << child->Stderr();
    } else {
      EXPECT_EQ(child->Describe(), "exit 78");
      EXPECT_NE(child->Stderr().find(c.expected), std::string::npos) << child->Stderr();
    }
    EXPECT_EQ(test::ReadFile(test::JobCtrlFile(install_->shared())), row_before);
    EXPECT_FALSE(test::Exists(install_->root() + "system/sites/S1")) << "nothing created";
  }
}

}  // namespace
}  // namespace velm
