// Other processes and operators working on a table the service holds open.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/AdsEngine.h"
#include "db/CommLog0.h"
#include "db/DbTestUtil.h"
#include "db/JobCtrl0.h"
#include "platform/EventLoop.h"

namespace velm {
namespace {

using test::ForkChild;
using test::MessageOf;
using test::RawDb;
using test::WaitChild;
using Clock = std::chrono::steady_clock;

// A pipe whose ends close with it.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  void Send(int value) {
    if (write(fds[1], &value, sizeof value) != sizeof value) _exit(97);
  }
  bool Receive(int& value) { return read(fds[0], &value, sizeof value) == sizeof value; }
};

class ConcurrencyTest : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    AddJobRow();
  }
  void AddJobRow() {
    JobCtrl_Table jobs;
    jobs.OpenJobCtrl(0, dir.path());
    jobs.Append();
    jobs.sStr("CODE", "VMREMDIST");
    jobs.sStr("STATUS", "Idle");
    jobs.PostRec();
  }
  std::string JobPath() const { return dir.path() + "JOBCTRL.ADT"; }
  void OpenJob(JobCtrl_Table& jobs) {
    jobs.OpenJobCtrl(0, dir.path());
    ASSERT_TRUE(jobs.FindKey({"VMREMDIST"}));
  }
  // A child that edits the job row, reports, and keeps the lock for
  // `hold_ms` (then posts) or until it is killed.
  pid_t ChildHoldingTheRow(Pipe& ready, int hold_ms) {
    return ForkChild([&] {
      ready.CloseRead();
      JobCtrl_Table jobs;
      jobs.OpenJobCtrl(0, dir.path());
      if (!jobs.FindKey({"VMREMDIST"})) return 2;
      jobs.sStr("STATUS", "Child");
      ready.Send(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      jobs.PostRec();
      return 0;
    });
  }
};

TEST_F(ConcurrencyTest, ARecordLockedByAnotherProcessMakesEditWaitThenGiveUp) {
  Pipe ready;
  const pid_t child = ChildHoldingTheRow(ready, 60000);
  ready.CloseWrite();
  int signal_value = 0;
  ASSERT_TRUE(ready.Receive(signal_value));

  JobCtrl_Table jobs;
  OpenJob(jobs);
  jobs.LockTimeout = 1;
  const auto start = Clock::now();
  EXPECT_EQ(MessageOf([&] { jobs.Edit(); }),
            "RLock: Unable to lock record for table: JOBCTRL.ADT after 1 seconds. Key=VMREMDIST" +
                std::string(16, ' '));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));  // two one-second waits
  EXPECT_EQ(jobs.State(), DatasetState::kBrowse);

  // The lock dies with its holder.
  kill(child, SIGKILL);
  EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
  jobs.sStr("STATUS", "Mine");
  jobs.PostRec();
  EXPECT_EQ(RawDb(JobPath()).Value("SELECT STATUS FROM JOBCTRL"), "Mine");
}

TEST_F(ConcurrencyTest, EditWaitsForALockReleasedWithinTheTimeoutAndKeepsTheLoopRunning) {
  EventLoop loop;
  int ticks = 0;
  Timer heartbeat(
      loop, [&] { ++ticks; }, 100, true);

  Pipe ready;
  const pid_t child = ChildHoldingTheRow(ready, 1500);
  ready.CloseWrite();
  int signal_value = 0;
  ASSERT_TRUE(ready.Receive(signal_value));

  JobCtrl_Table jobs;
  OpenJob(jobs);
  jobs.LockTimeout = 10;
  jobs.Edit();  // waits for the child's post
  EXPECT_EQ(jobs.State(), DatasetState::kEdit);
  EXPECT_EQ(jobs.vStr("STATUS"), "Child");  // the edit starts from what is on disk now
  jobs.sStr("STATUS", "Parent");
  jobs.PostRec();
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_GE(ticks, 3);  // timers fired during the wait
}

TEST_F(ConcurrencyTest, AnOperatorsChangeToOtherFieldsSurvivesOurPost) {
  JobCtrl_Table jobs;
  OpenJob(jobs);
  jobs.Edit();
  jobs.sStr("STATUS", "Running");
  jobs.sStr("ACTIVETIME", "10:00:00");
  // Meanwhile the operator sets the stop flag with a session of their own.
  RawDb(JobPath()).Exec("UPDATE JOBCTRL SET STOPFLAG = 1, RUNSECS = 30 WHERE CODE = 'VMREMDIST'");
  jobs.Post();
  jobs.Refresh();
  EXPECT_TRUE(jobs.vBool("STOPFLAG"));
  EXPECT_EQ(jobs.vInt("RUNSECS"), 30);
  EXPECT_EQ(jobs.vStr("STATUS"), "Running");
  EXPECT_EQ(jobs.vStr("ACTIVETIME"), "10:00:00");
}

TEST_F(ConcurrencyTest, TheSqliteCommandCanStopTheJobWhileWeHoldTheTable) {
  if (access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "no sqlite3 command";
  JobCtrl_Table jobs;
  OpenJob(jobs);
  EXPECT_FALSE(jobs.vBool("STOPFLAG"));
  const std::string command = "/usr/bin/sqlite3 '" + JobPath() +
                              "' \"UPDATE JOBCTRL SET STOPFLAG = 1 WHERE CODE = 'VMREMDIST'\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_FALSE(jobs.vBool("STOPFLAG"));  // the current record is what was read
  jobs.Refresh();
  EXPECT_TRUE(jobs.vBool("STOPFLAG"));
}

TEST_F(ConcurrencyTest, AShortWriteByAnotherConnectionIsWaitedFor) {
  JobCtrl_Table jobs;
  OpenJob(jobs);
  jobs.sStr("STATUS", "Waited");
  std::thread operator_session([&] {
    RawDb raw(JobPath());
    raw.Exec("BEGIN IMMEDIATE");
    raw.Exec("UPDATE JOBCTRL SET PROGRESS = 'busy' WHERE CODE = 'VMREMDIST'");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    raw.Exec("COMMIT");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  jobs.PostRec();
  operator_session.join();
  EXPECT_EQ(RawDb(JobPath()).Value("SELECT STATUS, PROGRESS FROM JOBCTRL"), "Waited|busy");
}

// Whether the edit only sets fields or reads one first, a record deleted under
// it is reported, never written into nothing or read as empty.
TEST_F(ConcurrencyTest, ARowDeletedDuringAnEditIsReported) {
  const struct {
    const char* name;
    bool read_first;
  } cases[] = {{"set then post", false}, {"read after the delete", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (RawDb(JobPath()).Value("SELECT COUNT(*) FROM JOBCTRL") == "0") AddJobRow();
    JobCtrl_Table jobs;
    OpenJob(jobs);
    jobs.Edit();
    jobs.sStr("STATUS", "Lost");
    RawDb(JobPath()).Exec("DELETE FROM JOBCTRL");
    try {
      if (c.read_first) {
        jobs.vBool("STOPFLAG");
        FAIL() << "read a deleted row as if it were stored";
      }
      jobs.PostRec();
      FAIL() << "an edit of a deleted row went through";
    } catch (const EAdsDatabaseError& e) {
      EXPECT_EQ(e.code(), ads_code::kRecordDeleted);
    }
    jobs.Cancel();
    EXPECT_EQ(RawDb(JobPath()).Value("SELECT COUNT(*) FROM JOBCTRL"), "0");
  }
}

// A writer killed at any instant leaves a readable table with every record it
// had posted, and readers never meet half a record.
TEST_F(ConcurrencyTest, KillingAWriterLosesNoPostedRecord) {
  const std::string folder = dir.path() + "logs/";
  for (const int kill_after : {7, 40, 90}) {
    SCOPED_TRACE("killed after " + std::to_string(kill_after) + " rows");
    const std::string day = "2612" + std::to_string(10 + kill_after % 20);
    Pipe posted;
    const pid_t child = ForkChild([&]() -> int {
      posted.CloseRead();
      CommLog_Table log;
      log.OpenCommLog(0, folder, day);
      for (int n = 1;; ++n) {
        log.Append();
        log.sInt("TIMESTAMP", n);
        log.sStr("MSG", "ROW " + std::to_string(n) + std::string(150, '.'));
        log.sStr("DATE", "12/14/2026");
        log.PostRec();
        posted.Send(n);
      }
    });
    posted.CloseWrite();
    CommLog_Table reader;
    int last = 0, n = 0;
    while (last < kill_after && posted.Receive(n)) {
      last = n;
      if (!reader.Active()) reader.OpenCommLog(0, folder, day);
      reader.SetIndexName("NATURAL");
      reader.Refresh();
      for (reader.First(); !reader.Eof(); reader.Next())
        ASSERT_EQ(reader.vStr("MSG").substr(0, 4 + std::to_string(reader.vInt("TIMESTAMP")).size()),
                  "ROW " + std::to_string(reader.vInt("TIMESTAMP")));
    }
    kill(child, SIGKILL);
    WaitChild(child);
    while (posted.Receive(n)) last = n;  // reports already in the pipe
    ASSERT_GE(last, kill_after) << "the writer stopped by itself";
    reader.CloseTable();

    CommLog_Table log;
    log.OpenCommLog(0, folder, day);
    ASSERT_GE(log.RecordCount(), last);
    std::vector<bool> seen(static_cast<size_t>(log.RecordCount()) + 1, false);
    for (log.First(); !log.Eof(); log.Next()) {
      const long long stamp = log.vInt("TIMESTAMP");
      ASSERT_GE(stamp, 1);
      ASSERT_LT(stamp, static_cast<long long>(seen.size()));
      EXPECT_EQ(log.vStr("MSG"), "ROW " + std::to_string(stamp) + std::string(150, '.'));
      EXPECT_EQ(log.vStr("DATE"), "12/14/2026");
      seen[static_cast<size_t>(stamp)] = true;
    }
    for (int i = 1; i <= last; ++i) EXPECT_TRUE(seen[static_cast<size_t>(i)]) << "row " << i;
  }
}

}  // namespace
}  // namespace velm
