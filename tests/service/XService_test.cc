// The job service in-process, against real JobCtrl and log tables.
#include "service/XService.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "config/uGlobal.h"
#include "db/JobCtrl0.h"
#include "db/uDM.h"
#include "log/uCommLog.h"
#include "platform/EventLoop.h"
#include "service/InProcessJob.h"
#include "service/ServiceTestSupport.h"
#include "support/TestSupport.h"
#include "util/Text.h"
#include "util/VelmError.h"
#include "util/uLogFile.h"
#include "util/zDate.h"

namespace velm {
namespace {

using test::Row;

// ScriptedJob is a service job whose run each test scripts through `run`. With no script, a run
// just calls BackToServer. `runs` counts every RunJob call, so a test can tell whether a tick ran
// the job at all.
class ScriptedJob : public TXVelmoriaService {
 public:
  using TXVelmoriaService::TXVelmoriaService;
  // The stop-flag tests below show a stop is carried out only while this returns true.
  bool CanStop() override { return can_stop; }
  void RunJob() override {
    ++runs;
    if (run) {
      run(*this);
    } else {
      BackToServer();
    }
  }
  std::function<void(ScriptedJob&)> run;
  bool can_stop = true;
  int runs = 0;
};

// Members are built in declaration order and destroyed in reverse. The job is destroyed before the
// setup, and the setup before the loop.
class JobServiceTest : public ::testing::Test {
 protected:
  // The VMREMDIST row is added before the job starts, because a start without its row ends in a
  // fatal stop. The controller records each control code in control_codes_ instead of passing it
  // on.
  ScriptedJob& Start(const std::map<std::string, std::string>& fields = {{"RUNSECS#", "0"}}) {
    test::AddJobRow(Globals().SharedFolder, "VMREMDIST", fields);
    job_ = std::make_unique<ScriptedJob>(loop_);
    job_->SetController([this](int code) { control_codes_.push_back(code); });
    job_->ServiceStart();
    return *job_;
  }
  // The row is read fresh from the shared folder's table each time, so it shows only what the job
  // has already written there.
  Row MyRow() const { return test::JobRow(Globals().SharedFolder); }
  std::string LogFile() const {
    // The day's log table is the job's folder under LogsFolder plus today's date in YYMMDD form
    // and ".ADT".
    return Globals().LogsFolder + "VMREMDIST/" + DateToYMD(TodayStr()) + ".ADT";
  }
  // Each entry reads as level and message, e.g. "0 STOPPED", or "2 ..." for an error.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> msgs;
    for (auto& row : test::LogTableRows(LogFile()))
      msgs.push_back(row.at("LEVEL") + " " + row.at("MSG"));
    return msgs;
  }
  // Today's error file with suffix n, or "" when it does not exist, so find() on it gives npos
  // instead of failing to open.
  std::string ErrorFile(int n) const {
    std::string path = Globals().ErrorsFolder + DateToYMD(TodayStr()) + "." + IntToStr(n);
    return test::Exists(path) ? test::ReadFile(path) : "";
  }
  // The flag is set straight in the table, as another program would set it. An ASSERT inside a
  // helper returns only from the helper.
  void SetStopFlag() {
    ASSERT_EQ(test::Sqlite3Command(test::JobCtrlFile(Globals().SharedFolder),
                                   "UPDATE JOBCTRL SET STOPFLAG=1 WHERE CODE='VMREMDIST'"),
              0);
  }

  test::TempDir dir_;
  const std::string root_ = dir_.path();
  EventLoop loop_;
  test::InProcessJobSetup setup_{root_};  // outlives the job, not the loop
  std::unique_ptr<ScriptedJob> job_;
  std::vector<int> control_codes_;
  // The row's date fields hold this MDY form of today.
  const std::string today_ = test::Day(0).mdy;
};

// %ROOT% is replaced in any case, backslashes become slashes and one trailing slash is kept. For
// example, "%root%\\In\\Sub\\" gives "/srv/velm/In/Sub/". An empty or blank field gives "".
TEST(JobSourcePathTest, RootTokenAndSeparators) {
  struct Case {
    std::string field, expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"%ROOT%\\in", "/srv/velm/in/"},
      {"%root%\\In\\Sub\\", "/srv/velm/In/Sub/"},
      {"/data/in", "/data/in/"},
      {"  ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JobSourcePath(c.field, "/srv/velm/"), c.expected) << c.field;
  }
}

// Only whole seconds are added to SecondsCount. When at least one second is counted, LastTick
// jumps to now and the fraction is lost: 1000 to 3500 counts 2. Under a second, LastTick stays
// put, so the 999 ms carry to the next call. When now is below LastTick, now itself is taken as
// the elapsed time: 1500 ms counts 1.
TEST_F(JobServiceTest, ElapsedSecondsCountWholeSecondsAndSurviveTheWrap) {
  struct Case {
    uint32_t last_tick, now;
    int32_t count_before, count_after;
    uint32_t last_tick_after;
  };
  const std::vector<Case> cases = {
      {1000, 3500, 0, 2, 3500},         // the fraction is dropped
      {1000, 1999, 4, 4, 1000},         // under a second: nothing counted
      {4294966000u, 1500, 7, 8, 1500},  // wrapped: the tick count itself is elapsed
      {4294966000u, 4294967295u, 0, 1, 4294967295u},
  };
  // Each case sets LastTick and SecondsCount afresh, so one job serves all cases without a start.
  ScriptedJob job(loop_);
  for (const Case& c : cases) {
    job.LastTick = c.last_tick;
    job.SecondsCount = c.count_before;
    EXPECT_EQ(job.ElapsedSecsAt(c.now), c.count_after) << c.last_tick << " -> " << c.now;
    EXPECT_EQ(job.LastTick, c.last_tick_after);
  }
}

// Of the three files, the mask *.txt matches a.txt and b.TXT but not c.dat, so the mask ignores
// case and SRCFILES is 2.
TEST_F(JobServiceTest, StartFillsTheRowResetsCountersAndArmsTheFirstRun) {
  test::WriteFile(root_ + "in/a.txt", "a");
  test::WriteFile(root_ + "in/b.TXT", "b");
  test::WriteFile(root_ + "in/c.dat", "c");
  // The old totals, error and transaction text, stop time and stop flag are all expected to be
  // cleared by the start.
  ScriptedJob& job = Start({{"RUNSECS#", "0"},
                            {"TRANTOTAL#", "5"},
                            {"ERRORTOTAL#", "3"},
                            {"ERRORDESC", "old error"},
                            {"TRANDESC", "old tran"},
                            {"STOPTIME", "10:00:00"},
                            {"STOPFLAG?", "1"},
                            {"SOURCEPATH", "%ROOT%\\in"},
                            {"SOURCEMASK", "*.txt"}});
  ASSERT_TRUE(ComLog().IsOpen());
  EXPECT_FALSE(job.FatalStop());
  // A RUNSECS# of 0 becomes a 10-second interval, while the first run is still armed for 500 ms.
  EXPECT_EQ(job.RunSecsValue, 10);
  EXPECT_EQ(job.SourcePath, root_ + "in/");
  EXPECT_TRUE(job.TimerRun.Enabled());
  EXPECT_EQ(job.TimerRun.Interval(), 500);
  EXPECT_TRUE(job.TimerClock.Enabled());
  EXPECT_TRUE(Globals().Unattended);

  Row row = MyRow();
  EXPECT_EQ(row["STATUS"], "Started");
  EXPECT_EQ(row["PID"], IntToStr(getpid()));
  EXPECT_EQ(row["STARTDATE"], today_);
  EXPECT_FALSE(row["STARTTIME"].empty());
  EXPECT_EQ(row["ACTIVEDATE"], today_);
  EXPECT_EQ(row["STOPDATE"], "");
  EXPECT_EQ(row["STOPTIME"], "");
  EXPECT_EQ(row["STOPFLAG"], "0");
  EXPECT_EQ(row["TRANTOTAL"], "0");
  EXPECT_EQ(row["ERRORTOTAL"], "0");
  EXPECT_EQ(row["ERRORDESC"], "");
  // LOGPATH keeps at most the first 50 characters of the job's log folder.
  EXPECT_EQ(row["LOGPATH"], (Globals().LogsFolder + "VMREMDIST").substr(0, 50));
  EXPECT_EQ(row["SRCFILES"], "2");

  auto msgs = LogMessages();
  // One start entry: the job is named as its program.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0],
            "0 STARTED VMREMDIST  VERSION=6.00  EXEDATE=01/02/2026  PID=" + IntToStr(getpid()));
}

// The cases share one row and run in order, so the totals build up. The blank transaction brings
// TRANTOTAL to 2 but adds no log entry. The error is logged at level 2 in upper case, and the stop
// clears PID and the active date and time.
TEST_F(JobServiceTest, EachStatusKindChangesItsFieldsAndLogsItsEntry) {
  ScriptedJob& job = Start();
  struct Case {
    TJobStatusKind kind;
    std::string text;
    std::map<std::string, std::string> fields;
    std::string log;  // last entry afterwards, "" when none is added
  };
  const std::string pid = IntToStr(getpid());
  const std::vector<Case> cases = {
      {jsRunning, "", {{"STATUS", "Running"}, {"PID", pid}, {"ACTIVEDATE", today_}}, ""},
      {jsRunning, "Printing", {{"STATUS", "Printing"}}, ""},
      {jsTransaction,
       "Processing complete",
       {{"TRANDESC", "Processing complete"}, {"TRANTOTAL", "1"}, {"TRANDATE", today_}},
       "0 PROCESSING COMPLETE"},
      {jsTransaction, "  ", {{"TRANTOTAL", "2"}}, ""},
      {jsError,
       "Could not open the printer - P1 (PrintFile)",
       {{"ERRORDESC", "Could not open the printer - P1 (PrintFile)"},
        {"ERRORTOTAL", "1"},
        {"ERRORDATE", today_}},
       "2 COULD NOT OPEN THE PRINTER - P1 (PRINTFILE)"},
      {jsIdle, "", {{"STATUS", "Idle"}, {"PID", pid}}, ""},
      {jsStop,
       "",
       {{"STATUS", "Stopped"},
        {"PID", ""},
        {"ACTIVEDATE", ""},
        {"ACTIVETIME", ""},
        {"STOPDATE", today_},
        {"RESPONDING", "0"},
        {"STOPFLAG", "0"}},
       "0 STOPPED"},
  };
  for (const Case& c : cases) {
    // The entry count is taken before each status, so each case checks only what it adds.
    const size_t entries_before = LogMessages().size();
    job.SetJobStatus(c.kind, c.text);
    Row row = MyRow();
    for (const auto& [field, value] : c.fields) {
      EXPECT_EQ(row[field], value) << "kind " << c.kind << " field " << field;
    }
    auto msgs = LogMessages();
    if (c.log.empty()) {
      EXPECT_EQ(msgs.size(), entries_before) << "kind " << c.kind;
    } else {
      ASSERT_EQ(msgs.size(), entries_before + 1) << "kind " << c.kind;
      EXPECT_EQ(msgs.back(), c.log);
    }
  }
  // The same upper-case error text also reaches today's error file with suffix 2.
  EXPECT_NE(ErrorFile(2).find("COULD NOT OPEN THE PRINTER - P1 (PRINTFILE)"), std::string::npos);
}

// A status write is dropped while Busy is set, and also while the day log is closed; the error
// then is not counted either.
TEST_F(JobServiceTest, StatusWritesAreSkippedWhileBusyOrWithoutTheDayLog) {
  ScriptedJob& job = Start();
  job.Busy = true;
  job.SetJobStatus(jsRunning);
  EXPECT_EQ(MyRow()["STATUS"], "Started");
  job.Busy = false;
  ComLog().Close();
  job.SetJobStatus(jsError, "nowhere");
  EXPECT_EQ(MyRow()["STATUS"], "Started");
  EXPECT_EQ(MyRow()["ERRORTOTAL"], "0");
}

// Every status kind and one heartbeat run while the table's current record sits on OTHERJOB. That
// row must come out unchanged, and the job's own row must still be written.
TEST_F(JobServiceTest, OtherRowsAreNeverWritten) {
  test::AddJobRow(Globals().SharedFolder, "OTHERJOB",
                  {{"STATUS", "Idle"}, {"PID", "4242"}, {"RUNSECS#", "7"}});
  const Row other = test::JobRow(Globals().SharedFolder, "OTHERJOB");
  ScriptedJob& job = Start();
  // Move the table's current record away from the job's own row.
  setup_.dm().JobCtrl().FindKey({"OTHERJOB"});
  for (TJobStatusKind kind : {jsRunning, jsTransaction, jsError, jsIdle, jsStop}) {
    job.SetJobStatus(kind, "x");
  }
  job.TimerClockTimer();
  EXPECT_EQ(test::JobRow(Globals().SharedFolder, "OTHERJOB"), other);
  EXPECT_EQ(MyRow()["STATUS"], "Stopped");
}

// The first tick runs the job once and leaves it Idle. Once the flag is set, the next tick does
// not run the job: it queues one stop request, turns both timers off and writes the row as
// Stopped, with the flag cleared and PID blank.
TEST_F(JobServiceTest, StopFlagStopsTheJobAtTheNextTick) {
  ScriptedJob& job = Start();
  job.TimerRunTimer();
  EXPECT_EQ(job.runs, 1);
  EXPECT_EQ(MyRow()["STATUS"], "Idle");
  EXPECT_TRUE(control_codes_.empty());

  SetStopFlag();
  job.TimerRunTimer();
  EXPECT_EQ(job.runs, 1) << "no run once the flag is seen";
  EXPECT_EQ(control_codes_, std::vector<int>{kServiceControlStop});
  EXPECT_FALSE(job.TimerRun.Enabled());
  EXPECT_FALSE(job.TimerClock.Enabled());
  Row row = MyRow();
  EXPECT_EQ(row["STATUS"], "Stopped");
  EXPECT_EQ(row["STOPFLAG"], "0");
  EXPECT_EQ(row["PID"], "");

  // The stop request it queued comes back as the service's stop.
  job.ServiceStop();
  auto msgs = LogMessages();
  // The flag's stop and the service stop each log "0 STOPPED", so there are two entries.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "0 STOPPED"), 2);
  EXPECT_EQ(control_codes_.size(), 1u) << "a service stop does not queue another request";
}

// With RUNSECS# 30 the next run would be 30 s away. A flag set during the run re-arms the timer at
// 500 ms instead, and that tick stops the job without running it again.
TEST_F(JobServiceTest, StopFlagSetDuringARunBringsTheNextTickForward) {
  ScriptedJob& job = Start({{"RUNSECS#", "30"}});
  job.run = [this](ScriptedJob& j) {
    SetStopFlag();
    j.BackToServer();
  };
  job.TimerRunTimer();
  EXPECT_EQ(MyRow()["STATUS"], "Idle");
  EXPECT_TRUE(job.TimerRun.Enabled());
  EXPECT_EQ(job.TimerRun.Interval(), 500);
  job.TimerRunTimer();
  EXPECT_EQ(MyRow()["STATUS"], "Stopped");
  EXPECT_EQ(job.runs, 1);
}

// A run that stops the job itself must not have BackToServer turn Stopped into Idle or re-enable
// the run timer.
TEST_F(JobServiceTest, AStoppedJobIsNotMarkedIdleOrRearmedByItsRun) {
  ScriptedJob& job = Start();
  job.run = [](ScriptedJob& j) {
    j.StopRequested = true;
    j.StopJob(true);  // e.g. the server said INACTIVE
    j.BackToServer();
  };
  job.TimerRunTimer();
  EXPECT_EQ(MyRow()["STATUS"], "Stopped");
  EXPECT_FALSE(job.TimerRun.Enabled());
  EXPECT_EQ(control_codes_, std::vector<int>{kServiceControlStop});
}

// While CanStop is false, the tick neither runs the job nor stops it, and asks again in 500 ms.
// The next tick, with CanStop true, stops the job.
TEST_F(JobServiceTest, AJobThatCannotStopYetIsAskedAgainShortly) {
  ScriptedJob& job = Start();
  job.can_stop = false;
  SetStopFlag();
  job.TimerRunTimer();
  EXPECT_EQ(job.runs, 0);
  EXPECT_TRUE(job.TimerRun.Enabled());
  EXPECT_EQ(job.TimerRun.Interval(), 500);
  job.can_stop = true;
  job.TimerRunTimer();
  EXPECT_EQ(MyRow()["STATUS"], "Stopped");
}

// Each failure is recorded and counted, and the status stays Running. The timer is re-armed at
// 10000 ms, the same 10 seconds a zero RUNSECS# gave. InRun is false again, so the next tick can
// run. After three failures of three kinds, ERRORTOTAL is 3.
TEST_F(JobServiceTest, RunFailuresAreRecordedAndTheRunTimerReArmed) {
  ScriptedJob& job = Start();
  job.run = [](ScriptedJob&) { throw EVelmError("SendRequest Failed. Error=timeout"); };
  job.TimerRunTimer();
  Row row = MyRow();
  EXPECT_EQ(row["ERRORDESC"], "SendRequest Failed. Error=timeout");
  EXPECT_EQ(row["ERRORTOTAL"], "1");
  EXPECT_EQ(row["STATUS"], "Running");
  EXPECT_TRUE(job.TimerRun.Enabled());
  EXPECT_EQ(job.TimerRun.Interval(), 10000);
  EXPECT_FALSE(job.InRun());

  // Any other exception is recorded the same way, and the job goes on.
  job.run = [](ScriptedJob&) { throw std::runtime_error("not ours"); };
  EXPECT_NO_THROW(job.TimerRunTimer());
  EXPECT_EQ(MyRow()["ERRORDESC"], "not ours");
  EXPECT_TRUE(job.TimerRun.Enabled());
  EXPECT_EQ(job.TimerRun.Interval(), 10000);
  EXPECT_FALSE(job.InRun());
  // A thrown value that is no exception is recorded with a fixed text.
  job.run = [](ScriptedJob&) { throw 7; };
  EXPECT_NO_THROW(job.TimerRunTimer());
  EXPECT_EQ(MyRow()["ERRORDESC"], "Unknown exception in the run");
  EXPECT_TRUE(job.TimerRun.Enabled());
  EXPECT_EQ(MyRow()["ERRORTOTAL"], "3");
}

// RunAgainSoon leaves the status Running and re-arms the timer for 200 ms, not the run interval.
TEST_F(JobServiceTest, RunAgainSoonKeepsRunningAndComesBackIn200ms) {
  ScriptedJob& job = Start();
  job.run = [](ScriptedJob& j) { j.RunAgainSoon(); };
  job.TimerRunTimer();
  EXPECT_EQ(MyRow()["STATUS"], "Running");
  EXPECT_TRUE(job.TimerRun.Enabled());
  EXPECT_EQ(job.TimerRun.Interval(), 200);
}

// LOADED and ACTIVETIME are cleared first, so any heartbeat write shows. A write happens only
// while the run timer is off, as during a run, and when the new count is a multiple of RUNSECS# 3:
// 0+1 gives 1 and no write, 2+1 gives 3 and a write. ACTIVEDATE stays today either way.
TEST_F(JobServiceTest, HeartbeatOnlyDuringARunAndOnMultiplesOfTheInterval) {
  ScriptedJob& job = Start({{"RUNSECS#", "3"}});
  ASSERT_EQ(test::Sqlite3Command(test::JobCtrlFile(Globals().SharedFolder),
                                 "UPDATE JOBCTRL SET ACTIVETIME='', LOADED=0"),
            0);
  struct Case {
    bool run_timer_enabled;
    int32_t seconds_before;  // counted so far; one more second has passed
    bool writes;
  };
  const std::vector<Case> cases = {
      {true, 2, false},   // idle between runs
      {false, 0, false},  // 1 is no multiple of 3
      {false, 2, true},   // 3 is
  };
  for (const Case& c : cases) {
    job.TimerRun.SetEnabled(c.run_timer_enabled);
    job.SecondsCount = c.seconds_before;
    // 1200 ms back makes exactly one whole second.
    job.LastTick = TickCount() - 1200;
    job.TimerClockTimer();
    Row row = MyRow();
    EXPECT_EQ(row["LOADED"], c.writes ? "1" : "0") << c.seconds_before;
    EXPECT_EQ(!row["ACTIVETIME"].empty(), c.writes) << c.seconds_before;
    EXPECT_EQ(row["ACTIVEDATE"], today_);
  }
}

// A past LastDay makes the tick reopen the day log, which fails while a plain file stands where
// its folder goes. The tick records the failure under ^TIMERRUNTIMER^, skips the run and re-arms
// at 2000 ms for RUNSECS# 2. Once the file is gone, the next tick reopens the log, moves LastDay
// to today and runs.
TEST_F(JobServiceTest, AFailingTickStepIsRecordedAndTheJobTriesAgain) {
  ScriptedJob& job = Start({{"RUNSECS#", "2"}});
  // The log cannot be reopened at the rollover: its folder became a file.
  const std::string folder = Globals().LogsFolder + "VMREMDIST";
  ComLog().Close();
  std::filesystem::remove_all(folder);
  test::WriteFile(folder, "in the way");
  job.LastDay = "01/01/2000";
  job.TimerRunTimer();
  EXPECT_EQ(job.runs, 0);
  EXPECT_TRUE(job.TimerRun.Enabled());
  EXPECT_EQ(job.TimerRun.Interval(), 2000);
  EXPECT_NE(ErrorFile(2).find("^TIMERRUNTIMER^"), std::string::npos) << ErrorFile(2);

  std::filesystem::remove(folder);
  job.TimerRunTimer();
  EXPECT_EQ(job.runs, 1);
  EXPECT_EQ(job.LastDay, TodayStr());
  EXPECT_TRUE(ComLog().IsOpen());
  EXPECT_EQ(MyRow()["STATUS"], "Idle");
}

// Another table handle holds the job's row in edit. The status write must give up within 10 s
// without throwing, and leave the row and Busy as they were. Once the lock is released, the same
// write succeeds.
TEST_F(JobServiceTest, ARowLockedElsewhereDelaysThenDropsTheWriteWithoutHarm) {
  ScriptedJob& job = Start();
  job.TimerRun.SetEnabled(false);  // only the write under test, no ticks meanwhile
  JobCtrl_Table other;             // another program holding the row
  other.OpenJobCtrl(0, Globals().SharedFolder);
  ASSERT_TRUE(other.FindKey({"VMREMDIST"}));
  other.Edit();
  const auto start = std::chrono::steady_clock::now();
  // The wait lets the loop run: the heartbeat must not start a wait of its own.
  Timer beat(
      loop_, [&] { job.TimerClockTimer(); }, 300, true);
  // With the run timer off and an interval of 1, every whole second the heartbeat counts qualifies
  // for a row write during the wait.
  job.RunSecsValue = 1;
  EXPECT_NO_THROW(job.SetJobStatus(jsRunning));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(MyRow()["STATUS"], "Started");
  EXPECT_FALSE(job.Busy);
  other.Cancel();
  other.CloseTable();
  job.SetJobStatus(jsRunning);
  EXPECT_EQ(MyRow()["STATUS"], "Running");
}

// No VMREMDIST row is added. The start ends in a fatal stop that queues one stop request and
// leaves the run timer off and the day log closed. The later ServiceStop must neither create the
// row nor touch OTHERJOB, and the missing code is named in the error file.
TEST_F(JobServiceTest, MissingRowStopsWithoutWritingAnyRow) {
  test::AddJobRow(Globals().SharedFolder, "OTHERJOB", {{"STATUS", "Idle"}, {"PID", "77"}});
  const Row other = test::JobRow(Globals().SharedFolder, "OTHERJOB");
  job_ = std::make_unique<ScriptedJob>(loop_);
  job_->SetController([this](int code) { control_codes_.push_back(code); });
  job_->ServiceStart();
  EXPECT_TRUE(job_->FatalStop());
  EXPECT_EQ(control_codes_, std::vector<int>{kServiceControlStop});
  EXPECT_FALSE(job_->TimerRun.Enabled());
  EXPECT_FALSE(ComLog().IsOpen());
  job_->ServiceStop();
  EXPECT_EQ(test::JobRow(Globals().SharedFolder, "OTHERJOB"), other);
  EXPECT_TRUE(MyRow().empty());
  EXPECT_NE(ErrorFile(2).find("JOB CODE NOT FOUND IN JOBCTRL FILE- VMREMDIST"), std::string::npos);
}

}  // namespace
}  // namespace velm
