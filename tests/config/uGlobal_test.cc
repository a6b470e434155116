/*
 * Tests InitializeGlobals through StartupTest::Start on temporary installations. It covers how the
 * program and root folders and the folder layout are derived, and how command-line switches,
 * ads.ini, system.ini, the local settings and the scrambled credentials file fill the globals. It
 * also covers which conditions end start-up with a message, the maintenance flags, the
 * default-printer check through a spooler that gives set answers, and what FinalizeGlobals erases
 * and clears. Looping tests call FinalizeGlobals after each case, because the fixture's TearDown
 * ends only the last one.
 */
#include "config/uGlobal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "config/StartupFixture.h"
#include "config/uVelmSystem.h"
#include "platform/Spooler.h"
#include "util/Environment.h"
#include "util/FileOps.h"
#include "util/IniFile.h"
#include "util/uLogFile.h"
#include "util/zDate.h"

namespace velm::test {
namespace {

// Expected message when /RootPath is given with nothing but blanks after the equals sign.
constexpr char kNoRootPath[] = "uGlobal.Initialization: No RootPath specified in the ADS.INI file";

// A byte string literal, embedded NULs included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the literal's closing NUL, so N - 1 drops it, and the length-taking constructor keeps
  // NULs inside the text, where the const char* constructor would stop at the first one.
  // Bytes("a\0b") has an N of 4 and yields 3 characters.
  return std::string(text, N - 1);
}

bool IsFolder(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, and a missing path gives false rather than an error.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_F(StartupTest, DerivesProgramAndRootFoldersAndCreatesTheLayout) {
  struct Case {
    std::string bin_folder;
    std::string bin_rel;   // BinFolder below the installation root
    std::string root_rel;  // RootFolder below the installation root
    std::string source;    // "2" when system.ini is found below that root
  } cases[] = {
      {"bin", "bin/", "", "2"},      // program in <root>/bin/: the root is above it
      {"Bin", "Bin/", "", "2"},      // found ignoring case; case kept
      {"", "", "", "2"},             // program in the root itself
      {"app", "app/", "app/", "3"},  // no bin folder: root = program folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bin folder '" + c.bin_folder + "'");
    InstallationOptions options;
    options.bin_folder = c.bin_folder;
    TempInstallation installation(options);
    const StartupResult result = Start(installation);
    ASSERT_TRUE(result.ok) << result.message;

    const GlobalSettings& g = Globals();
    // root_rel is empty for every case that has a bin folder, so there the root is the
    // installation root.
    const std::string root = installation.root() + c.root_rel;
    EXPECT_EQ(g.BinFolder, installation.root() + c.bin_rel);
    EXPECT_EQ(g.RootFolder, root);
    // The program's name is expected in capitals.
    EXPECT_EQ(g.ExeName, "VMREMDIST");
    EXPECT_EQ(g.ProcessIdText, std::to_string(getpid()));
    // The program file is written while the test runs, so its date is today.
    EXPECT_EQ(g.ExeDate, TodayStr());
    EXPECT_EQ(g.AdsIniPath, g.BinFolder + "ads.ini");
    EXPECT_EQ(g.SharedFolder, root + "system/shared/");
    EXPECT_EQ(g.WebFolder, root + "system/web/");
    EXPECT_EQ(g.ErrorsFolder, root + "system/logs/errors/");
    EXPECT_EQ(g.TempFilesFolder, installation.temp_files());
    EXPECT_EQ(g.UserDataFolder, installation.user_data());
    // Start creates each of these folders, so all of them must exist afterwards.
    for (const std::string& folder :
         {g.SharedFolder, g.UsersFolder, g.SitesFolder, g.WebFilesFolder, g.VoiceFolder,
          g.PublicFolder, g.FaxFilesFolder, g.UserDataFolder}) {
      EXPECT_TRUE(IsFolder(folder)) << folder;
    }
    EXPECT_EQ(g.FaxFilesFolder, root + "system/web/FaxFiles/");
    // LogsFolder is derived but not created, unlike the folders checked above.
    EXPECT_FALSE(IsFolder(g.LogsFolder)) << "the log folders are made when first used";
    // Start also points the logging module's error folder and trace file into the installation.
    EXPECT_EQ(ErrorLogFolder(), g.ErrorsFolder);
    EXPECT_EQ(TraceFileName(), g.BinFolder + "debug.log");
    EXPECT_EQ(g.ServerType, 0);
    EXPECT_EQ(g.Source, c.source);
    // The system object exists once start-up has passed its checks.
    ASSERT_NE(VelmSystem(), nullptr);
    FinalizeGlobals();
  }
}

TEST_F(StartupTest, CommandLineSwitches) {
  // elsewhere is a folder outside the installation that the root switch moves to.
  TempDir elsewhere;
  const std::string long_value(120, 'h');
  // The root path is cleaned: backslashes become slashes, trailing blanks are trimmed and a slash
  // is added, so "Win\Data  " becomes "Win/Data/". Switch names match in any case, and "-x" is
  // ignored. /Source keeps only its first character, and an empty /Source gives "3". /HostURL is
  // cut to 99 characters before the slash is added, so 120 'h' become 99 'h' and a slash.
  struct Case {
    std::vector<std::string> params;
    std::string root;    // expected RootFolder; "*" = the installation root
    std::string source;  // "3" where the root moved away from system.ini
    std::string host_url;
    std::string message;  // non-empty: start-up must end with it
  } cases[] = {
      {{}, "*", "2", "", ""},
      {{"/rootpath=" + elsewhere.path() + "Data"}, elsewhere.path() + "Data/", "3", "", ""},
      {{"/RootPath=" + elsewhere.path() + "Win\\Data  "},
       elsewhere.path() + "Win/Data/",
       "3",
       "",
       ""},
      {{"/RootPath="}, "", "", "", kNoRootPath},
      {{"/RootPath=   "}, "", "", "", kNoRootPath},
      {{"/Source=2x"}, "*", "2", "", ""},
      {{"/Source="}, "*", "3", "", ""},
      {{"-x", "/SOURCE=1"}, "*", "1", "", ""},
      {{"/HostURL=https://central.example/velm"}, "*", "2", "https://central.example/velm/", ""},
      {{"/HostURL=" + long_value}, "*", "2", long_value.substr(0, 99) + "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.empty() ? "(no parameters)" : c.params.back());
    TempInstallation installation;
    const StartupResult result = Start(installation, c.params);
    // A case that must fail finalizes and skips the checks meant for a good start.
    if (!c.message.empty()) {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.message, c.message);
      FinalizeGlobals();
      continue;
    }
    ASSERT_TRUE(result.ok) << result.message;
    const std::string root = c.root == "*" ? installation.root() : c.root;
    EXPECT_EQ(Globals().RootFolder, root);
    // The shared folder is made under a moved root too, not only under the installation root.
    EXPECT_TRUE(IsFolder(root + "system/shared/"));
    EXPECT_EQ(Globals().Source, c.source);
    EXPECT_EQ(Globals().HostURL, c.host_url);
    FinalizeGlobals();
  }
}

TEST_F(StartupTest, HostUrlSwitchIsSavedWithTheOtherLocalSettings) {
  TempInstallation installation;
  // The file already holds other settings, to show that saving the switch keeps them.
  installation.WriteLocalSettings(
      "[settings]\nLastUserCode=JDOE\nHostURL=https://old.example/\nComponentsRegistered=1\n");
  const StartupResult result = Start(installation, {"/HostURL=https://new.example/x"});
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(Globals().HostURL, "https://new.example/x/");
  // Both the globals and the system object take the switch's value with a slash added.
  EXPECT_EQ(VelmSystem()->HostURL, "https://new.example/x/");

  const TIniFile saved(installation.local_settings_file());
  // Start has written the switch's value into the local settings file.
  EXPECT_EQ(saved.ReadString("settings", "HostURL", ""), "https://new.example/x/");
  EXPECT_EQ(saved.ReadString("settings", "LastUserCode", ""), "JDOE");
  EXPECT_EQ(saved.ReadString("settings", "ComponentsRegistered", ""), "1");
}

TEST_F(StartupTest, WithoutHostUrlSwitchTheLocalSettingsAreNotRewritten) {
  InstallationOptions options;
  options.host_url = "https://central.example";
  TempInstallation installation(options);
  // The file is compared byte for byte, so any rewrite that changed its text would fail the check.
  const std::string before = ReadFile(installation.local_settings_file());
  ASSERT_TRUE(Start(installation).ok);
  // The slash is added to the value in memory only, while the file keeps the value without it.
  EXPECT_EQ(Globals().HostURL, "https://central.example/");
  EXPECT_EQ(ReadFile(installation.local_settings_file()), before);
}

TEST_F(StartupTest, AdsIniSettings) {
  // Absent keys give velmoriashared.add, compression on and empty paths. MyDict gets ".add" and
  // MyDict.ADD is kept, yet a.b.add gets a second ".add", so a name that already ends in .add is
  // not always kept. RootPath has its backslashes turned into slashes, its trailing blanks trimmed
  // and a slash added.
  struct Case {
    std::string lines;
    std::string dictionary;
    std::string host_root;
    bool compression;
    std::string ca_cert;
  } cases[] = {
      {"", "velmoriashared.add", "", true, ""},
      {"DataDictionaryName=MyDict\n", "MyDict.add", "", true, ""},
      {"DataDictionaryName=MyDict.ADD\n", "MyDict.ADD", "", true, ""},
      {"DataDictionaryName=a.b.add\n", "a.b.add.add", "", true, ""},
      {"RootPath=\\\\server\\Velm   \nAllowHTTPCompression=0\n", "velmoriashared.add",
       "//server/Velm/", false, ""},
      {"CACertFile=/etc/velmoria/ca.pem\n", "velmoriashared.add", "", true, "/etc/velmoria/ca.pem"},
      // Garbage reads as absent keys.
      {Bytes("\x01\xff=\x02\n[[[\n=\n"), "velmoriashared.add", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    TempInstallation installation;
    installation.WriteAdsIni(c.lines);
    const StartupResult result = Start(installation);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(Globals().gDataDictionary, c.dictionary);
    EXPECT_EQ(Globals().gHostRoot_Path, c.host_root);
    EXPECT_EQ(Globals().AllowHTTPCompression, c.compression);
    EXPECT_EQ(Globals().CACertFile, c.ca_cert);
    FinalizeGlobals();
  }
}

TEST_F(StartupTest, MissingAdsIniEndsTheStartUp) {
  if (!FindOnPath("ads.ini").empty()) {
    GTEST_SKIP() << "an ads.ini on this machine's search order hides the missing one";
  }
  InstallationOptions options;
  options.ads_ini = false;
  TempInstallation installation(options);
  const StartupResult result = Start(installation);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "uGlobal.Initialization: Cannot locate the ADS.INI file");
}

TEST_F(StartupTest, RemoteAdsMarkerDecidesTheServerType) {
  // The marker file's name matches in any case: its presence gives ServerType 1 and its absence
  // gives 0.
  for (const std::string marker : {"", "RemoteADS", "remoteads"}) {
    SCOPED_TRACE(marker);
    TempInstallation installation;
    if (!marker.empty()) WriteFile(installation.root() + "system/" + marker, "");
    ASSERT_TRUE(Start(installation).ok);
    EXPECT_EQ(Globals().ServerType, marker.empty() ? 0 : 1);
    FinalizeGlobals();
  }
}

TEST_F(StartupTest, StoredCredentialsAndTheirDefaults) {
  using K = TestKeys;
  // Scrambled content is written with the installation's scramble key. Plain text in Velmoria.dat
  // gives the defaults, as a missing file does. Entity escapes are undone once, so "a&amp;lt;b"
  // becomes "a&lt;b", and an empty WindowsUserID element gives the default.
  struct Case {
    std::string name;
    bool scrambled;
    std::string content;  // empty and not scrambled: no file
    std::string ads_user, ads_password, velm_user, velm_password, windows_user;
  } cases[] = {
      {"file with entity escapes", true,
       "<ADSUserID>adsuser</ADSUserID><ADSPassword>a&amp;lt;b</ADSPassword>"
       "<VelmoriaUserID>remote01</VelmoriaUserID><VelmoriaPassword>p&lt;&gt;&amp;</"
       "VelmoriaPassword><WindowsUserID></WindowsUserID>",
       "adsuser", "a&lt;b", "remote01", "p<>&", K::kDefaultWindowsUserID},
      {"no file", false, "", K::kDefaultADSUserID, K::kDefaultADSPassword,
       K::kDefaultVelmoriaUserID, K::kDefaultVelmoriaPassword, K::kDefaultWindowsUserID},
      {"not scrambled with our key", false, "<VelmoriaUserID>plain</VelmoriaUserID>",
       K::kDefaultADSUserID, K::kDefaultADSPassword, K::kDefaultVelmoriaUserID,
       K::kDefaultVelmoriaPassword, K::kDefaultWindowsUserID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationOptions options;
    // The fixture writes no credentials file, so each case decides what Velmoria.dat holds.
    options.credentials_file = false;
    TempInstallation installation(options);
    if (c.scrambled) {
      installation.WriteCredentials(c.content);
    } else if (!c.content.empty()) {
      WriteFile(installation.bin() + "Velmoria.dat", c.content);
    }
    ASSERT_TRUE(Start(installation).ok);
    const GlobalSettings& g = Globals();
    EXPECT_EQ(g.ADSUserID, c.ads_user);
    EXPECT_EQ(g.ADSPassword, c.ads_password);
    EXPECT_EQ(g.VelmoriaUserID, c.velm_user);
    EXPECT_EQ(g.VelmoriaPassword, c.velm_password);
    EXPECT_EQ(g.WindowsUserID, c.windows_user);
    // No case stores a Windows password, so every case expects the default.
    EXPECT_EQ(g.WindowsPassword, K::kDefaultWindowsPassword);
    FinalizeGlobals();
  }
}

TEST_F(StartupTest, UnreadableCredentialsFileGivesTheDefaults) {
  InstallationOptions options;
  options.credentials_file = false;
  TempInstallation installation(options);
  // A folder in the file's place cannot be read as a file, even by root.
  ASSERT_TRUE(MakeDir(installation.bin() + "Velmoria.dat"));
  const StartupResult result = Start(installation);
  // A credentials file that cannot be read falls back to the defaults and does not fail start-up.
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(Globals().VelmoriaUserID, TestKeys::kDefaultVelmoriaUserID);
  EXPECT_EQ(Globals().ADSPassword, TestKeys::kDefaultADSPassword);
}

TEST_F(StartupTest, SystemIniGivesTheInstallationKind) {
  // Section and key names match in any case. The globals keep the first character of Source, so
  // "1host" gives "1" and an empty value gives "". A missing file or unreadable text gives "3".
  struct Case {
    std::string system_ini;  // "-": no file
    std::string source;
    std::string site_code;
  } cases[] = {
      {"-", "3", ""},
      {"[system]\nsitecode=S1\n", "3", "S1"},
      {"[System]\nSOURCE=1host\nSiteCode=North\n", "1", "North"},
      {"[system]\nSource=\n", "", ""},
      {Bytes("\0\1\2garbage\n[system\nSource"), "3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system_ini);
    InstallationOptions options;
    options.source = "";
    TempInstallation installation(options);
    if (c.system_ini != "-") installation.WriteSystemIni(c.system_ini);
    ASSERT_TRUE(Start(installation).ok);
    EXPECT_EQ(Globals().Source, c.source);
    EXPECT_EQ(Globals().SiteCode, c.site_code);
    FinalizeGlobals();
  }
}

TEST_F(StartupTest, MaintenanceFlagsStopThisProgramOrAll) {
  // A program's own flag is its name plus ".down", matched in any case, while system.down stops
  // every program.
  struct Case {
    std::string program;
    std::string flag;
    bool down;
  } cases[] = {
      {"vmremdist", "", false},
      {"vmremdist", "VMREMDIST.down", true},
      {"vmremdist", "vmremdist.DOWN", true},  // names match ignoring case
      {"rvother", "VMREMDIST.down", false},   // another program's flag
      {"vmremdist", "system.down", true},
      {"rvother", "system.down", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " with " + c.flag);
    InstallationOptions options;
    options.program_name = c.program;
    TempInstallation installation(options);
    ASSERT_TRUE(Start(installation).ok);
    // The flag is written after Start, so IsSystemDown looks at the shared folder each time it is
    // called, not at a value read at start-up.
    if (!c.flag.empty()) WriteFile(installation.shared() + c.flag, "");
    EXPECT_EQ(TVelmoriaSystem::IsSystemDown(), c.down);
    FinalizeGlobals();
  }
}

TEST_F(StartupTest, SystemDownEndsTheStartUpAfterThePause) {
  TempInstallation installation;
  WriteFile(installation.shared() + "system.down", "");
  const auto started = std::chrono::steady_clock::now();
  const StartupResult result = Start(installation);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "Velmoria Transcription is temporarily down for maintenance.");
  // Only a lower bound is checked: it shows the pause happened, whatever else start-up costs on a
  // slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2700));
  EXPECT_EQ(VelmSystem(), nullptr) << "the system object is made after the check";
}

TEST_F(StartupTest, MaintenanceToolsSkipTheMaintenanceCheck) {
  // The operator tool is needed most while the system is down.
  for (const char* program : {"rvpurge", "jobctl"}) {
    InstallationOptions options;
    options.program_name = program;
    TempInstallation installation(options);
    WriteFile(installation.shared() + "system.down", "");
    const StartupResult result = Start(installation);
    EXPECT_TRUE(result.ok) << program << ": " << result.message;
    FinalizeGlobals();
  }
}

TEST_F(StartupTest, MissingSerialNumberEndsTheStartUpWithAClearMessage) {
  // Three kinds of version.ini lack a serial number: one with only a version, unreadable bytes,
  // and no file ("-").
  for (const std::string& version_ini :
       {std::string("[velmoria]\nVersion=7.1\n"), Bytes("\xff\xfe garbage"), std::string("-")}) {
    InstallationOptions options;
    // The fixture writes no version.ini of its own, so each case decides what the file holds.
    options.version_ini = false;
    TempInstallation installation(options);
    if (version_ini != "-") installation.WriteVersionIni(version_ini);
    const StartupResult result = Start(installation);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.message.find("SerialNo"), std::string::npos) << result.message;
    EXPECT_NE(result.message.find(installation.bin() + "version.ini"), std::string::npos)
        << result.message;
    FinalizeGlobals();
  }
}

TEST_F(StartupTest, EndOfProcessErasesOnlyThisProcesssTempFiles) {
  TempInstallation installation;
  ASSERT_TRUE(Start(installation).ok);
  const std::string pid = std::to_string(getpid());
  const std::string tmp = installation.temp_files();
  // Erased names are the program name in any case, this pid, an underscore, and then a .tmp
  // extension in any case.
  const std::vector<std::string> erased = {"VMREMDIST_" + pid + "_a.tmp",
                                           "vmremdist_" + pid + "_b.TMP"};
  // Each kept name differs in one way: a longer number where the pid goes, the pid in the second
  // place, another extension, or another program.
  const std::vector<std::string> kept = {
      "VMREMDIST_" + pid + "0_a.tmp",  // another process id
      "VMREMDIST_1_" + pid + ".tmp", "VMREMDIST_" + pid + "_a.txt", "RVOTHER_" + pid + "_a.tmp"};
  for (const auto& name : erased) WriteFile(tmp + name, "x");
  for (const auto& name : kept) WriteFile(tmp + name, "x");

  FinalizeGlobals();

  for (const auto& name : erased) EXPECT_FALSE(Exists(tmp + name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(Exists(tmp + name)) << name;
  EXPECT_EQ(VelmSystem(), nullptr);
  // FinalizeGlobals also clears the folders, keys and passwords held in the globals.
  EXPECT_TRUE(Globals().RootFolder.empty());
  EXPECT_TRUE(Globals().Keys.scramble_key.empty());
  EXPECT_TRUE(Globals().VelmoriaPassword.empty());
  // The error log folder no longer points into the installation.
  EXPECT_NE(ErrorLogFolder(), installation.root() + "system/logs/errors/");
}

TEST_F(StartupTest, PendingUpdaterReplacesTheOldOne) {
  TempInstallation installation;
  // At start, a waiting dazaze.new takes the place of dazaze.exe and is itself gone afterwards.
  WriteFile(installation.bin() + "dazaze.exe", "old");
  WriteFile(installation.bin() + "dazaze.new", "new build");
  ASSERT_TRUE(Start(installation).ok);
  EXPECT_EQ(ReadFile(installation.bin() + "dazaze.exe"), "new build");
  EXPECT_FALSE(Exists(installation.bin() + "dazaze.new"));
}

TEST_F(StartupTest, LayoutFolderThatCannotBeMadeEndsTheStartUp) {
  TempInstallation installation;
  // A plain file at system/users keeps that folder from being made.
  WriteFile(installation.root() + "system/users", "a file where a folder belongs");
  const StartupResult result = Start(installation);
  EXPECT_FALSE(result.ok);
  // The message names the folder with its trailing slash.
  EXPECT_EQ(result.message, "Unable to create directory: " + installation.root() + "system/users/");
}

// The default printer comes from the spooler; this one answers what the test says.
class AnsweringSpooler : public Spooler {
 public:
  // answers set to false stands for a spooler that could not be asked: it reports ok as false and
  // gives no printer name.
  AnsweringSpooler(std::string default_printer, bool answers)
      : default_printer_(std::move(default_printer)), answers_(answers) {}
  std::vector<std::string> Printers(bool& ok) override {
    ok = answers_;
    return {};
  }
  std::string DefaultPrinter(bool& ok) override {
    ok = answers_;
    return answers_ ? default_printer_ : "";
  }
  // The remaining calls do nothing useful: they report no printer, start no document and return a
  // fixed error text.
  bool HasPrinter(const std::string&) override { return false; }
  std::unique_ptr<SpoolJob> StartDocument(const std::string&, const std::string&) override {
    return nullptr;
  }
  std::string LastError() override { return "1"; }

 private:
  std::string default_printer_;
  bool answers_;
};

TEST_F(StartupTest, PrintToFaxAsDefaultPrinterEndsTheStartUp) {
  // Start-up stops on "Print to Fax" in any case, and also when the name is followed by " on " and
  // a port. It does not stop on a different name such as "Print to Fax 2", on an empty name, or
  // when the spooler did not answer. rvreqsvr is exempt.
  struct Case {
    std::string program;
    std::string default_printer;
    bool answers;
    bool stops;
  } cases[] = {
      {"vmremdist", "Print to Fax", true, true},
      {"vmremdist", "PRINT TO FAX on FaxPort:", true, true},
      {"vmremdist", "Print to Fax 2", true, false},
      {"vmremdist", "", true, false},               // no printer installed
      {"vmremdist", "Print to Fax", false, false},  // spooler could not be asked
      {"rvreqsvr", "Print to Fax", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " / " + c.default_printer);
    AnsweringSpooler spooler(c.default_printer, c.answers);
    SetSystemSpooler(&spooler);
    InstallationOptions options;
    options.program_name = c.program;
    TempInstallation installation(options);
    const StartupResult result = Start(installation);
    // The spooler is a local of this iteration, so it is unset right after Start, before the
    // checks, so that nothing later can reach it once it is destroyed.
    SetSystemSpooler(nullptr);
    EXPECT_EQ(result.ok, !c.stops) << result.message;
    if (c.stops) {
      EXPECT_EQ(result.message, "Cannot have \"Print to Fax\" as your default printer");
    }
    FinalizeGlobals();
  }
}

// A form counts as day first when %d, %e or %-d comes before %m, and an empty form counts as not
// day first.
TEST(DayFirstDateForm, ReadsTheOrderOfTheMachinesDateForm) {
  struct Case {
    const char* form;
    bool day_first;
  } cases[] = {{"%m/%d/%y", false}, {"%d/%m/%Y", true},  {"%e.%m.%Y", true},
               {"%-d/%m/%y", true}, {"%Y-%m-%d", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(DayFirstDateForm(c.form), c.day_first) << c.form;
}

}  // namespace
}  // namespace velm::test
