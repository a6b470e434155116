// What an administrator sees of the real service: the journal entry of a
// failed instruction with its site and instruction, systemd's status line
// after a delivery, and the idle poll's log entries with quietidle on or off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2esupport/E2EInstallation.h"
#include "support/ChildProcess.h"
#include "support/SystemLogCapture.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::E2EInstallation;
using test::InstructionText;

// An instruction for site S1 that copies `data` into <root>/OUT/`output`.
std::string CopyInstruction(const std::string& data, const std::string& output) {
  // The %ROOT% token in remotepath is expanded by the service when the file is delivered.
  return InstructionText({{"site", "S1"},
                          {"datafilename", data},
                          {"devtype", "O"},
                          {"remotepath", "%ROOT%\\OUT"},
                          {"remotefilename", output}});
}

size_t CountOf(const std::vector<std::string>& messages, const std::string& text) {
  size_t n = 0;
  // Only whole messages equal to the text are counted; a message that merely contains it is not.
  for (const std::string& m : messages) n += m == text;
  return n;
}

TEST(AdminViewE2E, FailedInstructionReachesTheJournalWithItsSiteAndName) {
  E2EInstallation e2e({.sitelist = "S1"});
  test::SystemLogCapture journal(e2e.install().base() + "journal.sock");
  test::SystemLogCapture notify(e2e.install().base() + "notify.sock");
  ASSERT_TRUE(journal.capturing() && notify.capturing());
  // The bad instruction points outside the site folder. It sits next to a good one, so one run has
  // both a failure and a delivery.
  e2e.sim().PutFile("S1", "bad.ini", CopyInstruction("../escape.dat", "bad.txt"));
  e2e.sim().PutFile("S1", "good.dat", "report");
  e2e.sim().PutFile("S1", "good.ini", CopyInstruction("good.dat", "good.txt"));
  e2e.StartService(
      {{"VELM_JOURNAL_SOCKET", journal.socket_path()}, {"NOTIFY_SOCKET", notify.socket_path()}});
  ASSERT_TRUE(e2e.WaitFor([&] {
    return !e2e.Acks("bad.ini").empty() && !e2e.Acks("good.ini").empty();
  })) << e2e.Diagnostics();
  // Either status line ends the wait, so the assertion after it decides which one must be present.
  ASSERT_TRUE(e2e.WaitFor([&] {
    return notify.Text().find("STATUS=Idle, last delivery ") != std::string::npos ||
           notify.Text().find("STATUS=Failing since ") != std::string::npos;
  })) << notify.Text();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

  const std::string text = journal.Text();
  // The journal entry carries the message and separate VELM_JOB, VELM_SITE and VELM_INSTRUCTION
  // fields, in that order.
  EXPECT_NE(
      text.find("MESSAGE=Site S1: Error:Unsafe datafilename in instruction: \"../escape.dat\" "
                "is not a plain file name\nVELM_JOB=VMREMDIST\nVELM_SITE=S1\n"
                "VELM_INSTRUCTION=bad.ini\n"),
      std::string::npos)
      << text;
  // The instruction that failed keeps the status failing; the error file keeps
  // its own upper-case text.
  EXPECT_NE(notify.Text().find("STATUS=Failing since "), std::string::npos) << notify.Text();
  EXPECT_NE(e2e.ErrorFile(2).find("^ERROR:UNSAFE DATAFILENAME IN INSTRUCTION"), std::string::npos)
      << e2e.ErrorFile(2);
}

TEST(AdminViewE2E, QuietIdleKeepsOnePollEntryAnHourButEveryDelivery) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quietidle=1" : "default");
    // Both settings are written explicitly, so the default does not decide which case runs.
    E2EInstallation e2e({.sitelist = "S1", .params = {quiet ? "quietidle=1" : "quietidle=0"}});
    test::SystemLogCapture notify(e2e.install().base() + "notify.sock");
    e2e.StartService({{"NOTIFY_SOCKET", notify.socket_path()}});
    // Four listings mean four polls have happened.
    ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Listings().size() >= 4; })) << e2e.Diagnostics();
    ASSERT_TRUE(e2e.WaitFor([&] {
      // With quietidle on, only one "DOWNLOAD COMPLETE" is expected, the one logged with the first
      // poll.
      return CountOf(e2e.LogMessages(), "DOWNLOAD COMPLETE") >= (quiet ? 1u : 4u);
    })) << e2e.Diagnostics();
    const size_t polls = CountOf(e2e.LogMessages(), "DOWNLOADING DISTRIBUTION FILES");
    if (quiet) {
      EXPECT_EQ(polls, 1u);
    } else {
      EXPECT_GE(polls, 4u);
    }
    EXPECT_NE(notify.Text().find("STATUS=Idle, no delivery yet"), std::string::npos);

    // A poll that brings an instruction is always logged.
    e2e.sim().PutFile("S1", "r1.dat", "report");
    e2e.sim().PutFile("S1", "r1.ini", CopyInstruction("r1.dat", "r1.txt"));
    ASSERT_TRUE(e2e.WaitFor([&] { return !e2e.Acks("r1.ini").empty(); })) << e2e.Diagnostics();
    ASSERT_TRUE(e2e.WaitFor([&] {
      return notify.Text().find("STATUS=Idle, last delivery ") != std::string::npos;
    })) << notify.Text();
    ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
    const std::vector<std::string> messages = e2e.LogMessages();
    if (quiet) {
      // With quietidle on, the second poll entry is the one for the poll that brought r1.ini.
      EXPECT_EQ(CountOf(messages, "DOWNLOADING DISTRIBUTION FILES"), 2u);
    }
    size_t processed = 0;
    // rfind(…, 0) == 0 matches messages that start with the text, since the processing entry can
    // carry more after the name.
    for (const std::string& m : messages) processed += m.rfind("PROCESSING FILE: R1.INI", 0) == 0;
    EXPECT_EQ(processed, 1u);
  }
}

// --check-config --online asks the real server for the first site's list and
// says in words what failed, with what to change.
TEST(AdminViewE2E, OnlineCheckReachesTheServerOrSaysWhatToChange) {
  struct Case {
    std::string name;
    std::string ca_file;  // empty: the simulator's own authority
    std::string exit;
    std::string expected;  // in standard output or standard error
  };
  // The second case trusts only the system's authorities and not the simulator's, so the TLS check
  // fails and the program exits with 78.
  const std::vector<Case> cases = {
      {"trusted", "", "exit 0", "answered the file list of site S1 (1 file(s) waiting)"},
      {"another authority", "/etc/ssl/certs/ca-certificates.crt", "exit 78",
       "SSL certificate problem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    E2EInstallation e2e({.sitelist = "S1,S2"});
    e2e.sim().PutFile("S1", "r1.ini",
                      InstructionText({{"site", "S1"}, {"datafilename", "r1.dat"}}));
    if (!c.ca_file.empty()) {
      e2e.install().WriteAdsIni("RootPath=" + e2e.root() + "\nCACertFile=" + c.ca_file + "\n");
    }
    test::ChildOptions o;
    o.program = e2e.install().program_file();
    o.args = {"--check-config", "--online"};
    o.cwd = e2e.install().base();
    test::ChildProcess check(o);
    ASSERT_TRUE(check.WaitExit(60s));
    EXPECT_EQ(check.Describe(), c.exit) << check.Stderr();
    const std::string said = check.Stdout() + check.Stderr();
    EXPECT_NE(said.find(c.expected), std::string::npos) << said;
    if (c.exit != "exit 0") {
      EXPECT_NE(said.find("Hint: "), std::string::npos) << said;
    }
    // Site S2 is never asked for its list, and the check leaves r1.ini in the S1 folder.
    EXPECT_EQ(e2e.Listings("S2").size(), 0u) << "only the first site is asked";
    EXPECT_TRUE(test::Exists(e2e.sim().SiteFolder("S1") + "r1.ini")) << "nothing is taken";
  }
}

}  // namespace
}  // namespace velm
