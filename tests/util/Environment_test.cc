/*
 * Exercises the environment helpers: saving, changing and restoring the current folder, choosing
 * the application data folder from AppData, XDG_CONFIG_HOME or HOME in that order, searching for a
 * file in the program's folder, the current folder and PATH, and reading the computer name and
 * environment variables. ScopedEnv sets or removes one variable for a scope and puts back what was
 * there before, so each case starts from known values.
 */
#include "util/Environment.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"
#include "util/Paths.h"

namespace velm {
namespace {

using test::TempDir;
using test::WriteFile;

TEST(EnvTest, CurrentFolderSlotAndChangeDir) {
  TempDir dir;
  const std::string before = CurrentDir();
  SaveCurrentDir();
  // ChangeDir creates the missing folders before entering them; CurrentDir returns no trailing
  // slash, hence the added one.
  EXPECT_TRUE(ChangeDir(dir / "made/here/"));
  EXPECT_EQ(CurrentDir() + "/", dir / "made/here/");
  WriteFile(dir / "plain", "");
  // A plain file cannot be entered, and the current folder stays where it was.
  EXPECT_FALSE(ChangeDir(dir / "plain"));
  EXPECT_EQ(CurrentDir() + "/", dir / "made/here/");
  RestoreCurrentDir();
  EXPECT_EQ(CurrentDir(), before);
}

// Sets environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value) : name_(name) {
    if (const char* old = getenv(name.c_str())) {
      old_ = old;
      had_ = true;
    }
    Set(value);
  }
  // Restores the variable as found at construction: the old value if one existed, otherwise it is
  // removed.
  ~ScopedEnv() { Set(had_ ? old_.c_str() : nullptr); }

 private:
  void Set(const char* value) {
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_, old_;
  bool had_ = false;
};

TEST(EnvTest, AppDataFolderFollowsTheEnvironmentOrder) {
  TempDir dir;
  struct Case {
    const char* app_data;
    const char* xdg;
    const char* home;
    std::string expected;
  } cases[] = {
      {"A", "X", "H", "A/velmoria/"},
      {nullptr, "X", "H", "X/velmoria/"},
      {nullptr, nullptr, "H", "H/.config/velmoria/"},
  };
  for (const Case& c : cases) {
    // Relative names are placed inside the temporary folder, so the chosen folder can be created
    // there and checked.
    auto in_dir = [&](const char* v) { return v ? (dir / v) : std::string(); };
    ScopedEnv a("AppData", c.app_data ? in_dir(c.app_data).c_str() : nullptr);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg ? in_dir(c.xdg).c_str() : nullptr);
    ScopedEnv h("HOME", c.home ? in_dir(c.home).c_str() : nullptr);
    EXPECT_EQ(AppDataFolder("velmoria"), dir / c.expected);
    struct stat st;
    // AppDataFolder also creates the folder it returns.
    EXPECT_EQ(stat((dir / c.expected).c_str(), &st), 0) << c.expected;
  }
  // With AppData, XDG_CONFIG_HOME and HOME all unset, AppDataFolder falls back to the temporary
  // folder, here taken from TMPDIR, and a blank name adds no sub-folder.
  ScopedEnv a("AppData", nullptr);
  ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  ScopedEnv h("HOME", nullptr);
  ScopedEnv t("TMPDIR", dir.path().c_str());
  EXPECT_EQ(TempFolder(), dir.path());
  EXPECT_EQ(AppDataFolder("  "), dir.path());
}

TEST(EnvTest, FindOnPathSearchesProgramCurrentEtcThenPath) {
  TempDir dir;
  WriteFile(dir / "cwd/ads.ini", "");
  WriteFile(dir / "p1/tool.ini", "");
  WriteFile(dir / "p2/tool.ini", "");
  WriteFile(dir / "p2/ads.ini", "");
  const std::string long_folder = dir / (std::string(130, 'l') + "/");
  WriteFile(long_folder + "long.ini", "");
  ScopedEnv path("PATH", (dir / "p1:" + dir / "p2:" + long_folder).c_str());
  SaveCurrentDir();
  ASSERT_TRUE(ChangeDir(dir / "cwd"));
  // Trailing blanks in the name are ignored, and the current folder is searched before PATH, so
  // the copy in cwd wins over the one in p2.
  EXPECT_EQ(FindOnPath("ads.ini  "), dir / "cwd/ads.ini");
  // PATH entries are tried in order, so p1 wins over p2.
  EXPECT_EQ(FindOnPath("tool.ini"), dir / "p1/tool.ini");
  // The 130-character folder makes the path too long for the search, so the file is not found
  // although it lies on PATH.
  EXPECT_EQ(FindOnPath("long.ini"), "");
  EXPECT_EQ(FindOnPath("nowhere.ini"), "");
  EXPECT_EQ(FindOnPath("  "), "");
  RestoreCurrentDir();
  // The program's own folder comes first.
  const std::string program = ProgramFile();
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(ProgramFolder() + FileNameOf(program), program);
  // Only checked for program paths of at most 127 characters, since longer ones are not found, as
  // long.ini shows.
  if (program.size() <= 127) {
    EXPECT_EQ(FindOnPath(FileNameOf(program)), program);
  }
}

TEST(EnvTest, ComputerNameAndEnvironmentValues) {
  {
    ScopedEnv c("COMPUTERNAME", "site-pc7");
    EXPECT_EQ(ComputerName(), "SITE-PC7");
  }
  {
    ScopedEnv c("COMPUTERNAME", nullptr);
    // Without COMPUTERNAME the host name is used, upper-cased byte by byte; the unsigned char cast
    // keeps toupper defined for bytes above 127.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string upper = host;
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(ComputerName(), upper);
  }
  ScopedEnv big("VELM_BIG", std::string(256, 'b').c_str());
  ScopedEnv ok("VELM_OK", std::string(255, 'o').c_str());
  // A value of 256 characters reads as empty, while 255 comes back whole, as does an unset name as
  // empty.
  EXPECT_EQ(GetEnvVar("VELM_BIG"), "");
  EXPECT_EQ(GetEnvVar("VELM_OK"), std::string(255, 'o'));
  EXPECT_EQ(GetEnvVar("VELM_UNSET_VARIABLE"), "");
  EXPECT_EQ(WindowsFolder(), "/");
}

}  // namespace
}  // namespace velm
