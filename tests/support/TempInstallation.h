// A throwaway installation for tests that run the start-up step (or the whole
// service) against real files:
//
//   <tmp>/Velm/bin/vmremdist        program file (empty, or InstallProgram)
//   <tmp>/Velm/bin/ads.ini          [velmoria] RootPath=<root>
//   <tmp>/Velm/bin/velmoria.keys    the keys of TestKeys, mode 0600
//   <tmp>/Velm/bin/version.ini      Version, Build, SerialNo
//   <tmp>/Velm/bin/Velmoria.dat     stored credentials scrambled with the CredentialsKey
//   <tmp>/Velm/system/shared/system.ini
//   <tmp>/AppData/velmoria/LocalSettings_<SerialNo>.ini   (when a HostURL is given)
//
// While it lives, $AppData and $TMPDIR point into the temp folder and
// $CREDENTIALS_DIRECTORY is unset (or points at the fixture's credentials
// folder); the destructor restores them. Not thread-safe (the environment is
// process-wide); child processes started meanwhile inherit it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace velm::test {

// The known values of the fixture's keys file and credentials file. Tests
// search outputs for them to prove that no secret leaks.
struct TestKeys {
  static constexpr char kCredentialsKey[] = "Tk7#qLm2Z";
  static constexpr char kScrambleKey[] =
      "Qw3!Er4@Ty5#Ui6$Op7%As8^Df9&Gh0*Jk1(Lz2)Xc3-Vb4+Nm5=Mq6[Wp7]Ez8";
  static constexpr char kFileKeyHex[] = "3f9a1c7e5b2d4086e1f3a5c7b9d0e2f4";
  static constexpr char kLogTablePassword[] = "LogTbl7Pw3x9";
  // Section "defaults".
  static constexpr char kDefaultWindowsUserID[] = "winuser-default";
  static constexpr char kDefaultWindowsPassword[] = "WinDefPw#5521";
  static constexpr char kDefaultADSUserID[] = "adsuser-default";
  static constexpr char kDefaultADSPassword[] = "AdsDefPw#7734";
  static constexpr char kDefaultVelmoriaUserID[] = "velmuser-default";
  static constexpr char kDefaultVelmoriaPassword[] = "VelmDefPw#9917";
  // Stored in Velmoria.dat by default (the Windows elements are absent).
  static constexpr char kStoredADSUserID[] = "adsuser";
  static constexpr char kStoredADSPassword[] = "AdsStoredPw#1";
  static constexpr char kStoredVelmoriaUserID[] = "remote01";
  static constexpr char kStoredVelmoriaPassword[] = "S3cret<Pw>&1";  // entity-escaped in the file

  // FileKey decoded: 16 bytes.
  static std::string FileKeyBytes();
  // Every key and password above, for leak checks.
  static std::vector<std::string> Secrets();
  // A keys file holding the values above.
  static std::string KeysFileText();
};

struct InstallationOptions {
  std::string program_name = "vmremdist";
  std::string bin_folder = "bin";  // program in <root>/<bin_folder>/; empty: in <root>/ itself
  bool ads_ini = true;             // ads.ini beside the program
  bool keys_file = true;           // velmoria.keys (TestKeys, mode 0600)
  bool keys_in_credentials_dir = false;  // ... in $CREDENTIALS_DIRECTORY instead of bin/
  bool version_ini = true;               // with kSerialNo
  bool credentials_file = true;          // Velmoria.dat with the stored values of TestKeys
  std::string source = "2";              // system.ini Source; empty: no system.ini
  std::string host_url;                  // local settings HostURL; empty: no local settings file
};

class TempInstallation {
 public:
  static constexpr char kSerialNo[] = "TST12345";
  static constexpr char kVersion[] = "6.10";
  static constexpr char kBuild[] = "42";

  explicit TempInstallation(InstallationOptions options = {});
  ~TempInstallation();
  TempInstallation(const TempInstallation&) = delete;
  TempInstallation& operator=(const TempInstallation&) = delete;

  // Folders end in "/".
  const std::string& base() const { return dir_.path(); }  // holds root, AppData, tmp
  const std::string& root() const { return root_; }        // <base>Velm/
  const std::string& bin() const { return bin_; }
  std::string program_file() const { return bin_ + options_.program_name; }
  std::string shared() const { return root_ + "system/shared/"; }
  std::string app_data() const { return base() + "AppData/"; }
  std::string user_data() const { return app_data() + "velmoria/"; }
  std::string temp_files() const { return base() + "tmp/"; }
  std::string credentials_dir() const { return base() + "credentials/"; }
  std::string keys_file() const;
  std::string local_settings_file() const;

  // Replace a file of the installation with the given text.
  void WriteAdsIni(const std::string& velmoria_section_lines);  // "[velmoria]\n" + lines
  void WriteKeysFile(const std::string& text, mode_t mode = 0600);
  void WriteCredentials(const std::string& plain_text);  // scrambled with kCredentialsKey
  void WriteVersionIni(const std::string& text);
  void WriteSystemIni(const std::string& text);
  void WriteLocalSettings(const std::string& text);
  // Copies a built program over program_file() (mode 0755), for tests that run it.
  void InstallProgram(const std::string& built_program);

  // The environment the fixture set, as "NAME=value" (unset names absent).
  std::vector<std::string> Environment() const;

 private:
  struct SavedVar {
    std::string name;
    bool was_set;
    std::string value;
  };
  void SetEnv(const std::string& name, const std::string* value);

  InstallationOptions options_;
  TempDir dir_;
  std::string root_;
  std::string bin_;
  std::vector<SavedVar> saved_env_;
};

}  // namespace velm::test
