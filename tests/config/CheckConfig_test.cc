/*
 * Tests of the configuration check, run in-process: each test builds a temporary installation, may
 * spoil one setting, and calls RunCheckConfig through RunCheck, which gathers the check's output
 * stream, its error stream and anything written straight to the process's standard error.
 * Assertions then cover the exit code (0 when usable, 78 when not), fragments of the printed
 * listing, the absence of secrets, and that a check creates no folders or settings files.
 */
#include "config/CheckConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/StartupFixture.h"
#include "support/TestSupport.h"

namespace velm::test {
namespace {

// The result of one check: the exit code, the listing from the output stream, and every error text
// from both the error stream and the process's standard error.
struct CheckRun {
  int code;
  std::string out, err;
};

CheckRun RunCheck(const TempInstallation& installation, const std::vector<std::string>& params) {
  std::ostringstream out, err;
  // Capture starts before the call so that messages written directly to the process's standard
  // error are caught too; it has to be ended by the GetCapturedStderr call below.
  testing::internal::CaptureStderr();
  const int code = RunCheckConfig(installation.program_file(), params, {}, out, err);
  const std::string process_stderr = testing::internal::GetCapturedStderr();
  // The check's error stream comes first, then the captured process text, so the order of messages
  // across the two is not kept.
  return {code, out.str(), err.str() + process_stderr};
}

TEST(CheckConfig, PrintsTheResolvedSettingsWithSecretsMasked) {
  // Defaults for the Windows account, stored values for the rest, a warning
  // about the keys file: every kind of secret passes through the listing.
  InstallationOptions options;
  options.host_url = "https://central.example/velm";
  TempInstallation installation(options);
  // Mode 0644 leaves the keys file readable by group and others, which produces the "can be read
  // by group or others" warning the listing must show.
  installation.WriteKeysFile(TestKeys::KeysFileText(), 0644);
  const CheckRun run = RunCheck(installation, {"--check-config"});

  ASSERT_EQ(run.code, 0) << run.err;
  for (const std::string& expected :
       {installation.root(), installation.bin() + "ads.ini", installation.keys_file(),
        std::string(TempInstallation::kSerialNo), std::string(TempInstallation::kVersion),
        std::string("https://central.example/velm/"), std::string("velmoriashared.add"),
        std::string(TestKeys::kStoredVelmoriaUserID), std::string("(set)"),
        std::string("can be read by group or others")}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
  // Both streams are searched, so masking has to hold in warnings as well as in the listing.
  EXPECT_TRUE(HasNoSecret(run.out + run.err));
  EXPECT_EQ(Globals().RootFolder, "") << "the check ends like a process does";
}

TEST(CheckConfig, UnusableInstallationGivesTheStartUpMessage) {
  TempInstallation installation;
  // An empty "/RootPath=" parameter leaves no root, so the check stops with only the start-up
  // message and writes no listing.
  const CheckRun run = RunCheck(installation, {"--check-config", "/RootPath="});
  EXPECT_EQ(run.code, 78);
  EXPECT_EQ(run.err, "uGlobal.Initialization: No RootPath specified in the ADS.INI file\n");
  EXPECT_EQ(run.out, "");
}

// Each case spoils one setting of an otherwise usable installation; the
// check must say which, and exit with EX_CONFIG.
TEST(CheckConfig, EveryUnusableSettingIsNamedAndFailsTheCheck) {
  struct Case {
    std::string name;
    std::string host_url;
    std::function<void(TempInstallation&)> spoil;
    std::string expected;  // in standard error; empty: usable
  };
  // The "usable" case is a control: since it passes, each other case fails only because of its own
  // spoil.
  const std::vector<Case> cases = {
      {"usable", "https://central.example/", [](TempInstallation&) {}, ""},
      {"empty HostURL", "", [](TempInstallation&) {}, "HostURL is empty"},
      {"HostURL without scheme", "central.example/velm", [](TempInstallation&) {},
       "does not begin with https://"},
      {"HostURL without host", "https:///velm", [](TempInstallation&) {}, "names no host"},
      {"CACertFile missing", "https://central.example/",
       [](TempInstallation& i) {
         i.WriteAdsIni("RootPath=" + i.root() + "\nCACertFile=" + i.base() + "nowhere.pem\n");
       },
       "nowhere.pem cannot be read: No such file or directory"},
      {"CACertFile not PEM", "https://central.example/",
       [](TempInstallation& i) {
         WriteFile(i.base() + "ca.pem", "not a certificate");
         i.WriteAdsIni("CACertFile=" + i.base() + "ca.pem\n");
       },
       "holds no PEM certificate"},
      {"ads.ini of random bytes", "https://central.example/",
       [](TempInstallation& i) {
         std::string bytes;
         // A deterministic byte pattern: n=0 gives 13, n=1 gives 110, n=3 gives 304 % 256 = 48.
         // Because 97 is odd, all 256 byte values appear across the 600 bytes.
         for (int n = 0; n < 600; ++n) bytes += static_cast<char>((n * 97 + 13) % 256);
         WriteFile(i.bin() + "ads.ini", bytes);
       },
       "has no [velmoria] section"},
      {"logs folder is a file", "https://central.example/",
       [](TempInstallation& i) { WriteFile(i.root() + "system/logs", "x"); },
       "system/logs/ is not a folder"},
      {"interface folder in the service's own folders", "https://central.example/",
       [](TempInstallation& i) {
         i.WriteAdsIni("RootPath=" + i.root() + "\n[interfaces]\n" + i.root() + "system/out\n");
       },
       "system/out/ lies in the service's own folders"},
      {"relative interface folder", "https://central.example/",
       [](TempInstallation& i) { i.WriteAdsIni("RootPath=" + i.root() + "\n[interfaces]\nlab\n"); },
       "ads.ini [interfaces] lab/ is not an absolute folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationOptions options;
    options.host_url = c.host_url;
    TempInstallation installation(options);
    c.spoil(installation);
    // No parameters are passed, so only the spoiled setting decides the outcome.
    const CheckRun run = RunCheck(installation, {});
    if (c.expected.empty()) {
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_NE(run.out.find("(usable)"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.code, 78) << run.out;
      EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
      EXPECT_NE(run.out.find("(NOT usable)"), std::string::npos) << run.out;
    }
  }
}

// The folders an instruction may have written to, and those it never may.
TEST(CheckConfig, ListsTheInterfaceFoldersItWillAccept) {
  InstallationOptions options;
  options.host_url = "https://central.example/";
  TempInstallation installation(options);
  // Writing a file inside lab makes the lab folder exist before it is listed under [interfaces].
  WriteFile(installation.base() + "lab/.keep", "");
  // The [shares] line maps the share \\SRV\reports (written with doubled backslashes in C++) to
  // the local mnt folder, and the listing shows it as "\\SRV\reports -> .../mnt".
  installation.WriteAdsIni("RootPath=" + installation.root() + "\n[interfaces]\n" +
                           installation.base() +
                           "lab\n[shares]\n\\\\SRV\\reports=" + installation.base() + "mnt\n");
  const CheckRun run = RunCheck(installation, {});
  ASSERT_EQ(run.code, 0) << run.err;
  const size_t heading = run.out.find("Interface folders:");
  ASSERT_NE(heading, std::string::npos) << run.out;
  const std::string listing = run.out.substr(heading);
  // Labels are padded to one column: "below the root" is 14 characters plus 9 spaces,
  // "[interfaces]" is 12 plus 11, and "never" is 5 plus 18, so each folder begins at column 24.
  for (const std::string& expected :
       {"below the root" + std::string(9, ' ') + installation.root(),
        "[interfaces]" + std::string(11, ' ') + installation.base() + "lab/",
        "\\\\SRV\\reports -> " + installation.base() + "mnt",
        "never" + std::string(18, ' ') + installation.root() + "system/",
        "never" + std::string(18, ' ') + installation.bin(),
        "never" + std::string(18, ' ') + installation.user_data()}) {
    EXPECT_NE(listing.find(expected), std::string::npos) << expected << "\n" << listing;
  }
}

// A check changes nothing: no layout folder, no settings folder, no saved
// "/HostURL=".
TEST(CheckConfig, ChangesNothingOnDisk) {
  TempInstallation installation;  // no local settings file yet
  // The switch parameter shows in the listing yet must not be saved or create the settings folder.
  const CheckRun run = RunCheck(installation, {"/HostURL=https://switch.example/"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("https://switch.example/"), std::string::npos) << run.out;
  EXPECT_FALSE(Exists(installation.user_data())) << "settings folder created";
  EXPECT_FALSE(Exists(installation.local_settings_file())) << "HostURL switch saved";
  // None of the layout folders below the root may be created by a check.
  for (const char* folder : {"system/users", "system/sites", "system/voice", "public"}) {
    EXPECT_FALSE(Exists(installation.root() + folder)) << folder << " created";
  }
}

}  // namespace
}  // namespace velm::test
