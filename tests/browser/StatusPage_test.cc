// The status page in Debian's chromium, driven by playwright-core (installed
// by this test into the build folder from the committed lock file), against
// jobctl serve beside the real service: the day's counts and the failed
// instruction's error, a later delivery shown without a reload, the log
// filter, the tables without script. The screenshot is left in
// <build>/test-artifacts/status-page.png.
#include <gtest/gtest.h>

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

TEST(StatusPageInBrowser, ShowsTheDayAndFollowsItWithoutReload) {
  ASSERT_TRUE(test::Exists("/usr/bin/chromium")) << "scripts/setup-deps installs chromium";
  ASSERT_NO_FATAL_FAILURE(InstallPlaywright());

  test::E2EInstallation e2e({.sitelist = "S1, S2"});
  test::PutSampleDay(e2e);
  e2e.StartService();
  ASSERT_TRUE(test::SampleDaySettled(e2e)) << e2e.Diagnostics();
  test::StatusServer server(e2e);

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

  test::ChildOptions script;
  script.program = "/usr/bin/node";
  script.args = {kNodeDir + "status_page.mjs", server.url(),   screenshot, staged,
                 e2e.sim().SiteFolder("S1"),   profiles.path()};
  test::ChildProcess node(script);
  ASSERT_TRUE(node.WaitExit(240s)) << "the browser script did not end";
  EXPECT_EQ(node.Describe(), "exit 0") << node.Stdout() << node.Stderr() << e2e.Diagnostics();
  EXPECT_TRUE(test::Exists(screenshot));
  const auto acks = e2e.Acks("a3.ini");
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.front().at("errstr"), "");
}

}  // namespace
}  // namespace velm
