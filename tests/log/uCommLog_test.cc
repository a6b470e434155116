#include "log/uCommLog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/uGlobal.h"
#include "db/CommLog0.h"
#include "platform/EventLoop.h"
#include "support/TableFile.h"
#include "support/TestSupport.h"
#include "util/Environment.h"
#include "util/Text.h"
#include "util/uLogFile.h"
#include "util/zDate.h"

namespace velm {
namespace {

using Row = std::map<std::string, std::string>;

class CommLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalSettings& g = Globals();
    g.ExeName = "VMREMDIST";
    g.ProcessIdText = IntToStr(getpid());
    g.Source = "2";
    g.ServerType = 0;
    g.CurrentUserCode = "remote01";
    log_folder_ = dir_ / "logs/VMREMDIST";
    errors_ = dir_ / "errors/";
    SetErrorLogFolder(errors_);
    log_.Reset();
  }
  void TearDown() override { log_.Close(); }

  std::string TableName() const { return DateToYMD(TodayStr()); }
  std::string TableFile() const { return log_folder_ + "/" + TableName() + ".ADT"; }
  std::vector<Row> Entries() {
    log_.Close();  // the rows are posted; closing makes the file quiet for reading
    auto rows = test::LogTableRows(TableFile());
    log_.Open(log_folder_, TableName());
    return rows;
  }
  std::string ErrorFile(int number) const {
    std::string path = errors_ + DateToYMD(TodayStr()) + "." + IntToStr(number);
    return test::Exists(path) ? test::ReadFile(path) : "";
  }

  test::TempDir dir_;
  std::string log_folder_;
  std::string errors_;
  TComLog log_;
};

TEST(LogMessageTextTest, FlattensLineBreaksUpperCasesAndCuts) {
  struct Case {
    std::string message;
    bool keep_case;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"line one\r\nline two", false, "LINE ONE.  LINE TWO"},
      {"a\rb\nc", false, "A. B C"},
      {"Mixed Case\n", true, "Mixed Case "},
      {"caf\xe9 ok", false, "CAF\xe9 OK"},  // only ASCII letters change
      {std::string(250, 'x'), false, std::string(200, 'X')},
      {std::string(199, 'y') + "\r", false, std::string(199, 'Y') + "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogMessageText(c.message, c.keep_case), c.stored) << c.message;
  }
}

TEST_F(CommLogTest, EntryFieldsAreFilledAsStored) {
  log_.Open(log_folder_, TableName());
  ASSERT_TRUE(log_.IsOpen());
  const std::string before = NowTimeStr();
  log_.Info("SomeRoutine", "Disk check\r\nall fine");
  const std::string after = NowTimeStr();

  auto rows = Entries();
  ASSERT_EQ(rows.size(), 1u);
  Row& e = rows[0];
  EXPECT_EQ(e["SERVERNAME"], ComputerName().substr(0, 20));
  const std::string today = TodayStr();  // MM/DD/YYYY; stored as YYYY-MM-DD
  EXPECT_EQ(e["DATE"], today);
  EXPECT_EQ(e["MSG"], "DISK CHECK.  ALL FINE");
  EXPECT_EQ(e["ROUTINE"], IntToStr(getpid()));  // never the caller's routine name
  EXPECT_EQ(e["LEVEL"], "0");
  const std::string& time = e["TIME"];
  EXPECT_TRUE(time.size() == 8 && time[2] == ':' && time[5] == ':') << time;
  EXPECT_GE(e["TIME"], before);
  EXPECT_LE(e["TIME"], after);
  EXPECT_EQ(e["BAD"], "0");
  EXPECT_EQ(e["TIMESTAMP"], "");
  for (const char* f :
       {"DOMAIN",     "SOURCE",     "SITE",    "USER",      "STATUSDESC", "REVQUEUE", "SCRIBE",
        "TRANS_DATE", "TRANS_TIME", "DOCTOR",  "REPT_TYPE", "NAME",       "ACCTNO",   "MRUN",
        "VELMJOB",    "ORIGJOB",    "ORDERNO", "REPORTKEY", "OTHER1",     "OTHER2"}) {
    EXPECT_EQ(e[f], "") << f;
  }
  EXPECT_EQ(rows[0].size(), 28u);
  EXPECT_EQ(ErrorFile(1) + ErrorFile(2), "") << "information never reaches the error files";

  // The date reads back through the table layer as the system's date text.
  CommLog_Table table;
  table.OpenCommLog(0, log_folder_, TableName());
  table.First();
  EXPECT_EQ(table.vStr("DATE"), TodayStr());
  table.CloseTable();
}

TEST_F(CommLogTest, NextEntrySiteAndUserApplyOnceThenThePersistentOnes) {
  log_.Open(log_folder_, TableName());
  log_.SetSite("S1", false);
  log_.SetUser("persist", false);
  log_.SetSite("ABC", true);
  log_.SetUser("once", true);
  log_.Info("", "first");
  log_.Info("", "second");
  log_.SetSite("NEW", false);  // a persistent change drops a pending next-entry value
  log_.SetSite("XYZ", true);
  log_.SetSite("NEW2", false);
  log_.Info("", "third");
  log_.SetBad(true);
  log_.Info("", "bad one");
  log_.Info("", "after bad");

  auto rows = Entries();
  ASSERT_EQ(rows.size(), 5u);
  const std::vector<std::vector<std::string>> expected = {
      // SITE, USER, BAD
      {"ABC", "once", "0"},     {"S1", "persist", "0"},   {"NEW2", "persist", "0"},
      {"NEW2", "persist", "1"}, {"NEW2", "persist", "0"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["SITE"], expected[i][0]) << "entry " << i;
    EXPECT_EQ(rows[i]["USER"], expected[i][1]) << "entry " << i;
    EXPECT_EQ(rows[i]["BAD"], expected[i][2]) << "entry " << i;
  }
}

TEST_F(CommLogTest, WarningsAndErrorsAlsoGoToTheirErrorFiles) {
  log_.Open(log_folder_, TableName());
  log_.SetSite("S1", false);
  log_.Error("error", "Disk full");
  log_.Warning("check", "Low\rspace");

  auto rows = Entries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["LEVEL"], "2");
  EXPECT_EQ(rows[0]["MSG"], "DISK FULL");
  EXPECT_EQ(rows[1]["LEVEL"], "1");
  EXPECT_EQ(rows[1]["MSG"], "LOW. SPACE");

  // date^time^program^CATEGORY^SUBJECT^DETAIL
  const std::string errors = ErrorFile(2);
  EXPECT_NE(errors.find("^ERROR^S1^DISK FULL"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("LOW"), std::string::npos);
  const std::string warnings = ErrorFile(1);
  EXPECT_NE(warnings.find("^CHECK^S1^LOW SPACE"), std::string::npos) << warnings;
}

TEST_F(CommLogTest, ClosedLogDropsEntriesButErrorsStillReachTheErrorFile) {
  log_.Open(log_folder_, TableName());
  log_.Close();
  EXPECT_FALSE(log_.IsOpen());
  EXPECT_NO_THROW(log_.Info("", "dropped"));
  EXPECT_NO_THROW(log_.Error("Job", "Job code not found in JobCtrl file- VMREMDIST"));
  EXPECT_NE(ErrorFile(2).find("^JOB^^JOB CODE NOT FOUND IN JOBCTRL FILE- VMREMDIST"),
            std::string::npos)
      << ErrorFile(2);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(CommLogTest, OpenCreatesFolderAndDayTableAndReopensItWithItsRows) {
  ASSERT_FALSE(test::Exists(log_folder_));
  log_.Open(log_folder_, TableName());
  EXPECT_TRUE(test::Exists(TableFile()));
  EXPECT_EQ(log_.LogFolder(), log_folder_ + "/");
  EXPECT_EQ(TableName().size(), 6u);
  log_.Info("", "one");
  log_.Close();
  log_.Open(log_folder_, TableName());
  log_.Info("", "two");
  auto rows = Entries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["MSG"], "TWO");
}

// Another process (an operator's sqlite3 session) holding the day's table
// locked: a child with BEGIN IMMEDIATE, until it is told to end or killed.
class TableLocker {
 public:
  TableLocker(const std::string& file, int seconds) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      sqlite3* db = nullptr;
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (write(ready[1], rc == SQLITE_OK ? "1" : "0", 1) != 1) _exit(2);
      sleep(static_cast<unsigned>(seconds));
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      _exit(0);
    }
    char answer = '0';
    EXPECT_EQ(read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, '1') << "the child could not lock the table";
    close(ready[0]);
    close(ready[1]);
  }
  ~TableLocker() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A lock held past the engine's own 5 s wait: the entry waits for it with the
// loop turning (the heartbeat gets through) and is posted once it goes.
TEST_F(CommLogTest, AnEntryWaitsForAnotherProcessToReleaseTheTable) {
  log_.Open(log_folder_, TableName());
  log_.Info("", "before");
  EventLoop loop;
  int turns = 0;
  std::function<void()> beat = [&] {
    ++turns;
    loop.Post(beat);
  };
  loop.Post(beat);
  {
    TableLocker locker(TableFile(), 9);
    log_.Info("", "held back");
  }
  EXPECT_GT(turns, 0) << "the loop stood still while the entry waited";
  auto rows = Entries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["MSG"], "HELD BACK");
}

// A stop of the service ends the wait; the failure names the table and what
// holds it.
TEST_F(CommLogTest, AStopEndsTheWaitAndTheFailureNamesTableAndHolder) {
  log_.Open(log_folder_, TableName());
  log_.Info("", "before");
  TableLocker locker(TableFile(), 120);
  EventLoop loop;
  loop.Quit();
  try {
    log_.Info("", "held back");
    ADD_FAILURE() << "posted into a locked table";
  } catch (const std::exception& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(TableFile()), std::string::npos) << what;
    EXPECT_NE(what.find("locked by process " + std::to_string(locker.pid())), std::string::npos)
        << what;
  }
}

// Commits in a table's write-ahead log since its last checkpoint: frames that
// end a transaction (a database size in their header) of the log's current salt.
int WalCommits(const std::string& table_file) {
  const std::string wal =
      test::Exists(table_file + "-wal") ? test::ReadFile(table_file + "-wal") : "";
  if (wal.size() < 32) return 0;
  auto word = [&](size_t at) {
    return (uint32_t(uint8_t(wal[at])) << 24) | (uint32_t(uint8_t(wal[at + 1])) << 16) |
           (uint32_t(uint8_t(wal[at + 2])) << 8) | uint32_t(uint8_t(wal[at + 3]));
  };
  const size_t page = word(8);
  int commits = 0;
  for (size_t frame = 32; frame + 24 + page <= wal.size(); frame += 24 + page) {
    if (word(frame + 8) != word(16) || word(frame + 12) != word(20)) break;  // an older log
    if (word(frame + 4) != 0) ++commits;
  }
  return commits;
}

// An instruction's entries reach the table in one commit at the group's end;
// its errors reach the error file at once; entries after the group are
// committed one by one again.
TEST_F(CommLogTest, AGroupsEntriesReachTheTableInOneCommit) {
  log_.Open(log_folder_, TableName());
  log_.Info("", "before");
  const int commits = WalCommits(TableFile());
  ASSERT_GT(commits, 0);
  log_.BeginGroup();
  log_.Info("", "Processing file: a.ini DevCode: IF1");
  log_.Error("", "Error:no such printer");
  log_.Info("", "Processing complete");
  EXPECT_EQ(log_.EntriesWaiting(), 3u);
  EXPECT_EQ(test::LogTableRows(TableFile()).size(), 1u) << "an entry left before its group";
  EXPECT_NE(ErrorFile(2).find("ERROR:NO SUCH PRINTER"), std::string::npos) << ErrorFile(2);
  log_.CommitGroup();
  EXPECT_EQ(WalCommits(TableFile()), commits + 1);
  EXPECT_FALSE(log_.Grouping());
  log_.Info("", "after");
  EXPECT_EQ(WalCommits(TableFile()), commits + 2);

  const auto rows = Entries();
  std::vector<std::string> messages;
  for (const Row& row : rows) messages.push_back(row.at("MSG") + "/" + row.at("LEVEL"));
  EXPECT_EQ(messages, (std::vector<std::string>{"BEFORE/0", "PROCESSING FILE: A.INI DEVCODE: IF1/0",
                                                "ERROR:NO SUCH PRINTER/2", "PROCESSING COMPLETE/0",
                                                "AFTER/0"}));
}

// A group the table will not take (held by another program until the service
// stops) fails as a whole: none of its entries is posted, the failure is
// raised, and the log goes on.
TEST_F(CommLogTest, AGroupThatCannotBePostedLeavesNoneOfItsEntries) {
  log_.Open(log_folder_, TableName());
  log_.Info("", "before");
  log_.BeginGroup();
  log_.Info("", "one");
  log_.Info("", "two");
  {
    TableLocker locker(TableFile(), 120);
    EventLoop loop;
    loop.Quit();
    EXPECT_THROW(log_.CommitGroup(), std::exception);
  }
  EXPECT_EQ(log_.EntriesWaiting(), 0u);
  log_.Info("", "after");
  const auto rows = Entries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("MSG"), "AFTER");
}

// Closing commits what a group left waiting: a stop loses no entry.
TEST_F(CommLogTest, CloseCommitsAnOpenGroup) {
  log_.Open(log_folder_, TableName());
  log_.BeginGroup();
  log_.Info("", "waiting");
  log_.Close();
  EXPECT_EQ(test::LogTableRows(TableFile()).size(), 1u);
}

TEST_F(CommLogTest, OpenRetriesOnceThenPassesTheFailureOn) {
  // A file where the log folder should be: the table can never be opened. (With
  // this installation kind the log does not make the folder itself first.)
  Globals().Source = "3";
  test::WriteFile(log_folder_, "not a folder");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(log_.Open(log_folder_, TableName()), std::exception);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1900)) << "one retry after about two seconds";
  EXPECT_FALSE(log_.IsOpen());
}

TEST_F(CommLogTest, SiteMessageUsesTheCurrentUserAndClearsTheSelectionAfterwards) {
  // Closed: nothing at all, not even the error file.
  log_.LogSiteMessage("Deleted .INI file that had no .DAT file. a.ini", kLogSourceNone, true);
  EXPECT_EQ(ErrorFile(2), "");

  log_.Open(log_folder_, TableName());
  log_.SetSite("S1", false);
  log_.SetUser("someone", false);
  log_.LogSiteMessage("Deleted .INI file that had no .DAT file. a.ini", kLogSourceNone, true);
  log_.LogSiteMessage("just so", kLogSourceNone, false);
  EXPECT_EQ(log_.Site(), "");
  EXPECT_EQ(log_.User(), "");
  EXPECT_EQ(log_.Source(), kLogSourceNone);

  auto rows = Entries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["LEVEL"], "2");
  EXPECT_EQ(rows[0]["USER"], "remote01");
  EXPECT_EQ(rows[0]["SITE"], "");
  EXPECT_EQ(rows[0]["SOURCE"], "");
  EXPECT_EQ(rows[1]["LEVEL"], "0");
  EXPECT_NE(ErrorFile(2).find("DELETED .INI FILE THAT HAD NO .DAT FILE. A.INI"), std::string::npos);
}

TEST_F(CommLogTest, ClientTracesWriteNothingInThisProgram) {
  log_.Open(log_folder_, TableName());
  for (int level = 1; level <= 3; ++level) log_.ClientTrace(level, "trace");
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace velm
