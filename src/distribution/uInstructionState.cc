#include "distribution/uInstructionState.h"

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "util/AtomicFile.h"

namespace velm {
namespace {

constexpr const char* kPrintedSuffix = ".printed";
constexpr const char* kOutcomeSuffix = ".outcome";
constexpr const char* kTempSuffix = ".tmp";

std::string StateFile(const std::string& folder, const std::string& name, const char* suffix) {
  return folder + "." + name + suffix;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// "." + instruction + a state suffix.
bool IsStateFileName(const std::string& name) {
  return name.size() >= 2 && name[0] == '.' &&
         (EndsWith(name, kPrintedSuffix) || EndsWith(name, kOutcomeSuffix));
}

// The whole file; false when it cannot be read.
bool ReadWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A kill leaves either the old content or the new one; the temporary it may
// leave behind ends in kTempSuffix and is cleared as stray.
void ReplaceWhole(const std::string& path, const std::string& text) {
  AtomicFile file(path, kTempSuffix);
  file.Write(text);
  file.Commit();
}

}  // namespace

int LoadCopiesPrinted(const std::string& folder, const std::string& name) {
  std::string text;
  if (!ReadWhole(StateFile(folder, name, kPrintedSuffix), text)) return 0;
  try {
    const int copies = std::stoi(text);
    return copies > 0 ? copies : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

void SaveCopiesPrinted(const std::string& folder, const std::string& name, int copies) {
  ReplaceWhole(StateFile(folder, name, kPrintedSuffix), std::to_string(copies) + "\n");
}

std::string LoadOutcome(const std::string& folder, const std::string& name) {
  std::string text;
  return ReadWhole(StateFile(folder, name, kOutcomeSuffix), text) ? text : "";
}

void SaveOutcome(const std::string& folder, const std::string& name, const std::string& error) {
  ReplaceWhole(StateFile(folder, name, kOutcomeSuffix), error);
}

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
    if (name.size() < 2 || name[0] != '.') continue;
    // A temporary left by a kill: "." + state file name + "." + token + kTempSuffix.
    if (EndsWith(name, kTempSuffix)) {
      name.resize(name.size() - std::strlen(kTempSuffix));
      const size_t token = name.rfind('.');
      if (name[1] == '.' && token != std::string::npos && token > 1)
        name = name.substr(1, token - 1);
      if (IsStateFileName(name)) stray.push_back(entry->d_name);
      continue;
    }
    for (const char* suffix : {kPrintedSuffix, kOutcomeSuffix}) {
      if (!EndsWith(name, suffix)) continue;
      const std::string instruction = name.substr(1, name.size() - 1 - std::strlen(suffix));
      if (::access((folder + instruction).c_str(), F_OK) != 0) stray.push_back(entry->d_name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : stray) ::unlink((folder + name).c_str());
}

}  // namespace velm
