/*
 * Reads, writes and sweeps an instruction's hidden state files. Every write goes through
 * ReplaceWhole, so a reader sees either the old content or the new one. Reads treat a file that is
 * missing or unreadable as no state at all. The sweep unlinks leftover temporaries and state whose
 * instruction file is gone.
 */
#include "distribution/uInstructionState.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "util/VelmError.h"

namespace velm {
namespace {

constexpr const char* kPrintedSuffix = ".printed";
constexpr const char* kOutcomeSuffix = ".outcome";
constexpr const char* kTempSuffix = ".tmp";

// Folder "site/", name "A.ini" and suffix ".printed" give "site/.A.ini.printed".
std::string StateFile(const std::string& folder, const std::string& name, const char* suffix) {
  return folder + "." + name + suffix;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The whole file; false when it cannot be read.
bool ReadWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reading to the end sets eofbit and failbit; only badbit means the read went wrong.
  return !in.bad();
}

[[noreturn]] void WriteFailed(const std::string& path, int code) {
  throw EInOutError(
      "Error " + std::to_string(code) + " writing file: " + path + " (" + std::strerror(code) + ")",
      code);
}

void ReplaceWhole(const std::string& path, const std::string& text) {
  const std::string temp = path + kTempSuffix;
  // The temporary is path + ".tmp", made readable by the owner only and truncated if an
  // interrupted write left one.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) WriteFailed(temp, errno);
  const char* data = text.data();
  size_t left = text.size();
  int code = 0;
  while (left > 0 && code == 0) {
    const ssize_t n = ::write(fd, data, left);
    // An interrupted write is retried with the same data.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes no bytes and sets no errno becomes EIO, so the loop cannot spin.
      code = n < 0 ? errno : EIO;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // The data is on disk before the rename, so the renamed file never has missing content.
  if (code == 0 && ::fdatasync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  // Renamed only when every earlier step succeeded, so a failed write never replaces the old file.
  if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    WriteFailed(path, code);
  }
}

}  // namespace

int LoadCopiesPrinted(const std::string& folder, const std::string& name) {
  std::string text;
  if (!ReadWhole(StateFile(folder, name, kPrintedSuffix), text)) return 0;
  try {
    // stoi skips leading spaces and stops at the newline, so "3\n" gives 3; zero or negative gives
    // 0, and text that is not a number or is out of range throws and gives 0.
    const int copies = std::stoi(text);
    return copies > 0 ? copies : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

void SaveCopiesPrinted(const std::string& folder, const std::string& name, int copies) {
  // The trailing newline is harmless, since LoadCopiesPrinted's stoi stops at it.
  ReplaceWhole(StateFile(folder, name, kPrintedSuffix), std::to_string(copies) + "\n");
}

std::string LoadOutcome(const std::string& folder, const std::string& name) {
  std::string text;
  // The text is returned as written, with no trimming.
  return ReadWhole(StateFile(folder, name, kOutcomeSuffix), text) ? text : "";
}

void SaveOutcome(const std::string& folder, const std::string& name, const std::string& error) {
  ReplaceWhole(StateFile(folder, name, kOutcomeSuffix), error);
}

// Failures are ignored, since either file may never have been written.
void EraseInstructionState(const std::string& folder, const std::string& name) {
  ::unlink(StateFile(folder, name, kPrintedSuffix).c_str());
  ::unlink(StateFile(folder, name, kOutcomeSuffix).c_str());
}

void EraseStrayInstructionState(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stray;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // Only hidden names are candidates; "..", size 2, matches no suffix below.
    if (name.size() < 2 || name[0] != '.') continue;
    const bool temp = EndsWith(name, kTempSuffix);
    // A left temporary means an interrupted write, so it is stray whether or not its instruction
    // exists.
    if (temp) name.resize(name.size() - std::strlen(kTempSuffix));
    for (const char* suffix : {kPrintedSuffix, kOutcomeSuffix}) {
      if (!EndsWith(name, suffix)) continue;
      // ".A.ini.printed" (14 characters) gives substr(1, 14 - 1 - 8), which is "A.ini".
      const std::string instruction = name.substr(1, name.size() - 1 - std::strlen(suffix));
      if (temp || ::access((folder + instruction).c_str(), F_OK) != 0) {
        stray.push_back(entry->d_name);
      }
    }
  }
  ::closedir(dir);
  // Unlinked after the listing is closed, so the folder is not changed while readdir walks it.
  for (const std::string& name : stray) ::unlink((folder + name).c_str());
}

}  // namespace velm
