// SIGHUP to the real service against the simulated central server: a new
// server address and a longer site list apply from the next run; a site list
// emptied by mistake is refused and the job goes on as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/E2EInstallation.h"
#include "support/SystemLogCapture.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using test::E2EInstallation;
using test::InstructionText;

// Puts a data file and its instruction at a site on the simulator. The instruction sends the data
// into %ROOT%\OUT as name.RTF, so a processed one appears as root()/OUT/name.RTF, which the test
// checks for r2.
void PutInterfaceInstruction(E2EInstallation& e2e, const std::string& site,
                             const std::string& name) {
  e2e.sim().PutFile(site, name + ".dat", "report " + name + "\r\n");
  e2e.sim().PutFile(site, name + ".ini",
                    InstructionText({{"datafilename", name + ".dat"},
                                     {"site", site},
                                     {"devtype", "O"},
                                     {"devcode", "IF1"},
                                     {"remotepath", "%ROOT%\\OUT"},
                                     {"remotefilename", name + ".RTF"}}));
}

// jobctl on the installation, as the operator changes the row.
std::string RunJobctl(E2EInstallation& e2e, const std::vector<std::string>& args) {
  test::ChildOptions o;
  o.program = test::BuiltProgram("tools/jobctl");
  o.args = {"--bin", e2e.install().bin()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = e2e.install().base();
  test::ChildProcess jobctl(o);
  // Gives up after 30 seconds with a string that never equals "exit 0 ", so the caller's ASSERT_EQ
  // fails instead of hanging.
  if (!jobctl.WaitExit(std::chrono::seconds(30))) return "still running";
  // Exit description, a space, then stderr: a clean run with nothing on stderr reads "exit 0 ",
  // trailing space included, which is what the callers compare with.
  return jobctl.Describe() + " " + jobctl.Stderr();
}

TEST(Reload, NewServerAddressAndSiteListApplyAndAnEmptySiteListIsRefused) {
  E2EInstallation e2e({.sitelist = "S1"});
  test::SystemLogCapture journal(e2e.install().base() + "journal.sock");
  ASSERT_TRUE(journal.capturing());
  auto journal_has = [&](const std::string& text) {
    return E2EInstallation::WaitFor([&] { return journal.Text().find(text) != std::string::npos; },
                                    std::chrono::seconds(10));
  };
  // Started against an address where nothing answers.
  const std::string right = e2e.sim().HostURL();
  // Nothing answers on port 9 of loopback, so the first runs fail to connect; the journal line
  // awaited below proves this address was really in use before it is changed.
  e2e.install().WriteLocalSettings("[settings]\nHostURL=https://127.0.0.1:9/\n");
  PutInterfaceInstruction(e2e, "S1", "r1");
  PutInterfaceInstruction(e2e, "S2", "r2");
  e2e.StartService({{"VELM_JOURNAL_SOCKET", journal.socket_path()}});
  ASSERT_TRUE(journal_has("Couldn't connect to server")) << e2e.Diagnostics();

  // Both changes are made before one SIGHUP, so a single reload must report both, HostURL first
  // and sitelist second.
  e2e.install().WriteLocalSettings("[settings]\nHostURL=" + right + "\n");
  ASSERT_EQ(RunJobctl(e2e, {"set", "VMREMDIST", "--param", "sitelist=S1,S2"}), "exit 0 ");
  e2e.service().Signal(SIGHUP);
  ASSERT_TRUE(journal_has("MESSAGE=Reloaded: HostURL https://127.0.0.1:9/ -> " + right +
                          "; sitelist S1 -> S1,S2\n"))
      << journal.Text();
  // r2 sits at S2, which only the reloaded list covers, so its acknowledgement shows the new list
  // and the new address both took effect; r1 acknowledged once shows S1's work was not repeated.
  ASSERT_TRUE(E2EInstallation::WaitFor([&] { return e2e.Acks("r2.ini").size() == 1; }))
      << e2e.Diagnostics();
  EXPECT_EQ(e2e.Acks("r1.ini").size(), 1u);
  EXPECT_TRUE(test::Exists(e2e.root() + "OUT/r2.RTF"));

  // jobctl takes the empty list and exits 0; it is the service that refuses it on the next SIGHUP.
  ASSERT_EQ(RunJobctl(e2e, {"set", "VMREMDIST", "--param", "sitelist="}), "exit 0 ");
  e2e.service().Signal(SIGHUP);
  ASSERT_TRUE(
      journal_has("MESSAGE=Reload refused, the settings in use stay: Missing SiteList parameter"))
      << journal.Text();
  // A new instruction at S2 still acknowledged after the refusal shows the settings in use before
  // it (S1,S2 and the working address) stay in force.
  PutInterfaceInstruction(e2e, "S2", "r3");
  ASSERT_TRUE(E2EInstallation::WaitFor([&] { return e2e.Acks("r3.ini").size() == 1; }))
      << e2e.Diagnostics();
  EXPECT_EQ(e2e.StopService(), "exit 0");
}

}  // namespace
}  // namespace velm
