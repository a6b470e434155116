// jobctl run as a child process against a temp installation with real tables,
// next to the service program where a test needs a running job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/CommLog0.h"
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

// code stays -1 when the child timed out or ended by a signal, so a code comparison then fails
// too.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string JobctlProgram() {
  return test::BuiltProgram("tools/jobctl");
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Splits on "\n" only; a trailing newline adds no empty last line, but inner empty lines are kept.
// For example "a\n\nb\n" gives {"a", "", "b"}, and "" gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Each test gets a fresh installation, so job tables, logs and copied programs never carry over
// between tests.
class JobctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT failing in SetUp skips the test body, so no test runs against a missing program.
    ASSERT_TRUE(test::Exists(JobctlProgram())) << "build the jobctl target first";
    test::InstallationOptions options;
    // The distribution job needs a host address; nothing listens there, so
    // its runs fail quickly and it keeps running.
    options.host_url = "https://127.0.0.1:9/";
    // The installation also points $AppData and $TMPDIR into its folder, and every child spawned
    // below inherits that environment.
    install_ = std::make_unique<test::TempInstallation>(options);
  }

  std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string>& args,
                                      const std::string& program = JobctlProgram(),
                                      bool with_bin = true) {
    ChildOptions o;
    o.program = program;
    // --bin points jobctl at the installation's bin folder, where ads.ini and the keys file are;
    // with_bin false tests a jobctl that must find them on its own.
    if (with_bin) o.args = {"--bin", install_->bin()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // Runs from the temp base, so relative paths cannot reach the source tree.
    o.cwd = install_->base();
    return std::make_unique<ChildProcess>(o);
  }

  Outcome Run(const std::vector<std::string>& args, const std::string& program = JobctlProgram(),
              bool with_bin = true) {
    auto child = Spawn(args, program, with_bin);
    Outcome outcome;
    // After 90 s the outcome keeps code -1 and empty output, and the test is marked failed.
    if (!child->WaitExit(90s)) {
      ADD_FAILURE() << "jobctl did not end: " << child->Stderr();
      return outcome;
    }
    outcome.code = child->Exited() ? child->ExitCode() : -1;
    outcome.out = child->Stdout();
    outcome.err = child->Stderr();
    return outcome;
  }

  Row JobRow(const std::string& code = "VMREMDIST") const {
    // Reads the row straight from the shared job table, independent of jobctl; an absent code
    // gives an empty Row.
    return test::JobRow(install_->shared(), code);
  }

  // Starts whatever program file the installation holds (see InstallProgram), with env as extra
  // variables for the child.
  std::unique_ptr<ChildProcess> StartService(const std::map<std::string, std::string>& env = {}) {
    ChildOptions o;
    o.program = install_->program_file();
    o.env = env;
    o.cwd = install_->base();
    return std::make_unique<ChildProcess>(o);
  }

  // Both STATUS and PID must match, so a row left by an earlier process with the same status does
  // not count.
  bool WaitForStatus(const ChildProcess& child, const std::vector<std::string>& statuses) {
    const std::string pid = std::to_string(child.pid());
    return WaitUntil(
        [&] {
          Row row = JobRow();
          for (const std::string& s : statuses) {
            if (row["STATUS"] == s && row["PID"] == pid) return true;
          }
          return false;
        },
        15s);
  }

  std::string LogFolder(const std::string& code) const {
    return install_->root() + "system/logs/" + code + "/";
  }

  std::unique_ptr<test::TempInstallation> install_;
};

TEST_F(JobctlTest, AddCreatesTheRowThatShowAndListPresent) {
  // The code is given in lower case and looked up below as VMREMDIST; a bare desc=... sets a field
  // next to the options.
  Outcome added = Run({"add", "vmremdist", "--runsecs", "1", "--sourcepath", "%ROOT%\\in",
                       "--sourcemask", "*.ini", "--servername", "CENTRAL", "--param",
                       "sitelist=S1,S2", "--param", "timeout=30", "desc=Remote distribution"});
  ASSERT_EQ(added.code, 0) << added.err;

  Row row = JobRow();
  EXPECT_EQ(row["CODE"], "VMREMDIST");
  EXPECT_EQ(row["RUNSECS"], "1");
  EXPECT_EQ(row["SOURCEPATH"], "%ROOT%\\in");
  EXPECT_EQ(row["SOURCEMASK"], "*.ini");
  EXPECT_EQ(row["SERVERNAME"], "CENTRAL");
  EXPECT_EQ(row["DESC"], "Remote distribution");
  // Each --param becomes one line, joined with "\r\n" in the order given.
  EXPECT_EQ(row["INIPARAMS"], "sitelist=S1,S2\r\ntimeout=30");
  EXPECT_EQ(row["STOPFLAG"], "0");
  EXPECT_EQ(row["ERRORTOTAL"], "0");
  // Only the date part is compared, as MM/DD/YYYY of today.
  EXPECT_EQ(row["DATELASTMODIFIED"].substr(0, 10), test::Day(0).mdy);

  // Adding the same code again, even in another case, ends with exit 1 and leaves the row.
  Outcome again = Run({"add", "VMREMDIST"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(Contains(again.err, "already exists")) << again.err;

  Outcome shown = Run({"show", "vmremdist"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  const std::vector<std::string> lines = Lines(shown.out);
  // rfind(prefix, 0) == 0 is a starts-with test.
  auto at = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("INIPARAMS", 0) == 0; });
  ASSERT_NE(at, lines.end()) << shown.out;
  // The memo must continue onto a next line for the column check below.
  ASSERT_NE(at + 1, lines.end());
  EXPECT_TRUE(Contains(*at, "sitelist=S1,S2")) << *at;
  // The second memo line sits under the first, not on a field's line.
  EXPECT_EQ((at + 1)->find_first_not_of(' '), at->find("sitelist")) << shown.out;
  EXPECT_TRUE(Contains(*(at + 1), "timeout=30")) << shown.out;
  EXPECT_TRUE(Contains(shown.out, "Remote distribution"));

  Outcome missing = Run({"show", "NOSUCHJOB"});
  // Exit 3 means the job row is absent; the failed show must not create it.
  EXPECT_EQ(missing.code, 3);
  EXPECT_TRUE(Contains(missing.err, "No job row NOSUCHJOB")) << missing.err;
  EXPECT_TRUE(JobRow("NOSUCHJOB").empty());
}

TEST_F(JobctlTest, FindsTheInstallationLikeTheService) {
  ASSERT_EQ(Run({"add", "ONE"}).code, 0);

  // Installed beside the service, jobctl needs no option: ads.ini, the keys
  // file and the root come from its own folder.
  const std::string beside = install_->bin() + "jobctl";
  // The copy beside the service has no --bin, so ads.ini and the keys are found from its own
  // folder.
  std::filesystem::copy_file(JobctlProgram(), beside);
  chmod(beside.c_str(), 0755);
  Outcome listed = Run({"list"}, beside, false);
  ASSERT_EQ(listed.code, 0) << listed.err;
  // One header line plus the single row ONE.
  ASSERT_EQ(Lines(listed.out).size(), 2u) << listed.out;
  EXPECT_EQ(Lines(listed.out)[1].rfind("ONE ", 0), 0u) << listed.out;

  // --root and --source move the tables as /RootPath= and /Source= move the
  // service's (the new root has no system.ini of its own).
  const std::string other = install_->base() + "Other/";
  // Global options come before the command; the new root gets its own tables.
  Outcome moved = Run({"--root", other, "--source", "2", "add", "TWO"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(test::JobRow(other + "system/shared/", "TWO")["CODE"], "TWO");
  // The first installation's table must stay untouched by the moved add.
  EXPECT_TRUE(JobRow("TWO").empty());

  // Root is turned away from an installation that belongs to the service's
  // own account: files it created would shut the service out.
  if (geteuid() == 0) {
    // The owner is handed back right after the run, before any expectation, so the later steps and
    // cleanup see a root-owned folder again.
    ASSERT_EQ(chown(install_->shared().c_str(), 65534, 65534), 0);
    Outcome as_root = Run({"set", "ONE", "DESC=x"});
    ASSERT_EQ(chown(install_->shared().c_str(), 0, 0), 0);
    EXPECT_EQ(as_root.code, 1);
    EXPECT_TRUE(Contains(as_root.err, "run it as that account (runuser -u ")) << as_root.err;
    // An empty DESC proves the refused set wrote nothing.
    EXPECT_EQ(JobRow("ONE")["DESC"], "");
  }

  // Without ads.ini the start-up's own message ends the command.
  std::filesystem::remove(install_->bin() + "ads.ini");
  Outcome broken = Run({"list"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(Contains(broken.err, "Cannot locate the ADS.INI file")) << broken.err;
}

TEST_F(JobctlTest, RefusedInputLeavesTheRowUnchanged) {
  ASSERT_EQ(Run({"add", "VMREMDIST", "--runsecs", "5", "--param", "sitelist=S1"}).code, 0);
  // Snapshot compared after every refused command: each one must leave the whole row as it was.
  const Row before = JobRow();

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"set", "VMREMDIST", "NOSUCHFIELD=1"}, "Unknown field \"NOSUCHFIELD\""},
      {{"set", "VMREMDIST", "runsecs=abc"}, "RUNSECS takes a whole number"},
      {{"set", "VMREMDIST", "RUNSECS=1.5"}, "RUNSECS takes a whole number"},
      {{"set", "VMREMDIST", "RUNSECS=123456"}, "at most 5 characters"},
      {{"set", "VMREMDIST", "STARTDATE=13/45/2026"}, "STARTDATE takes a date MM/DD/YYYY"},
      {{"set", "VMREMDIST", "STARTDATE=2026-01-02"}, "STARTDATE takes a date MM/DD/YYYY"},
      {{"set", "VMREMDIST", "STOPFLAG=maybe"}, "STOPFLAG takes true or false"},
      {{"set", "VMREMDIST", "SOURCEMASK=1234567890123"}, "SOURCEMASK holds at most 12"},
      {{"set", "VMREMDIST", "CODE=OTHER"}, "CODE is the key"},
      {{"set", "VMREMDIST", "DESC=x", "desc=y"}, "DESC is given twice"},
      // A good value next to a bad one is not written either.
      {{"set", "VMREMDIST", "DESC=changed", "RUNSECS=abc"}, "RUNSECS takes a whole number"},
      {{"set", "VMREMDIST", "DESC=changed", "--param", "sitelist"}, "--param takes NAME=VALUE"},
      {{"set", "VMREMDIST", "--param", "sitelist=S2\nevil=1"}, "line break"},
      {{"set", "VMREMDIST", "INIPARAMS=x", "--param", "a=1"}, "not both"},
      {{"set", "VMREMDIST"}, "at least one"},
      {{"add", "NEWJOB", "--runsecs", "abc"}, "RUNSECS takes a whole number"},
  };
  // Every case must end with exit 2 before anything is written, even when another argument in the
  // same command is valid.
  for (const Case& c : cases) {
    // The last argument labels which case failed.
    SCOPED_TRACE(c.args.back());
    Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.code, 2) << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, c.message)) << outcome.err;
    EXPECT_EQ(JobRow(), before);
  }
  // The refused add must not have left a half-made row behind.
  EXPECT_TRUE(JobRow("NEWJOB").empty());

  // The input itself is valid here, so the missing row gives exit 3 rather than 2.
  Outcome absent = Run({"set", "NOSUCHJOB", "DESC=x"});
  EXPECT_EQ(absent.code, 3) << absent.err;
  EXPECT_TRUE(JobRow("NOSUCHJOB").empty());
}

TEST_F(JobctlTest, SetWritesTypedValuesAndEditsParameterLines) {
  ASSERT_EQ(Run({"add", "VMREMDIST", "--param", "a=1", "--param", "SiteList=S1", "--param", "b=2",
                 "--param", "sitelist=OLD"})
                .code,
            0);
  // Field names match in any case; yes becomes 1, the date is zero-padded, an empty value clears
  // the field. SITELIST=S7,S8 replaces SiteList=S1 in its position and drops the later
  // sitelist=OLD, b= removes b, and c=3 is appended.
  Outcome set = Run({"set", "VMREMDIST", "startdate=1/2/2026", "loaded=yes", "top=-5",
                     "errordesc=", "--param", "SITELIST=S7,S8", "--param", "b=", "--param", "c=3"});
  ASSERT_EQ(set.code, 0) << set.err;
  Row row = JobRow();
  EXPECT_EQ(row["STARTDATE"], "01/02/2026");
  EXPECT_EQ(row["LOADED"], "1");
  EXPECT_EQ(row["TOP"], "-5");
  EXPECT_EQ(row["ERRORDESC"], "");
  // Replaced in place ignoring case, the later duplicate and the removed name
  // gone, others kept, the new one last.
  EXPECT_EQ(row["INIPARAMS"], "a=1\r\nSITELIST=S7,S8\r\nc=3");
}

TEST_F(JobctlTest, StopWaitStopsTheRunningService) {
  // The real service replaces the empty program file so that stop has a live process to talk to.
  install_->InstallProgram(test::BuiltProgram("src/service/vmremdist"));
  ASSERT_EQ(Run({"add", "VMREMDIST", "--runsecs", "1", "--param", "sitelist=S1"}).code, 0);
  auto service = StartService();
  // The service may be in a run or between runs when stop arrives; either counts as up.
  ASSERT_TRUE(WaitForStatus(*service, {"Running", "Idle"})) << service->Stderr();

  // stop raises STOPFLAG and, with --wait, polls the row for up to 30 s until the service reports
  // it stopped.
  Outcome stopped = Run({"stop", "VMREMDIST", "--wait", "30"});
  EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  EXPECT_TRUE(Contains(stopped.out, "VMREMDIST stopped at")) << stopped.out;
  Row row = JobRow();
  EXPECT_EQ(row["STATUS"], "Stopped");
  // The stopping service clears STOPFLAG and PID itself; jobctl only waits for it.
  EXPECT_EQ(row["STOPFLAG"], "0");
  EXPECT_EQ(row["PID"], "");
  ASSERT_TRUE(service->WaitExit(15s)) << service->Stderr();
  EXPECT_EQ(service->Describe(), "exit 0") << service->Stderr();

  // A stopped job is left alone.
  Outcome again = Run({"stop", "VMREMDIST", "--wait", "1"});
  EXPECT_EQ(again.code, 0);
  EXPECT_TRUE(Contains(again.out, "not running")) << again.out;
  EXPECT_EQ(JobRow()["STOPFLAG"], "0");
}

// A killed service leaves "Idle" and its pid in the row; list and show say
// that nothing runs behind it.
TEST_F(JobctlTest, ListAndShowFlagARowWhosePidIsNotAlive) {
  // A child that exits at once and is reaped yields a pid that no longer belongs to a live
  // process.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone);
  // The test's own pid serves as one that is certainly alive.
  const std::string alive = std::to_string(getpid());
  // status= and pid= given to add let the row fake a job left by a killed service.
  ASSERT_EQ(Run({"add", "DEADJOB", "status=Idle", "pid=" + dead}).code, 0);
  ASSERT_EQ(Run({"add", "LIVEJOB", "status=Idle", "pid=" + alive}).code, 0);

  const Outcome listed = Run({"list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_TRUE(Contains(listed.out, dead + " (not running)")) << listed.out;
  EXPECT_TRUE(Contains(listed.out, alive)) << listed.out;
  EXPECT_FALSE(Contains(listed.out, alive + " (not running)")) << listed.out;
  const Outcome shown = Run({"show", "DEADJOB"});
  EXPECT_TRUE(Contains(shown.out, dead + " (not running)")) << shown.out;
  // The "(not running)" mark is added only to output; the stored PID stays as it was.
  EXPECT_EQ(JobRow("DEADJOB")["PID"], dead) << "only shown, never written";
}

TEST_F(JobctlTest, StopWaitTimesOutWithItsOwnExitCode) {
  // A row that says Idle with no process behind it never answers.
  ASSERT_EQ(Run({"add", "VMREMDIST", "status=Idle", "pid=999999"}).code, 0);
  // Timed to show that --wait really waits its full second before giving up.
  const auto begin = std::chrono::steady_clock::now();
  Outcome waited = Run({"stop", "VMREMDIST", "--wait", "1"});
  // Exit 4 is kept for a timeout, distinct from usage errors (2) and a missing row (3).
  EXPECT_EQ(waited.code, 4) << waited.err;
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_TRUE(Contains(waited.err, "did not stop within 1 s")) << waited.err;
  // The raised flag is left in place for the service to see later, and the status is not touched.
  EXPECT_EQ(JobRow()["STOPFLAG"], "1");
  EXPECT_EQ(JobRow()["STATUS"], "Idle");

  Outcome missing = Run({"stop", "NOSUCHJOB", "--wait", "1"});
  EXPECT_EQ(missing.code, 3);
}

TEST_F(JobctlTest, SetWhileTheServiceWritesHeartbeatsLosesNeitherChange) {
  // A job whose runs last a minute writes its heartbeat every second.
  install_->InstallProgram(test::BuiltProgram("tests/velm_testjob"));
  ASSERT_EQ(Run({"add", "VMREMDIST", "--runsecs", "1"}).code, 0);
  auto service = StartService({{"VELM_TESTJOB_RUN_MS", "60000"}});
  ASSERT_TRUE(WaitForStatus(*service, {"Running"})) << service->Stderr();
  // LOADED=1 shows the job has written its row at least once, so heartbeats are under way.
  ASSERT_TRUE(WaitUntil([&] { return JobRow()["LOADED"] == "1"; }, 10s)) << service->Stderr();

  // Edits one after the other until the job has written three heartbeats
  // between them.
  std::string heartbeat = JobRow()["ACTIVETIME"];
  int beats_seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The 30 s deadline bounds the loop if heartbeats stop; the EXPECT after it then reports fewer
  // than three.
  for (int i = 1; beats_seen < 3 && std::chrono::steady_clock::now() < deadline; ++i) {
    const std::string value = "edit " + std::to_string(i);
    // Each set changes two fields; an ASSERT below stops at the first edit the heartbeat writer
    // overwrote.
    Outcome set = Run({"set", "VMREMDIST", "DESC=" + value, "PROGRESS=" + value});
    ASSERT_EQ(set.code, 0) << set.err;
    Row row = JobRow();
    ASSERT_EQ(row["DESC"], value);
    ASSERT_EQ(row["PROGRESS"], value);
    EXPECT_EQ(row["STATUS"], "Running");
    // ACTIVETIME is compared as text, so any step back means a set wrote its stale copy of the
    // heartbeat over a newer one.
    EXPECT_GE(row["ACTIVETIME"], heartbeat) << "an edit put an older heartbeat back";
    // Counts edits between which the job wrote a new heartbeat.
    if (row["ACTIVETIME"] != heartbeat) ++beats_seen;
    heartbeat = row["ACTIVETIME"];
  }
  EXPECT_EQ(beats_seen, 3);
  // The heartbeat goes on after the last edit and keeps it.
  const std::string last_desc = JobRow()["DESC"];
  // Waits for one more heartbeat after the last edit, then checks that it kept that edit's DESC.
  ASSERT_TRUE(WaitUntil([&] { return JobRow()["ACTIVETIME"] != heartbeat; }, 10s));
  EXPECT_EQ(JobRow()["DESC"], last_desc);

  // SIGTERM ends the test job so the fixture can remove its folder.
  service->Signal(SIGTERM);
  EXPECT_TRUE(service->WaitExit(15s)) << service->Stderr();
}

// Writes log entries directly into the day's log table of a job, so log output can be checked
// without running a job.
class JobctlLogTest : public JobctlTest {
 protected:
  // TIME is "10:00:0" plus the level, so level "2" gives 10:00:02 and entries sort by level within
  // the day; ROUTINE 4242 is looked for in the output.
  void Write(const std::string& date_mdy, const std::string& level, const std::string& message,
             const std::string& site = "") {
    CommLog_Table table;
    table.OpenCommLog(0, LogFolder("VMREMDIST"), DateToYmd(date_mdy));
    table.Append();
    table.sStr("DATE", date_mdy);
    table.sStr("TIME", "10:00:0" + level);
    table.sStr("ROUTINE", "4242");
    table.sStr("LEVEL", level);
    table.sStr("MSG", message);
    table.sStr("SITE", site);
    table.PostRec();
    table.CloseTable();
  }
  // Turns MM/DD/YYYY into YYMMDD: "12/14/2026" gives "261214".
  static std::string DateToYmd(const std::string& mdy) {
    return mdy.substr(8, 2) + mdy.substr(0, 2) + mdy.substr(3, 2);
  }
};

TEST_F(JobctlLogTest, LevelShowsOnlyThatLevel) {
  const std::string today = test::Day(0).mdy;
  // Entries are written in this order, and the unfiltered listing must keep it.
  Write(today, "0", "STARTED VMREMDIST");
  Write(today, "1", "A WARNING", "S1");
  Write(today, "2", "CONNECT FAILED", "S1");
  Write(today, "0", "IDLE AGAIN");

  struct Case {
    std::vector<std::string> level_args;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {{}, {"STARTED VMREMDIST", "A WARNING", "CONNECT FAILED", "IDLE AGAIN"}},
      {{"--level", "2"}, {"CONNECT FAILED"}},
      {{"--level", "1"}, {"A WARNING"}},
      {{"--level", "0"}, {"STARTED VMREMDIST", "IDLE AGAIN"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"log", "vmremdist"};
    args.insert(args.end(), c.level_args.begin(), c.level_args.end());
    // The argument count tells the unfiltered case (2) from the filtered ones (4).
    SCOPED_TRACE(args.size());
    Outcome shown = Run(args);
    ASSERT_EQ(shown.code, 0) << shown.err;
    const std::vector<std::string> lines = Lines(shown.out);
    ASSERT_EQ(lines.size(), c.messages.size()) << shown.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      // Each line begins with the entry's date and time.
      EXPECT_EQ(lines[i].rfind(today + " 10:00:0", 0), 0u) << lines[i];
      EXPECT_TRUE(Contains(lines[i], " 4242 ")) << lines[i];
      // The message ends the line, with nothing appended.
      EXPECT_EQ(lines[i].substr(lines[i].size() - c.messages[i].size()), c.messages[i]);
      // Every message starts in the same column.
      EXPECT_EQ(lines[i].find(c.messages[i]), lines[0].find(c.messages[0])) << shown.out;
    }
  }
  Outcome errors = Run({"log", "VMREMDIST", "--level", "2"});
  // Level 2 is printed as "error", followed by the entry's site.
  EXPECT_TRUE(Contains(errors.out, " error S1 ")) << errors.out;

  // A day with no log gives exit 3, and reading it must not create that day's file.
  Outcome other_day = Run({"log", "VMREMDIST", "--date", test::Day(-1).mdy});
  EXPECT_EQ(other_day.code, 3) << other_day.err;
  EXPECT_FALSE(test::Exists(LogFolder("VMREMDIST") + test::Day(-1).ymd6 + ".ADT"));
  // A bad date or a level outside 0..2 is a usage error, exit 2.
  EXPECT_EQ(Run({"log", "VMREMDIST", "--date", "13/45/2026"}).code, 2);
  EXPECT_EQ(Run({"log", "VMREMDIST", "--level", "3"}).code, 2);
}

TEST_F(JobctlLogTest, FollowShowsNewEntriesUntilInterrupted) {
  const std::string today = test::Day(0).mdy;
  Write(today, "0", "FIRST ENTRY");
  // Spawn rather than Run: --follow does not end on its own.
  auto follower = Spawn({"log", "VMREMDIST", "--follow"});
  ASSERT_TRUE(WaitUntil([&] { return Contains(follower->Stdout(), "FIRST ENTRY"); }, 10s))
      << follower->Stderr();

  Write(today, "2", "SECOND ENTRY");
  // The escape byte must be replaced with "?" in the output.
  Write(today, "0", "THIRD\x1b[2JENTRY");
  ASSERT_TRUE(WaitUntil([&] { return Lines(follower->Stdout()).size() == 3; }, 10s))
      << follower->Stdout();
  const std::vector<std::string> lines = Lines(follower->Stdout());
  EXPECT_TRUE(Contains(lines[1], "SECOND ENTRY"));
  // A control character in a stored message does not reach the terminal.
  EXPECT_TRUE(Contains(lines[2], "THIRD?[2JENTRY")) << lines[2];

  // SIGINT is the normal way to end --follow, with exit 0 and no further lines.
  follower->Signal(SIGINT);
  ASSERT_TRUE(follower->WaitExit(5s));
  EXPECT_EQ(follower->Describe(), "exit 0");
  EXPECT_EQ(Lines(follower->Stdout()).size(), 3u);
}

TEST_F(JobctlTest, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;  // expected on stdout for 0, stderr otherwise
  };
  // Help goes to stdout with exit 0; usage errors go to stderr with exit 2.
  const Case cases[] = {
      {{"--help"}, 0, "Exit status:"},
      {{"help", "stop"}, 0, "--wait [SECONDS]"},
      {{"stop", "--help"}, 0, "--wait [SECONDS]"},
      {{"help", "fields"}, 0, "RUNSECS           N 5"},
      {{}, 2, "No command given"},
      {{"frobnicate"}, 2, "Unknown command"},
      {{"list", "--wait"}, 2, "does not apply to list"},
      {{"show"}, 2, "needs a job code"},
      {{"log", "../x"}, 2, "job code cannot hold"},
      {{"help", "nothing"}, 2, "No help on"},
  };
  for (const Case& c : cases) {
    // The expected text names the failing case.
    SCOPED_TRACE(c.text);
    Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.code, c.code) << outcome.err;
    EXPECT_TRUE(Contains(c.code == 0 ? outcome.out : outcome.err, c.text))
        << outcome.out << outcome.err;
  }
}

}  // namespace
}  // namespace velm
