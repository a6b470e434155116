/*
 * Tests for the service unit that the program installs. ServiceUnitText is checked line by line
 * and against the packaged unit, and ServiceUnitNameFor is checked against program names. The
 * built program is also run as a child with /install and /uninstall against a temporary
 * installation and a private unit folder. The child tests judge exit status, standard output and
 * error, and the files left in that folder. The last test has systemd-analyze check the installed
 * unit where that tool exists.
 */
#include "service/ServiceInstall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempInstallation.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using namespace std::chrono_literals;

// The text gets a leading newline and the line a trailing one, so only a whole line matches. For
// example, "Type=notify" does not match "Type=notify-reload". The text's last line matches only if
// the text ends in a newline.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(ServiceUnitTextTest, NotifyServiceWithItsRootWritableAndTheRestLockedDown) {
  // The fields are the program path, the root, the source and the keys file. An empty source adds
  // no /Source switch. The root's bin folder is made read-only because the program lives inside
  // the root.
  ServiceUnitSettings s{"/opt/velm/bin/vmremdist", "/opt/velm/", "", "/etc/velmoria/velmoria.keys"};
  const std::string unit = ServiceUnitText(s);
  for (const char* line : {
           // systemd adds its own dots ("Starting ...").
           "Description=Velmoria Service - Remote Distribution",
           "Type=notify",
           "ExecStart=/opt/velm/bin/vmremdist /RootPath=/opt/velm/",
           "ExecReload=/bin/kill -HUP $MAINPID",
           "User=vmremdist",
           "Restart=on-failure",
           "RestartPreventExitStatus=77 78",
           "ReadOnlyPaths=/opt/velm/bin/",
           "CapabilityBoundingSet=",
           "SystemCallFilter=@system-service",
           "ProtectProc=invisible",
           "TimeoutStopSec=30",
           "LoadCredential=velmoria.keys:/etc/velmoria/velmoria.keys",
           // What a reload reads: the credential is the copy made at start.
           "Environment=VELM_KEYS_FILE=/etc/velmoria/velmoria.keys",
           "StateDirectory=velmoria",
           "Environment=AppData=/var/lib/velmoria",
           "ProtectSystem=strict",
           "ReadWritePaths=/opt/velm/",
           "ProtectHome=yes",
           "PrivateTmp=yes",
           "NoNewPrivileges=yes",
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
           "WantedBy=multi-user.target",
       }) {
    EXPECT_TRUE(HasLine(unit, line)) << line << "\n" << unit;
  }
}

TEST(ServiceUnitTextTest, SpecifiersAreEscapedAndHomeRootsStayReachable) {
  // Percent signs are doubled because systemd reads "%" as a specifier, while "$" in the keys path
  // is left as it is. A root under /home turns ProtectHome from yes into read-only so the root
  // stays reachable. Source "3" appends /Source=3.
  ServiceUnitSettings s{"/home/ops/v%1/bin/vmremdist", "/home/ops/v%1/", "3",
                        "/home/ops/k$/velmoria.keys"};
  const std::string unit = ServiceUnitText(s);
  EXPECT_TRUE(
      HasLine(unit, "ExecStart=/home/ops/v%%1/bin/vmremdist /RootPath=/home/ops/v%%1/ /Source=3"))
      << unit;
  EXPECT_TRUE(HasLine(unit, "ReadWritePaths=/home/ops/v%%1/")) << unit;
  EXPECT_TRUE(HasLine(unit, "LoadCredential=velmoria.keys:/home/ops/k$/velmoria.keys")) << unit;
  EXPECT_TRUE(HasLine(unit, "Environment=VELM_KEYS_FILE=/home/ops/k$/velmoria.keys")) << unit;
  EXPECT_TRUE(HasLine(unit, "ProtectHome=read-only")) << unit;
}

// The package's programs live outside the root, so no read-only bin line.
TEST(ServiceUnitTextTest, PackagedUnitIsWhatInstallWritesForThePackageLayout) {
  ServiceUnitSettings s{"/usr/libexec/velmoria/bin/vmremdist", "/var/lib/velmoria/", "",
                        "/etc/velmoria/velmoria.keys"};
  // The packaged file must equal the generated text byte for byte, so any change to
  // ServiceUnitText means writing that file again.
  EXPECT_EQ(test::ReadFile(std::string(VELM_SOURCE_DIR) + "/packaging/XVMRemDist.service"),
            ServiceUnitText(s));
}

TEST(ServiceUnitTextTest, EachProgramNameHasAUnitOfItsOwn) {
  // The unit name keeps whatever follows the program name's "vmremdist" prefix, matched regardless
  // of case. Any other name gets the prefix "XVMRemDist-". A name with "@" gives an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/velm/bin/vmremdist", "XVMRemDist.service"},
      {"/opt/velm/bin/vmremdist-2", "XVMRemDist-2.service"},
      {"/opt/velm/bin/VMREMDIST_ward.b", "XVMRemDist_ward.b.service"},
      {"/opt/velm/bin/relay", "XVMRemDist-relay.service"},
      {"/opt/velm/bin/vmremdist@2", ""},
  };
  for (const auto& [program, unit] : cases) EXPECT_EQ(ServiceUnitNameFor(program), unit) << program;
  ServiceUnitSettings s{"/opt/velm/bin/vmremdist-2", "/opt/velm/", "",
                        "/etc/velmoria/velmoria.keys"};
  // The syslog identifier is the program's own file name, so two programs stay apart in one
  // journal.
  EXPECT_TRUE(HasLine(ServiceUnitText(s), "SyslogIdentifier=vmremdist-2"));
}

class ServiceInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary installation with the built program copied in. The unit
    // folder lies under its base, so the system's unit folders are never touched.
    install_ = std::make_unique<test::TempInstallation>();
    install_->InstallProgram(test::BuiltProgram("src/service/vmremdist"));
    unit_dir_ = install_->base() + "units/";
    std::filesystem::create_directories(unit_dir_);
  }
  std::unique_ptr<test::ChildProcess> Run(const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env = {}) {
    test::ChildOptions o;
    o.program = install_->program_file();
    o.args = args;
    o.env = env;
    o.cwd = install_->base();
    auto child = std::make_unique<test::ChildProcess>(o);
    // EXPECT rather than ASSERT, so the child is still returned when it did not exit in ten
    // seconds. The caller's checks then fail and show its output.
    EXPECT_TRUE(child->WaitExit(10s));
    return child;
  }
  std::string Unit() const { return unit_dir_ + "XVMRemDist.service"; }

  std::unique_ptr<test::TempInstallation> install_;
  std::string unit_dir_;
};

TEST_F(ServiceInstallTest, InstallWritesTheUnitAndUninstallRemovesIt) {
  auto child = Run({"/install", "/RootPath=" + install_->root(), "--unit-dir=" + unit_dir_});
  ASSERT_EQ(child->Describe(), "exit 0") << child->Stderr();
  ASSERT_TRUE(test::Exists(Unit()));
  const std::string unit = test::ReadFile(Unit());
  // The unit names the program by its canonical path, so the expected line must resolve links in
  // the temporary path too.
  const std::string program = std::filesystem::canonical(install_->program_file()).string();
  EXPECT_TRUE(HasLine(unit, "ExecStart=" + program + " /RootPath=" + install_->root())) << unit;
  EXPECT_TRUE(HasLine(unit, "ReadWritePaths=" + install_->root())) << unit;
  EXPECT_TRUE(HasLine(unit, "LoadCredential=velmoria.keys:" +
                                std::filesystem::canonical(install_->keys_file()).string()))
      << unit;
  EXPECT_NE(child->Stdout().find("systemctl daemon-reload && systemctl enable --now"),
            std::string::npos);
  // The temporary root is not the service account's: /install says what to hand over.
  EXPECT_NE(child->Stdout().find("chown -R vmremdist:vmremdist " + install_->root() + "system"),
            std::string::npos)
      << child->Stdout();
  // Only the permission bits are compared: the unit must be readable by all and writable only by
  // its owner.
  EXPECT_EQ(std::filesystem::status(Unit()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // What "systemctl enable" would have added goes too.
  std::filesystem::create_directories(unit_dir_ + "multi-user.target.wants");
  std::filesystem::create_symlink(Unit(), unit_dir_ + "multi-user.target.wants/XVMRemDist.service");
  // /uninstall also removes the link in multi-user.target.wants, which would otherwise point at a
  // unit that is gone.
  child = Run({"/uninstall", "--unit-dir=" + unit_dir_});
  EXPECT_EQ(child->Describe(), "exit 0") << child->Stderr();
  EXPECT_FALSE(test::Exists(Unit()));
  EXPECT_FALSE(test::Exists(unit_dir_ + "multi-user.target.wants/XVMRemDist.service"));
  // A second /uninstall finds nothing, yet still exits 0 and says so on standard output.
  child = Run({"/uninstall", "--unit-dir=" + unit_dir_});
  EXPECT_EQ(child->Describe(), "exit 0");
  EXPECT_NE(child->Stdout().find("Not installed"), std::string::npos);
}

TEST_F(ServiceInstallTest, SecondProgramNameInstallsAndRemovesItsOwnUnit) {
  // A second machine sharing a remote job table runs the program as vmremdist-2.
  const std::string second = install_->bin() + "vmremdist-2";
  std::filesystem::copy_file(install_->program_file(), second);
  std::filesystem::permissions(second, std::filesystem::perms(0755));
  test::ChildOptions o;
  o.program = second;
  // No /RootPath is given, so the root comes from the folder above the program's bin folder. The
  // unit is named after this program, and the first program's unit is never written.
  o.args = {"/install", "--unit-dir=" + unit_dir_};
  o.cwd = install_->base();
  test::ChildProcess install(o);
  ASSERT_TRUE(install.WaitExit(10s));
  ASSERT_EQ(install.Describe(), "exit 0") << install.Stderr();
  const std::string unit = test::ReadFile(unit_dir_ + "XVMRemDist-2.service");
  EXPECT_TRUE(HasLine(unit, "ExecStart=" + std::filesystem::canonical(second).string() +
                                " /RootPath=" + install_->root()))
      << unit;
  EXPECT_FALSE(test::Exists(Unit()));
  o.args = {"/uninstall", "--unit-dir=" + unit_dir_};
  test::ChildProcess uninstall(o);
  ASSERT_TRUE(uninstall.WaitExit(10s));
  EXPECT_EQ(uninstall.Describe(), "exit 0") << uninstall.Stderr();
  EXPECT_FALSE(test::Exists(unit_dir_ + "XVMRemDist-2.service"));
}

// Links planted at the unit's name or at the temporary name older versions
// used are not written through by /install (run as root).
TEST_F(ServiceInstallTest, InstallNeverWritesThroughPlantedLinks) {
  test::WriteFile(install_->base() + "victim", "precious");
  for (const std::string& name :
       {std::string(".XVMRemDist.service.tmp"), std::string("XVMRemDist.service")})
    std::filesystem::create_symlink(install_->base() + "victim", unit_dir_ + name);
  // Both the unit name and the temporary name are links to a file outside the unit folder.
  // Afterwards the unit is a regular file and the linked file still holds its text.
  auto child = Run({"/install", "/RootPath=" + install_->root(), "--unit-dir=" + unit_dir_});
  ASSERT_EQ(child->Describe(), "exit 0") << child->Stderr();
  EXPECT_EQ(test::ReadFile(install_->base() + "victim"), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(Unit()));
  EXPECT_TRUE(HasLine(test::ReadFile(Unit()), "ReadWritePaths=" + install_->root()));
}

TEST_F(ServiceInstallTest, UnitFolderFromTheEnvironmentAndRootFromTheProgramFolder) {
  // With no --unit-dir, the unit folder comes from VELM_SYSTEMD_UNIT_DIR.
  auto child = Run({"/install"}, {{"VELM_SYSTEMD_UNIT_DIR", unit_dir_}});
  ASSERT_EQ(child->Describe(), "exit 0") << child->Stderr();
  // The program lives in <root>/bin/, so the root is the folder above it.
  EXPECT_TRUE(HasLine(test::ReadFile(Unit()), "ReadWritePaths=" + install_->root()));
}

TEST_F(ServiceInstallTest, RefusesRootsItCannotWriteIntoAUnit) {
  std::filesystem::create_directories(install_->base() + "with blank");
  struct Case {
    std::string root;
    std::string message;
  };
  // A root that does not exist and a root with a blank in its path each give exit 1 and the reason
  // on standard error. No unit is written.
  const std::vector<Case> cases = {
      {install_->base() + "missing/", "does not exist"},
      {install_->base() + "with blank/", "cannot be written into a unit file"},
  };
  for (const Case& c : cases) {
    auto child = Run({"/install", "/RootPath=" + c.root, "--unit-dir=" + unit_dir_});
    EXPECT_EQ(child->Describe(), "exit 1") << c.root;
    EXPECT_NE(child->Stderr().find(c.message), std::string::npos) << child->Stderr();
    EXPECT_FALSE(test::Exists(Unit()));
  }
}

TEST_F(ServiceInstallTest, SystemdAcceptsTheUnit) {
  // Skipped rather than failed where systemd-analyze is not installed.
  if (!test::Exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze not installed";
  auto child = Run({"/install", "/RootPath=" + install_->root(), "--unit-dir=" + unit_dir_});
  ASSERT_EQ(child->Describe(), "exit 0") << child->Stderr();
  // The man page is checked where it is installed (the package test).
  const std::vector<std::vector<std::string>> checks = {
      {"verify", "--man=no", Unit()},
      // Exposure at most 2.0 ("OK") on systemd's 0-100 scale.
      {"security", "--offline=true", "--threshold=20", Unit()},
  };
  for (const auto& args : checks) {
    test::ChildOptions o;
    o.program = "/usr/bin/systemd-analyze";
    o.args = args;
    test::ChildProcess analyze(o);
    ASSERT_TRUE(analyze.WaitExit(30s));
    EXPECT_EQ(analyze.Describe(), "exit 0") << args[0] << "\n"
                                            << analyze.Stdout() << analyze.Stderr();
    // A line naming the unit file on standard error would be a complaint about the unit. Its
    // absence is required even when the exit status is 0.
    EXPECT_EQ(analyze.Stderr().find("XVMRemDist.service:"), std::string::npos) << analyze.Stderr();
  }
}

}  // namespace
}  // namespace velm
