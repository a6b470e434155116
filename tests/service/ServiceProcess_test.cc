// The service program run as a child process against a temp installation
// with real tables: start, runs, heartbeat, rollover, failures and stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/uGlobal.h"
#include "db/JobCtrl0.h"
#include "service/ServiceTestSupport.h"
#include "support/ChildProcess.h"
#include "support/TempInstallation.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::ChildOptions;
using test::ChildProcess;
using test::Row;
using test::WaitUntil;

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.reset();  // the old one restores the environment first
    install_ = std::make_unique<test::TempInstallation>();
    // The host's behaviour is shown on the base job; vmremdist itself carries
    // the distribution job, whose own tests are end to end.
    UseTestJob();
  }
  // The job service of the tests (tests/service/testjob), under the same name.
  void UseTestJob() { install_->InstallProgram(test::BuiltProgram("tests/velm_testjob")); }

  void AddRow(const std::map<std::string, std::string>& fields,
              const std::string& code = "VMREMDIST") {
    test::AddJobRow(install_->shared(), code, fields);
  }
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
    try {
      return test::JobRow(install_->shared());
    } catch (const std::exception&) {
      return Row();
    }
  }
  bool WaitForStatus(const ChildProcess& child, const std::vector<std::string>& statuses,
                     std::chrono::milliseconds timeout = 10s) {
    const std::string pid = std::to_string(child.pid());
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
    const std::string file = LogsFolder() + ymd6 + ".ADT";
    return test::Exists(file) ? test::LogRows(file) : std::vector<Row>();
  }
  std::string ErrorFile(int number) const {
    const std::string path =
        install_->root() + "system/logs/errors/" + test::Day(0).ymd6 + "." + std::to_string(number);
    return test::Exists(path) ? test::ReadFile(path) : "";
  }
  // The row a clean stop leaves behind.
  void ExpectStoppedRow(const std::string& stop_date = test::Day(0).iso) const {
    Row row = MyRow();
    EXPECT_EQ(row["STATUS"], "Stopped");
    EXPECT_EQ(row["PID"], "");
    EXPECT_EQ(row["ACTIVEDATE"], "");
    EXPECT_EQ(row["ACTIVETIME"], "");
    EXPECT_EQ(row["STOPFLAG"], "0");
    EXPECT_EQ(row["RESPONDING"], "0");
    EXPECT_EQ(row["STOPDATE"], stop_date);
  }
  void StopAndExpectClean(ChildProcess& child, const std::string& stop_date = test::Day(0).iso) {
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
    SetUp();
    AddRow({{"RUNSECS#", "1"}, {"ERRORTOTAL#", "4"}});
    auto child = Start();
    ASSERT_TRUE(WaitForStatus(*child, {"Running", "Idle"})) << child->Stderr();
    Row row = MyRow();
    EXPECT_EQ(row["STARTDATE"], test::Day(0).iso);
    EXPECT_EQ(row["ERRORTOTAL"], "0");
    EXPECT_EQ(row["ACTIVEDATE"], test::Day(0).iso);
    EXPECT_EQ(row["LOGPATH"], (install_->root() + "system/logs/VMREMDIST").substr(0, 50));

    child->Signal(sig);
    ASSERT_TRUE(child->WaitExit(10s)) << child->Stderr();
    EXPECT_EQ(child->Describe(), "exit 0") << child->Stderr();
    ExpectStoppedRow();

    // The day's log, field by field.
    auto entries = LogEntries(test::Day(0).ymd6);
    ASSERT_GE(entries.size(), 3u);
    const std::string pid = std::to_string(child->pid());
    EXPECT_EQ(entries[0]["MSG"], "STARTED VMREMDIST");
    EXPECT_EQ(entries[1]["MSG"],
              "STARTED VMREMDIST  VERSION=6.00  EXEDATE=" + test::Day(0).mdy + "  PID=" + pid);
    EXPECT_EQ(entries.back()["MSG"], "STOPPED");
    for (Row& e : entries) {
      EXPECT_EQ(e["LEVEL"], "0");
      EXPECT_EQ(e["ROUTINE"], pid);
      EXPECT_EQ(e["DATE"], test::Day(0).iso);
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
  AddRow({{"STATUS", "Idle"}, {"PID", "4242"}, {"RUNSECS#", "5"}}, "OTHERJOB");
  const Row other = test::JobRow(install_->shared(), "OTHERJOB");
  auto child = Start();
  ASSERT_TRUE(child->WaitExit(10s)) << child->Stderr();
  EXPECT_EQ(child->Describe(), "exit 1");
  EXPECT_NE(ErrorFile(2).find("JOB CODE NOT FOUND IN JOBCTRL FILE- VMREMDIST"), std::string::npos)
      << ErrorFile(2);
  EXPECT_EQ(test::JobRow(install_->shared(), "OTHERJOB"), other);
  EXPECT_TRUE(MyRow().empty());
  EXPECT_FALSE(test::Exists(LogsFolder() + test::Day(0).ymd6 + ".ADT"));
}

TEST_F(ServiceProcessTest, LogThatCannotBeOpenedStopsTheJobAndMarksItsRow) {
  AddRow({{"RUNSECS#", "1"}, {"STATUS", "Idle"}});
  test::WriteFile(install_->root() + "system/logs/VMREMDIST", "a file where the folder goes");
  auto child = Start();
  ASSERT_TRUE(child->WaitExit(15s)) << child->Stderr();
  EXPECT_EQ(child->Describe(), "exit 1");
  EXPECT_NE(ErrorFile(2).find("START FAILED: UNABLE TO CREATE DIRECTORY"), std::string::npos)
      << ErrorFile(2);
  Row row = MyRow();
  EXPECT_EQ(row["STATUS"], "Stopped");
  EXPECT_EQ(row["PID"], "");
}

TEST_F(ServiceProcessTest, RunIntervalComesFromRunSecsAndTheFirstRunFromHalfASecond) {
  struct Case {
    std::string runsecs;
    std::string secs;
  };
  for (const Case& c : std::vector<Case>{{"0", "10"}, {"1", "1"}, {"30", "30"}}) {
    SCOPED_TRACE(c.runsecs);
    SetUp();
    UseTestJob();
    AddRow({{"RUNSECS#", c.runsecs}});
    auto child = Start();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitForStderr(*child, "run 1 end")) << child->Stderr();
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
  ASSERT_EQ(
      test::Sqlite3Command(test::JobCtrlFile(install_->shared()), "UPDATE JOBCTRL SET LOADED=0"),
      0);
  auto child = Start({{"VELM_TESTJOB_RUN_MS", "5000"}});
  ASSERT_TRUE(WaitForStderr(*child, "run 1 begin")) << child->Stderr();
  std::this_thread::sleep_for(1500ms);
  Row first = MyRow();
  std::this_thread::sleep_for(1500ms);
  Row second = MyRow();
  EXPECT_EQ(child->Stderr().find("run 1 end"), std::string::npos) << "still in the first run";
  EXPECT_EQ(second["STATUS"], "Running");
  EXPECT_EQ(second["LOADED"], "1");
  EXPECT_EQ(second["ACTIVEDATE"], test::Day(0).iso);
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
  const std::vector<OldFile> files = {
      {test::Day(1 - 61).ymd6 + ".ADT", 61, false},
      {test::Day(1 - 75).ymd6 + ".adt", 75, false},  // the mask ignores case
      {test::Day(1 - 60).ymd6 + ".ADT", 60, true},
      {"notes.txt", 90, true},
  };
  for (const OldFile& f : files) {
    test::WriteFile(LogsFolder() + f.name, "old");
    test::SetFileTime(LogsFolder() + f.name, test::Day(1 - f.days_before_tomorrow).noon);
  }
  AddRow({{"RUNSECS#", "1"}});
  auto child = Start({{"VELM_FAKE_NOW", test::Day(0).iso + " 23:59:57"}});
  const std::string new_table = LogsFolder() + tomorrow.ymd6 + ".ADT";
  ASSERT_TRUE(WaitUntil([&] { return test::Exists(new_table); }, 10s)) << child->Stderr();
  ASSERT_TRUE(WaitForStatus(*child, {"Idle"}));
  StopAndExpectClean(*child, tomorrow.iso);  // the child's clock is past midnight

  for (const OldFile& f : files) {
    EXPECT_EQ(test::Exists(LogsFolder() + f.name), f.kept) << f.name;
  }
  auto old_day = LogEntries(test::Day(0).ymd6);
  ASSERT_FALSE(old_day.empty());
  EXPECT_EQ(old_day.front()["MSG"], "STARTED VMREMDIST");
  for (Row& e : old_day) EXPECT_NE(e["MSG"], "STOPPED");
  auto new_day = LogEntries(tomorrow.ymd6);
  ASSERT_FALSE(new_day.empty());
  EXPECT_EQ(new_day.back()["MSG"], "STOPPED");
  EXPECT_EQ(new_day.back()["DATE"], tomorrow.iso);
}

// Whatever a run throws, its message reaches the row and the error file.
TEST_F(ServiceProcessTest, FailingRunsNeverEndTheProcess) {
  struct Case {
    std::string kind;
    std::string error_file_text;  // in the day's error file .2
    std::string errordesc;        // start of the row's ERRORDESC
  };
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
    ASSERT_TRUE(WaitForStderr(*child, "run 2 begin")) << child->Stderr();
    EXPECT_TRUE(child->Running());
    EXPECT_NE(ErrorFile(2).find(c.error_file_text), std::string::npos) << ErrorFile(2);
    Row row = MyRow();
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
  EXPECT_NE(child->Stderr().find("run 1 end"), std::string::npos);
  ExpectStoppedRow();
}

TEST_F(ServiceProcessTest, RunThatIgnoresTheStopIsNotWaitedForBeyondTheGracePeriod) {
  UseTestJob();
  AddRow({{"RUNSECS#", "1"}});
  auto child = Start({{"VELM_TESTJOB_RUN_MS", "60000"},
                      {"VELM_TESTJOB_IGNORE_STOP", "1"},
                      {"VELM_TESTJOB_GRACE_MS", "1500"}});
  ASSERT_TRUE(WaitForStderr(*child, "run 1 begin")) << child->Stderr();
  child->Signal(SIGTERM);
  ASSERT_TRUE(child->WaitExit(8s)) << child->Stderr();
  EXPECT_EQ(child->Describe(), "exit 0");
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
    other.Edit();
    std::this_thread::sleep_for(1s);
    child->Signal(SIGTERM);
    std::this_thread::sleep_for(6s);  // longer than the service waits for a record lock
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
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(addr.sun_path));
  std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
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
  const size_t ready = all.find("READY=1\nSTATUS=Started|");
  const size_t idle = all.find("STATUS=Idle|");
  const size_t stopping = all.find("STOPPING=1|");
  const size_t stopped = all.rfind("STATUS=Stopped|");
  ASSERT_NE(ready, std::string::npos) << all;
  ASSERT_NE(idle, std::string::npos) << all;
  ASSERT_NE(stopping, std::string::npos) << all;
  ASSERT_NE(stopped, std::string::npos) << all;
  EXPECT_LT(ready, idle);
  EXPECT_LT(stopping, stopped);
}

TEST_F(ServiceProcessTest, UnusableInstallationSaysWhyAndEndsQuietly) {
  install_.reset();
  test::InstallationOptions options;
  options.ads_ini = false;
  install_ = std::make_unique<test::TempInstallation>(options);
  install_->InstallProgram(test::BuiltProgram("src/service/vmremdist"));
  auto child = Start();
  ASSERT_TRUE(child->WaitExit(10s));
  EXPECT_EQ(child->Describe(), "exit 0");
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
  const std::vector<Case> cases = {
      {{"--help"}, "exit 0", "Usage: vmremdist", ""},
      {{"--version"}, "exit 0", "vmremdist 6.00\n", ""},
      {{"--bogus"}, "exit 2", "", "unknown option --bogus"},
      {{"--check-config"}, "exit 0", "(usable)", ""},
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

}  // namespace
}  // namespace velm
