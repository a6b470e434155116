#include "config/CheckConfig.h"

#include <gtest/gtest.h>

#include <sstream>

#include "config/StartupFixture.h"

namespace velm::test {
namespace {

struct CheckRun {
  int code;
  std::string out, err;
};

CheckRun RunCheck(const TempInstallation& installation, const std::vector<std::string>& params) {
  std::ostringstream out, err;
  testing::internal::CaptureStderr();
  const int code = RunCheckConfig(installation.program_file(), params, out, err);
  const std::string process_stderr = testing::internal::GetCapturedStderr();
  return {code, out.str(), err.str() + process_stderr};
}

TEST(CheckConfig, PrintsTheResolvedSettingsWithSecretsMasked) {
  // Defaults for the Windows account, stored values for the rest, a warning
  // about the keys file: every kind of secret passes through the listing.
  InstallationOptions options;
  options.host_url = "https://central.example/velm";
  TempInstallation installation(options);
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
  EXPECT_TRUE(HasNoSecret(run.out + run.err));
  EXPECT_EQ(Globals().RootFolder, "") << "the check ends like a process does";
}

TEST(CheckConfig, UnusableInstallationGivesTheStartUpMessage) {
  TempInstallation installation;
  const CheckRun run = RunCheck(installation, {"--check-config", "/RootPath="});
  EXPECT_NE(run.code, 0);
  EXPECT_EQ(run.err, "uGlobal.Initialization: No RootPath specified in the ADS.INI file\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace velm::test
