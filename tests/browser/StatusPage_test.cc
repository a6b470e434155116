// The status page in Debian's chromium, driven by playwright-core (installed
// by this test into the build folder from the committed lock file), against
// jobctl serve beside the real service: the day's counts and a failed
// instruction's error, text from the server kept from turning the page
// around, a later delivery shown without a reload, a selection that outlives
// the refresh, refreshes that never overlap, the verdict line in each state,
// the log filter, the tables without script, and the sign-in form of a
// server that asks for its token. The screenshot is left in
// <build>/test-artifacts/status-page.png.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "e2esupport/E2EInstallation.h"
#include "e2esupport/StatusServer.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kSourceDir = std::string(VELM_SOURCE_DIR) + "/tests/browser/";
const std::string kNodeDir = std::string(VELM_BINARY_DIR) + "/browser-node/";

// playwright-core as the lock file pins it, installed once per build folder
// (again when the lock file changes); the script is copied beside it so
// that its import finds the package.
void InstallPlaywright() {
  fs::create_directories(kNodeDir);
  const std::string lock = test::ReadFile(kSourceDir + "package-lock.json");
  const bool current = test::Exists(kNodeDir + "node_modules/playwright-core/package.json") &&
                       test::Exists(kNodeDir + "installed-lock.json") &&
                       test::ReadFile(kNodeDir + "installed-lock.json") == lock;
  for (const char* file : {"package.json", "package-lock.json", "status_page.mjs"})
    fs::copy_file(kSourceDir + file, kNodeDir + file, fs::copy_options::overwrite_existing);
  if (current) return;
  test::ChildOptions install;
  install.program = "/usr/bin/npm";
  install.args = {"ci", "--ignore-scripts", "--no-audit", "--no-fund"};
  install.cwd = kNodeDir;
  test::ChildProcess npm(install);
  ASSERT_TRUE(npm.WaitExit(300s)) << "npm ci did not end";
  ASSERT_EQ(npm.Describe(), "exit 0") << npm.Stdout() << npm.Stderr();
  test::WriteFile(kNodeDir + "installed-lock.json", lock);
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(StatusPageInBrowser, ShowsTheDayFollowsItAndSaysWhatIsWrong) {
  ASSERT_TRUE(test::Exists("/usr/bin/chromium")) << "scripts/setup-deps installs chromium";
  ASSERT_NO_FATAL_FAILURE(InstallPlaywright());

  test::E2EInstallation e2e({.sitelist = "S1, S2"});
  test::PutSampleDay(e2e);
  // A failed instruction whose name turns text around (U+202E): the failure
  // cell's date must still read left to right.
  const std::string turned =
      "b2\xE2\x80\xAE"
      "fdp";
  e2e.sim().PutFile("S2", turned + ".ini",
                    test::InstructionText({{"site", "S2"},
                                           {"datafilename", "b2.dat"},
                                           {"devtype", "O"},
                                           {"remotepath", "%ROOT%\\OUT"},
                                           {"remotefilename", "../b2.txt"}}));
  e2e.sim().PutFile("S2", "b2.dat", "report b2\r\n");
  e2e.StartService();
  ASSERT_TRUE(test::SampleDaySettled(e2e)) << e2e.Diagnostics();
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Acks(turned + ".ini").size() >= 2; }))
      << e2e.Diagnostics();
  test::StatusServer server(e2e);
  test::TempDir token_dir;
  test::WriteFile(token_dir / "token", "browser-s3cret\n");
  chmod((token_dir / "token").c_str(), 0600);
  test::StatusServer guarded(e2e, {"--token", token_dir / "token"});

  // The next instruction waits beside the simulator's folders until the
  // script moves it in (same file system, so each file arrives whole).
  const std::string staged = e2e.sim().dir() + ".staged/";
  for (const auto& [file, content] : test::InterfaceInstruction("S1", "a3"))
    test::WriteFile(staged + file, content);
  test::TempDir profiles;
  const std::string artifacts = std::string(VELM_BINARY_DIR) + "/test-artifacts/";
  fs::create_directories(artifacts);
  const std::string screenshot = artifacts + "status-page.png";
  fs::remove(screenshot);

  const std::string config = profiles / "config.json";
  test::WriteFile(config, "{\"url\":" + Quoted(server.url()) +
                              ",\"guardedUrl\":" + Quoted(guarded.url()) +
                              ",\"token\":\"browser-s3cret\",\"screenshot\":" + Quoted(screenshot) +
                              ",\"stagedDir\":" + Quoted(staged) +
                              ",\"siteDir\":" + Quoted(e2e.sim().SiteFolder("S1")) +
                              ",\"profileDir\":" + Quoted(profiles.path()) +
                              ",\"faultsFile\":" + Quoted(e2e.sim().dir() + ".faults") +
                              ",\"servicePid\":" + std::to_string(e2e.service().pid()) +
                              ",\"jobctl\":" + Quoted(test::BuiltProgram("tools/jobctl")) +
                              ",\"bin\":" + Quoted(e2e.install().bin()) + "}");
  test::ChildOptions script;
  script.program = "/usr/bin/node";
  script.args = {kNodeDir + "status_page.mjs", config};
  test::ChildProcess node(script);
  ASSERT_TRUE(node.WaitExit(300s)) << "the browser script did not end";
  EXPECT_EQ(node.Describe(), "exit 0") << node.Stdout() << node.Stderr() << e2e.Diagnostics();
  EXPECT_TRUE(test::Exists(screenshot));
  const auto acks = e2e.Acks("a3.ini");
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.front().at("errstr"), "");
}

}  // namespace
}  // namespace velm
