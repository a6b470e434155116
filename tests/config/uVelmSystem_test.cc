/*
 * Tests the system object that start-up creates: its fields from version.ini, system.ini and the
 * local settings file, and how LocalSettingsIniFilename and SaveSettings behave. Each test starts
 * a TempInstallation through StartupTest and reads VelmSystem() after a successful Start.
 */
#include "config/uVelmSystem.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/StartupFixture.h"
#include "util/IniFile.h"
#include "util/VelmError.h"

namespace velm::test {
namespace {

TEST_F(StartupTest, VersionFileGivesVersionBuildAndSerial) {
  // An empty Version gives "6.00", a missing Build gives "", and section and key names match in
  // any case.
  struct Case {
    std::string version_ini;
    std::string version, build;
  } cases[] = {
      {"[velmoria]\nVersion=7.1\nSerialNo=TST12345\n", "7.1", ""},
      {"[velmoria]\nVersion=\nBuild=9\nSerialNo=TST12345\n", "6.00", "9"},
      {"[VELMORIA]\nversion=8.0\nbuild=3\nserialno=TST12345\n", "8.0", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version_ini);
    TempInstallation installation;
    installation.WriteVersionIni(c.version_ini);
    const StartupResult result = Start(installation);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(VelmSystem()->Version, c.version);
    EXPECT_EQ(VelmSystem()->Build, c.build);
    EXPECT_EQ(VelmSystem()->SerialNo, "TST12345");
    // ComputerName comes from the machine, so only its presence is checked.
    EXPECT_FALSE(VelmSystem()->ComputerName.empty());
    FinalizeGlobals();
  }
}

TEST_F(StartupTest, LocalSettingsGiveTheHostAddress) {
  // HostURL gains a slash when it lacks one, and ComponentsRegistered takes a number such as 5 as
  // set but text such as "yes" as not set.
  struct Case {
    std::string settings;  // "-": no file
    std::string host_url;
    std::string last_user;
    bool registered;
  } cases[] = {
      {"-", "", "", false},
      {"[settings]\nHostURL=https://central.example/velm\n", "https://central.example/velm/", "",
       false},
      {"[settings]\nHostURL=https://central.example/\nLastUserCode=JD\nComponentsRegistered=5\n",
       "https://central.example/", "JD", true},
      {"[settings]\nHostURL=\nComponentsRegistered=yes\n", "", "", false},
      {"\x01\x02[settings\nHostURL\n", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    TempInstallation installation;
    if (c.settings != "-") installation.WriteLocalSettings(c.settings);
    const StartupResult result = Start(installation);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(Globals().HostURL, c.host_url);
    EXPECT_EQ(VelmSystem()->HostURL, c.host_url);
    EXPECT_EQ(VelmSystem()->LastUserCode, c.last_user);
    EXPECT_EQ(VelmSystem()->ComponentsRegistered, c.registered);
    FinalizeGlobals();
  }
}

TEST_F(StartupTest, SaveSettingsReplacesTheFileWhole) {
  TempInstallation installation;
  installation.WriteLocalSettings("[settings]\nLastUserCode=OLD\n[other]\nKeep=me\n");
  ASSERT_TRUE(Start(installation).ok);
  // The settings file's name depends on the serial number, as the next test shows.
  TVelmoriaSystem& system = *VelmSystem();
  EXPECT_EQ(system.LocalSettingsIniFilename(), installation.local_settings_file());

  system.LastUserCode = "NEW";
  // A 300-character host address is saved as its first 255 characters, with no slash added.
  system.SetHostURL(std::string(300, 'u'));
  system.ComponentsRegistered = true;
  system.SaveSettings();

  const TIniFile saved(installation.local_settings_file());
  EXPECT_EQ(saved.ReadString("settings", "LastUserCode", ""), "NEW");
  EXPECT_EQ(saved.ReadString("settings", "HostURL", ""), std::string(255, 'u'));
  EXPECT_EQ(saved.ReadString("settings", "ComponentsRegistered", ""), "1");
  // The [other] section survives, so saving carries over sections it does not write.
  EXPECT_EQ(saved.ReadString("other", "Keep", ""), "me");
  // Nothing but the settings file is left in its folder (no temporary copy).
  int entries = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(installation.user_data())) {
    ++entries;
  }
  // The single entry is the settings file itself.
  EXPECT_EQ(entries, 1);
}

TEST_F(StartupTest, LocalSettingsNeedASerialNumber) {
  TempInstallation installation;
  ASSERT_TRUE(Start(installation).ok);
  TVelmoriaSystem& system = *VelmSystem();
  // Without a serial number neither the file name nor a save can be made, and both throw
  // EVelmError.
  system.SerialNo.clear();
  EXPECT_THROW(system.LocalSettingsIniFilename(), EVelmError);
  EXPECT_THROW(system.SaveSettings(), EVelmError);
}

TEST_F(StartupTest, SystemIniFieldsOfTheSystemObject) {
  InstallationOptions options;
  options.source = "";
  TempInstallation installation(options);
  installation.WriteSystemIni("[system]\nSource=2remote\nNewRepts=0\nsitecode=S9\nSiteDup=S9B\n");
  ASSERT_TRUE(Start(installation).ok);
  const TVelmoriaSystem& system = *VelmSystem();
  EXPECT_EQ(system.Source, "2remote");
  // NewRepts=0 reads as false.
  EXPECT_FALSE(system.NewRepts);
  EXPECT_EQ(system.sitecode, "S9");
  EXPECT_EQ(system.SiteDup, "S9B");
  // The globals keep only the first character of Source, while the system object keeps the whole
  // value, and SiteDup reaches both.
  EXPECT_EQ(Globals().Source, "2");
  EXPECT_EQ(Globals().SiteDup, "S9B");
}

}  // namespace
}  // namespace velm::test
