/*
 * Builds a throwaway installation tree under a temporary folder. It holds a placeholder executable
 * and optional settings, keys and credential files filled from TestKeys constants, and it points
 * the AppData, TMPDIR and CREDENTIALS_DIRECTORY variables into the tree. The constructor records
 * each of those variables' prior state before changing it, and the destructor puts each one back,
 * set or unset as it was. The Write methods can be called later to replace a file with other
 * content, and InstallProgram copies a real build over the placeholder.
 */
#include "support/TempInstallation.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace velm::test {

namespace {

// The stored keys as the credentials file holds them: markup characters escaped.
std::string EscapeMarkup(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The variables that the constructor overrides, the destructor restores and Environment reports.
const char* const kManagedVars[] = {"AppData", "TMPDIR", "CREDENTIALS_DIRECTORY"};

void ChangeMode(const std::string& path, mode_t mode) {
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod failed for " + path);
}

}  // namespace

std::string TestKeys::FileKeyBytes() {
  std::string bytes;
  const std::string hex = kFileKeyHex;
  // Each pair of hex digits becomes one byte, so 64 digits give 32 bytes.
  for (size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::vector<std::string> TestKeys::Secrets() {
  return {kCredentialsKey,
          kScrambleKey,
          kFileKeyHex,
          kLogTablePassword,
          kDefaultWindowsPassword,
          kDefaultADSPassword,
          kDefaultVelmoriaPassword,
          kStoredADSPassword,
          kStoredVelmoriaPassword};
}

std::string TestKeys::KeysFileText() {
  return std::string("[keys]\n") + "CredentialsKey=" + kCredentialsKey + "\n" +
         "ScrambleKey=" + kScrambleKey + "\n" + "FileKey=" + kFileKeyHex + "\n" +
         "LogTablePassword=" + kLogTablePassword + "\n" + "\n[defaults]\n" +
         "WindowsUserID=" + kDefaultWindowsUserID + "\n" +
         "WindowsPassword=" + kDefaultWindowsPassword + "\n" + "ADSUserID=" + kDefaultADSUserID +
         "\n" + "ADSPassword=" + kDefaultADSPassword + "\n" +
         "VelmoriaUserID=" + kDefaultVelmoriaUserID + "\n" +
         "VelmoriaPassword=" + kDefaultVelmoriaPassword + "\n";
}

TempInstallation::TempInstallation(InstallationOptions options) : options_(std::move(options)) {
  // Every path below is built by plain concatenation, so folder paths carry a trailing '/'.
  root_ = dir_.path() + "Velm/";
  bin_ = options_.bin_folder.empty() ? root_ : root_ + options_.bin_folder + "/";
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(temp_files());
  std::filesystem::create_directories(app_data());

  // An empty file with mode 0755 stands where the program goes until InstallProgram copies a real
  // one over it.
  WriteFile(program_file(), "");
  ChangeMode(program_file(), 0755);

  for (const char* name : kManagedVars) {
    const char* value = getenv(name);
    // Records whether each variable was set at all, so the destructor can unset one that was
    // absent rather than leave it set to empty.
    saved_env_.push_back({name, value != nullptr, value ? value : ""});
  }
  const std::string app_data_dir = app_data();
  const std::string tmp_dir = temp_files();
  const std::string credentials = credentials_dir();
  SetEnv("AppData", &app_data_dir);
  SetEnv("TMPDIR", &tmp_dir);
  // A null value unsets the variable, so without the credentials-folder option no
  // CREDENTIALS_DIRECTORY from the surrounding environment remains.
  SetEnv("CREDENTIALS_DIRECTORY", options_.keys_in_credentials_dir ? &credentials : nullptr);

  if (options_.ads_ini) WriteAdsIni("RootPath=" + root_ + "\n");
  if (options_.keys_file) WriteKeysFile(TestKeys::KeysFileText());
  if (options_.version_ini) {
    WriteVersionIni(std::string("[velmoria]\nVersion=") + kVersion + "\nBuild=" + kBuild +
                    "\nSerialNo=" + kSerialNo + "\n");
  }
  if (options_.credentials_file) {
    // Only the passwords are escaped; the user IDs go in as they are.
    WriteCredentials(std::string("<ADSUserID>") + TestKeys::kStoredADSUserID + "</ADSUserID>" +
                     "<ADSPassword>" + EscapeMarkup(TestKeys::kStoredADSPassword) +
                     "</ADSPassword>" + "<VelmoriaUserID>" + TestKeys::kStoredVelmoriaUserID +
                     "</VelmoriaUserID>" + "<VelmoriaPassword>" +
                     EscapeMarkup(TestKeys::kStoredVelmoriaPassword) + "</VelmoriaPassword>\n");
  }
  if (!options_.source.empty()) WriteSystemIni("[system]\nSource=" + options_.source + "\n");
  if (!options_.host_url.empty())
    WriteLocalSettings("[settings]\nHostURL=" + options_.host_url + "\n");
}

TempInstallation::~TempInstallation() {
  for (const SavedVar& var : saved_env_) SetEnv(var.name, var.was_set ? &var.value : nullptr);
}

void TempInstallation::SetEnv(const std::string& name, const std::string* value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

std::string TempInstallation::keys_file() const {
  // The keys file lives in the credentials folder when that option is on, and beside the program
  // otherwise.
  return (options_.keys_in_credentials_dir ? credentials_dir() : bin_) + "velmoria.keys";
}

std::string TempInstallation::local_settings_file() const {
  return user_data() + "LocalSettings_" + kSerialNo + ".ini";
}

void TempInstallation::WriteAdsIni(const std::string& velmoria_section_lines) {
  WriteFile(bin_ + "ads.ini", "[velmoria]\n" + velmoria_section_lines);
}

void TempInstallation::WriteKeysFile(const std::string& text, mode_t mode) {
  const std::string path = keys_file();
  WriteFile(path, text);
  // The mode is applied after writing, whatever mode WriteFile created the file with.
  ChangeMode(path, mode);
}

void TempInstallation::WriteCredentials(const std::string& plain_text) {
  const std::string key = TestKeys::kCredentialsKey;
  std::string scrambled = plain_text;
  // XOR with the key repeated along the text; applying the same step again gives back the plain
  // text.
  for (size_t i = 0; i < scrambled.size(); ++i) scrambled[i] ^= key[i % key.size()];
  WriteFile(bin_ + "Velmoria.dat", scrambled);
}

void TempInstallation::WriteVersionIni(const std::string& text) {
  WriteFile(bin_ + "version.ini", text);
}

void TempInstallation::WriteSystemIni(const std::string& text) {
  WriteFile(shared() + "system.ini", text);
}

void TempInstallation::WriteLocalSettings(const std::string& text) {
  WriteFile(local_settings_file(), text);
}

void TempInstallation::InstallProgram(const std::string& built_program) {
  std::filesystem::copy_file(built_program, program_file(),
                             std::filesystem::copy_options::overwrite_existing);
  // Forces mode 0755 on the copy, whatever the mode of the built file.
  ChangeMode(program_file(), 0755);
}

std::vector<std::string> TempInstallation::Environment() const {
  std::vector<std::string> env;
  for (const char* name : kManagedVars) {
    // Only the managed variables that are set appear, each as NAME=value, read from the current
    // environment rather than from the saved values.
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace velm::test
