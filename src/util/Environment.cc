/*
 * Wraps queries on the process's surroundings: the current folder, the running program's path, a
 * search for a file over fixed folders and PATH, a settings folder chosen from environment
 * variables, and the computer name. Most of these return an empty string on failure rather than
 * raising. ChangeDir raises only when a folder it has just created still cannot be entered.
 */
#include "util/Environment.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/FileOps.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/VelmError.h"
#include "util/zDate.h"

namespace velm {

namespace {

std::string CodeText(int code) {
  return std::to_string(code);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The process-wide current-folder slot.
std::string& SavedDirSlot() {
  static std::string slot;
  return slot;
}

}  // namespace

bool ChangeDir(const std::string& folder) {
  if (IsBlank(folder)) return false;
  std::string dir = RemoveSlash(folder);
  // RemoveSlash leaves nothing of "/", and the empty result stands for the root.
  if (dir.empty()) dir = "/";
  if (chdir(dir.c_str()) == 0) return true;
  // Only a missing folder is created; any other chdir failure returns false.
  if (errno != ENOENT) return false;
  if (!MakeDir(dir)) return false;
  if (chdir(dir.c_str()) != 0) {
    const int code = errno;
    throw EInOutError("I/O error " + CodeText(code) + " changing to folder " + dir, code);
  }
  return true;
}

std::string CurrentDir() {
  std::string buffer(4096, '\0');
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles until the path
  // fits.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buffer.resize(buffer.size() * 2);
  }
  // c_str cuts the string at the NUL that getcwd wrote.
  return buffer.c_str();
}

void SaveCurrentDir() {
  SavedDirSlot() = CurrentDir();
}

void RestoreCurrentDir() {
  ChangeDir(SavedDirSlot());
}

std::string ProgramFile() {
  std::string buffer(4096, '\0');
  // readlink writes no terminating NUL; n is the length and sizes the result.
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "";
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::string ProgramFolder() {
  return ExtractFolder(ProgramFile());
}

std::string TempFolder() {
  const std::string tmp = GetEnvVar("TMPDIR");
  return IsBlank(tmp) ? "/tmp/" : AddSlash(tmp);
}

std::string FindOnPath(const std::string& file_name) {
  const std::string name = TrimRight(file_name);
  if (name.empty()) return "";
  std::vector<std::string> candidates;
  if (name.find('/') != std::string::npos) {
    // A name with a slash is tried only as given, with relative names taken against the current
    // folder.
    candidates.push_back(name[0] == '/' ? name : AddSlash(CurrentDir()) + name);
  } else {
    candidates.push_back(ProgramFolder() + name);
    candidates.push_back(AddSlash(CurrentDir()) + name);
    candidates.push_back("/etc/velmoria/" + name);
    const char* path_env = getenv("PATH");
    const std::string path = path_env ? path_env : "";
    size_t start = 0;
    for (;;) {
      const size_t colon = path.find(':', start);
      // When colon is npos the substring runs to the end. For PATH "/bin::/usr/bin" the candidates
      // are "/bin/", the current folder and "/usr/bin/", each followed by the name.
      const std::string dir = path.substr(start, colon - start);
      // An empty PATH entry means the current folder.
      candidates.push_back(dir.empty() ? AddSlash(CurrentDir()) + name : AddSlash(dir) + name);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const std::string& candidate : candidates) {
    if (IsRegularFile(candidate)) {
      const std::string found = TrimRight(candidate);
      // The first regular file wins. If its path is longer than 127 characters the result is
      // empty, and later candidates are not tried.
      return found.size() <= 127 ? found : "";
    }
  }
  return "";
}

std::string AppDataFolder(const std::string& sub_folder, bool create) {
  std::string base = GetEnvVar("AppData");
  if (IsBlank(base)) base = GetEnvVar("XDG_CONFIG_HOME");
  if (IsBlank(base)) {
    const std::string home = GetEnvVar("HOME");
    if (!IsBlank(home)) base = AddSlash(home) + ".config";
  }
  // The order is AppData, then XDG_CONFIG_HOME, then HOME's .config, else the temporary folder.
  std::string folder = IsBlank(base) ? TempFolder() : AddSlash(base);
  if (!IsBlank(sub_folder)) folder += TrimRight(sub_folder) + "/";
  if (create) ForceDir(folder);
  return folder;
}

std::string ComputerName() {
  std::string name = GetEnvVar("COMPUTERNAME");
  if (IsBlank(name)) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) name = host;
  }
  if (!IsBlank(name)) return UpperCase(name);
  std::string digits = NowTimeStr();
  digits.erase(std::remove(digits.begin(), digits.end(), ':'), digits.end());
  // With no name from the environment or the host, a name is built from today's date and the time
  // with its colons removed.
  return "PC" + DateToYMD(TodayStr()) + digits;
}

std::string GetEnvVar(const std::string& name) {
  const char* value = getenv(name.c_str());
  if (value == nullptr) return "";
  const std::string text = value;
  // A value longer than 255 characters is treated as unset.
  return text.size() <= 255 ? text : "";
}

std::string WindowsFolder() {
  return "/";
}

int GetFontDpi() {
  // The value lived in the Windows registry, which this platform does not
  // have: the key counts as one that cannot be opened.
  return 0;
}

}  // namespace velm
