#include "util/FolderWalk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/EventLoop.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/VelmError.h"
#include "util/zDate.h"

namespace velm {

namespace {

std::string CodeText(int code) {
  return std::to_string(code);
}

bool HasWildcard(const std::string& name) {
  return name.find_first_of("*?") != std::string::npos;
}

bool IsHiddenName(const std::string& name) {
  return !name.empty() && name[0] == '.';
}

// The folder part of a name or mask as a directory to open ("" is the current one).
std::string DirToOpen(const std::string& folder) {
  return folder.empty() ? "." : folder;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An ordinary file by itself: regular and not hidden.
bool IsOrdinaryFile(const std::string& path) {
  return IsRegularFile(path) && !IsHiddenName(FileNameOf(path));
}

bool EntryIsRegular(const std::string& folder, const dirent* entry) {
  if (entry->d_type == DT_REG) return true;
  if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) return false;
  return IsRegularFile(folder + entry->d_name);
}

// Calls `visit` with the name of every regular file in `folder` ("" = current)
// that matches `mask`, in directory order. `pump_every` > 0 pumps the loop
// after that many directory entries.
template <typename Visit>
void ScanFolder(const std::string& folder, const std::string& mask, bool include_hidden,
                int pump_every, Visit visit) {
  DIR* dir = opendir(DirToOpen(folder).c_str());
  if (dir == nullptr) return;
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  int steps = 0;
  while (const dirent* entry = readdir(dir)) {
    // Re-entrant: the heartbeat and a stop request may run here. The walk goes
    // on: the caller gets what readdir saw, and files may come or go meanwhile.
    if (pump_every > 0 && ++steps % pump_every == 0) PumpOnce();
    const std::string name = entry->d_name;
    if (!include_hidden && IsHiddenName(name)) continue;
    if (!MatchesMask(name, mask)) continue;
    if (!EntryIsRegular(prefix, entry)) continue;
    visit(name);
  }
  closedir(dir);
}

unsigned char UpperByte(char c) {
  return static_cast<unsigned char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
}

// UpperCase(a) < UpperCase(b), compared in place: sorting a large folder
// must not copy every name at every comparison.
bool LessIgnoringCase(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const unsigned char ua = UpperByte(a[i]), ub = UpperByte(b[i]);
    if (ua != ub) return ua < ub;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // names that differ only in case: a stable, predictable order
}

// Gives the file an owner write permission, the counterpart of clearing the
// read-only attribute.
void ClearReadOnly(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
    chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
  }
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool FileFound(const std::string& name_or_mask) {
  if (IsBlank(name_or_mask)) return false;
  if (!HasWildcard(name_or_mask)) return IsOrdinaryFile(name_or_mask);
  bool found = false;
  ScanFolder(ExtractFolder(name_or_mask), FileNameOf(name_or_mask), false, 0,
             [&](const std::string&) { found = true; });
  return found;
}

std::string FileDateStr(const std::string& name) {
  std::string path = name;
  if (HasWildcard(name)) {
    // The first entry of any kind that matches, in name order.
    const std::string folder = ExtractFolder(name);
    const std::string mask = FileNameOf(name);
    std::vector<std::string> names;
    if (DIR* dir = opendir(DirToOpen(folder).c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string n = entry->d_name;
        if (n != "." && n != ".." && MatchesMask(n, mask)) names.push_back(n);
      }
      closedir(dir);
    }
    if (names.empty()) return "";
    path = folder + *std::min_element(names.begin(), names.end(), LessIgnoringCase);
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  return DateStrOfUnixTime(static_cast<int64_t>(st.st_mtime));
}

bool EraseFiles(const std::string& name_or_mask) {
  if (!HasWildcard(name_or_mask)) {
    return unlink(name_or_mask.c_str()) == 0 || errno == ENOENT;
  }
  const std::string folder = ExtractFolder(name_or_mask);
  std::vector<std::string> names;
  ScanFolder(folder, FileNameOf(name_or_mask), false, 0,
             [&](const std::string& n) { names.push_back(n); });
  bool all_gone = true;
  for (const std::string& n : names) {
    if (unlink((folder + n).c_str()) != 0 && errno != ENOENT) all_gone = false;
  }
  return all_gone;
}

void EraseFilesEx(const std::string& folder, const std::string& mask) {
  const std::string dir = AddSlash(folder);
  std::vector<std::string> names;
  ListFiles(dir, mask, "NAME", true, names);
  for (const std::string& n : names) {
    const std::string path = dir + n;
    ClearReadOnly(path);
    if (unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    const int code = errno;
    throw EVelmError("EraseFilesEx failed.  Path=" + dir + " File=" + n +
                     " Error=" + CodeText(code));
  }
}

bool EraseFolderFiles(const std::string& folder, const std::string& mask) {
  const std::string dir = AddSlash(folder);
  std::vector<std::string> names;
  ListFiles(dir, mask, "NAME", true, names);
  bool all_gone = true;
  for (const std::string& n : names) {
    ClearReadOnly(dir + n);
    if (!EraseFiles(dir + n)) all_gone = false;
  }
  return all_gone;
}

void ListFiles(const std::string& folder, const std::string& mask, const std::string& sort_key,
               bool include_hidden, std::vector<std::string>& list) {
  (void)sort_key;  // "NAME" (or empty) is the only key the system uses
  std::string dir = folder;
  if (dir.empty() || dir.back() != '/') dir += '/';
  list.clear();
  ScanFolder(dir, mask, include_hidden, 201, [&](const std::string& n) { list.push_back(n); });
  std::sort(list.begin(), list.end(), LessIgnoringCase);
}

void PurgeFiles(const std::string& folder, const std::string& mask, int days) {
  const std::string file_mask = IsBlank(mask) ? "*.*" : mask;
  std::string dir;
  if (!folder.empty()) {
    if (!IsDirectory(folder)) return;
    dir = AddSlash(folder);
  }
  std::vector<std::string> names;
  ScanFolder(dir, file_mask, false, 0, [&](const std::string& n) { names.push_back(n); });
  const std::string today = days != 0 ? TodayStr() : std::string();
  int visited = 0;
  for (const std::string& n : names) {
    try {
      const std::string path = dir + n;
      const bool keep = days != 0 && DateDiffDays(today, FileDateStr(path)) <= days;
      if (!keep) EraseFiles(path);
    } catch (...) {
      // One file that cannot be read or erased does not stop the purge.
    }
    // Re-entrant: the heartbeat and a stop request may run here; the purge
    // goes on over the names it listed (a missing one is skipped above).
    if (++visited % 101 == 0) PumpOnce();
  }
}

int CountFiles(const std::string& mask) {
  const std::string m = IsBlankText(mask) ? "*.*" : mask;
  if (!HasWildcard(m)) return IsOrdinaryFile(m) ? 1 : 0;
  int count = 0;
  ScanFolder(ExtractFolder(m), FileNameOf(m), false, 0, [&](const std::string&) { ++count; });
  return count;
}

}  // namespace velm
