/*
 * Finds and reads the installation's keys file. LocateKeysFile chooses the path, and ReadKeysFile
 * first checks that the file can be opened, then reads the required keys from [keys], validating
 * the length or format of each, and throws an EVelmError at the first bad key. The optional keys
 * and the [defaults] credentials follow. A keys file readable by group or others does not stop
 * reading; it only adds a warning to the result. WipeSecret clears temporary secret text so that
 * it does not linger in memory.
 */
#include "config/KeysFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "util/Environment.h"
#include "util/FolderWalk.h"
#include "util/IniFile.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/VelmError.h"

namespace velm {

namespace {

constexpr char kPrefix[] = "uGlobal.Initialization: ";

[[noreturn]] void Fail(const std::string& text) {
  throw EVelmError(kPrefix + text);
}

// The file must be readable by us; an INI reader would silently see it empty.
void CheckReadable(const std::string& path) {
  // Opening the file, not just testing that it exists, gives the real errno (for example EACCES),
  // which becomes both the message and the error code.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    throw EInOutError(
        kPrefix + std::string("Cannot read the keys file ") + path + " Error=" + IntToStr(code),
        code);
  }
  close(fd);
}

std::string RequiredKey(const TIniFile& ini, const std::string& key) {
  std::string value = ini.ReadString("keys", key, "");
  // A key that is present but blank counts as missing.
  if (value.empty()) Fail(key + " is missing from the keys file " + ini.path());
  return value;
}

[[noreturn]] void Malformed(const TIniFile& ini, const std::string& key, const std::string& rule) {
  Fail(key + " in the keys file " + ini.path() + " must be " + rule);
}

bool AllPrintable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 32 && c <= 126; });
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits into 16 bytes; false on anything else.
bool DecodeHexKey(const std::string& hex, std::string& bytes) {
  // For example, the digit pair "aF" gives 10 * 16 + 15 = 175 for that byte.
  if (hex.size() != 32) return false;
  std::string out(16, '\0');
  for (size_t i = 0; i < 16; ++i) {
    const int high = HexDigitValue(hex[2 * i]);
    const int low = HexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      // On a bad digit, the partly decoded bytes are wiped and `bytes` is left untouched.
      WipeSecret(out);
      return false;
    }
    out[i] = static_cast<char>(high * 16 + low);
  }
  bytes = std::move(out);
  return true;
}

std::string PermissionWarning(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  // Any group or other read bit triggers the warning; a file that cannot be stat'ed gives none.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return "";
  return "Warning: the keys file " + path +
         " can be read by group or others; make it readable by its owner only (chmod 600)";
}

}  // namespace

void WipeSecret(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  // Keep the compiler from dropping the stores to a buffer about to be released.
  asm volatile("" : : "r"(secret.data()) : "memory");
  // Clearing after the fill leaves the string empty, so later code sees the secret as unset.
  secret.clear();
}

std::string KeysSourceFile() {
  return Trim(GetEnvVar(kKeysSourceVariable));
}

// The first place that has the file wins: the CREDENTIALS_DIRECTORY provided by systemd, then the
// program's folder, then PATH. An empty bin folder skips the second step.
std::string LocateKeysFile(const std::string& bin_folder) {
  const std::string credentials_dir = GetEnvVar("CREDENTIALS_DIRECTORY");
  if (!IsBlank(credentials_dir)) {
    const std::string candidate = AddSlash(credentials_dir) + kKeysFileName;
    if (FileFound(candidate)) return candidate;
  }
  if (!bin_folder.empty() && FileFound(bin_folder + kKeysFileName)) {
    return bin_folder + kKeysFileName;
  }
  return FindOnPath(kKeysFileName);
}

KeysFileContent ReadKeysFile(const std::string& path) {
  CheckReadable(path);
  const TIniFile ini(path);
  KeysFileContent content;
  content.path = path;

  InstallationKeys& keys = content.keys;
  keys.credentials_key = RequiredKey(ini, "CredentialsKey");
  // Lengths are counted in bytes of the value as read from the file.
  if (keys.credentials_key.size() != 9) Malformed(ini, "CredentialsKey", "9 characters");

  keys.scramble_key = RequiredKey(ini, "ScrambleKey");
  if (keys.scramble_key.size() != 63 || !AllPrintable(keys.scramble_key)) {
    Malformed(ini, "ScrambleKey", "63 printable characters");
  }

  std::string file_key_hex = RequiredKey(ini, "FileKey");
  const bool decoded = DecodeHexKey(file_key_hex, keys.file_key);
  // The hex text is wiped before a possible throw, so it does not outlive this call even when the
  // key is malformed.
  WipeSecret(file_key_hex);
  if (!decoded) Malformed(ini, "FileKey", "32 hexadecimal digits");

  // Only other programs of the suite encrypt a table with it; optional here.
  keys.log_table_password = ini.ReadString("keys", "LogTablePassword", "");
  // The database server's password (remote server type); libpq's own
  // password file serves as well.
  keys.remote_server_password = ini.ReadString("keys", "RemoteServerPassword", "");

  CredentialDefaults& d = content.defaults;
  d.WindowsUserID = ini.ReadString("defaults", "WindowsUserID", "");
  d.WindowsPassword = ini.ReadString("defaults", "WindowsPassword", "");
  d.ADSUserID = ini.ReadString("defaults", "ADSUserID", "");
  d.ADSPassword = ini.ReadString("defaults", "ADSPassword", "");
  d.VelmoriaUserID = ini.ReadString("defaults", "VelmoriaUserID", "");
  d.VelmoriaPassword = ini.ReadString("defaults", "VelmoriaPassword", "");

  const std::string warning = PermissionWarning(path);
  // The warning goes back to the caller instead of stopping the read, since the keys themselves
  // are valid.
  if (!warning.empty()) content.warnings.push_back(warning);
  return content;
}

}  // namespace velm
