/*
 * Keeps each instruction's durable notes as hidden files in its folder and reads them back after a
 * restart. State records are key=value lines whose text values are escaped onto one line, orphan
 * drops are count-tab-name lines, and outcomes are the bare error text. Every write goes through
 * ReplaceWhole, and saving a state record also removes the older copies-only record. The loaders
 * treat a missing file as empty, and the state and orphan loaders also treat an unreadable one as
 * missing, while LoadOutcome raises. EraseStrayInstructionState sweeps records and leftover
 * temporaries whose instruction file is gone.
 */
#include "distribution/InstructionRecords.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "distribution/LineText.h"
#include "util/AtomicFile.h"
#include "util/VelmError.h"

namespace velm {
namespace {

constexpr const char* kStateSuffix = ".state";
constexpr const char* kPrintedSuffix = ".printed";  // earlier releases: the copies count only
constexpr const char* kOutcomeSuffix = ".outcome";
constexpr const char* kTempSuffix = ".tmp";
constexpr const char* kOrphansFile = ".orphans";

// The folder is joined without a separator, so it must end in one: "/site/", "A.INI", ".state"
// gives "/site/.A.INI.state".
std::string StateFile(const std::string& folder, const std::string& name, const char* suffix) {
  return folder + "." + name + suffix;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// "." + instruction + a record suffix.
bool IsStateFileName(const std::string& name) {
  return name.size() >= 2 && name[0] == '.' &&
         (EndsWith(name, kStateSuffix) || EndsWith(name, kPrintedSuffix) ||
          EndsWith(name, kOutcomeSuffix));
}

// The whole file; false when it does not exist, raises when it cannot be read.
bool ReadWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Relies on the errno left by the failed open: only a missing file counts as absent, and any
    // other failure raises.
    if (errno == ENOENT) return false;
    throw EInOutError("Error " + std::to_string(errno) + " opening file for read: " + path, errno);
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Only bad() signals an error here, because reaching the end of the file sets eof and fail as
  // well.
  if (in.bad()) throw EInOutError("Error reading file: " + path, EIO);
  return true;
}

// Any read error is reported as a missing file.
bool ReadWholeQuietly(const std::string& path, std::string& text) {
  try {
    return ReadWhole(path, text);
  } catch (const EInOutError&) {
    return false;
  }
}

// A kill leaves either the old content or the new one; the temporary it may
// leave behind ends in kTempSuffix and is cleared as stray.
void ReplaceWhole(const std::string& path, const std::string& text) {
  AtomicFile file(path, kTempSuffix);
  file.Write(text);
  file.Commit();
}

// Returns 0 for non-numeric, zero or negative text: "3x" gives 3, "-2" gives 0, and "" gives 0.
int64_t Number(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && value > 0 ? value : 0;
}

}  // namespace

InstructionRecord LoadInstructionRecord(const std::string& folder, const std::string& name) {
  InstructionRecord record;
  std::string text;
  // Without a ".state" file, falls back to the older ".printed" file, which holds only the copies
  // count.
  if (!ReadWholeQuietly(StateFile(folder, name, kStateSuffix), text)) {
    if (ReadWholeQuietly(StateFile(folder, name, kPrintedSuffix), text))
      record.copies_printed = static_cast<int>(Number(text));
    return record;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    // Lines without "=" are skipped, unknown keys are ignored, and a repeated key keeps its last
    // value. The value is everything after the first "=".
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "copies") record.copies_printed = static_cast<int>(Number(value));
    if (key == "files") record.files_written = static_cast<int>(Number(value));
    if (key == "folder") record.folder = UnescapeLineText(value);
    // Only exactly "1" marks the output as made; any other value leaves it false.
    if (key == "made") record.output_made = value == "1";
    if (key == "outcome") record.outcome = UnescapeLineText(value);
    if (key == "since") record.failing_since = Number(value);
    if (key == "attempts") record.attempts = static_cast<int>(Number(value));
    if (key == "next") record.next_attempt = Number(value);
    if (key == "reason") record.reason = UnescapeLineText(value);
  }
  return record;
}

void SaveInstructionRecord(const std::string& folder, const std::string& name,
                           const InstructionRecord& record) {
  std::string text;
  text += "copies=" + std::to_string(record.copies_printed) + "\n";
  text += "files=" + std::to_string(record.files_written) + "\n";
  text += "folder=" + EscapeLineText(record.folder) + "\n";
  text += std::string("made=") + (record.output_made ? "1" : "0") + "\n";
  text += "outcome=" + EscapeLineText(record.outcome) + "\n";
  text += "since=" + std::to_string(record.failing_since) + "\n";
  text += "attempts=" + std::to_string(record.attempts) + "\n";
  text += "next=" + std::to_string(record.next_attempt) + "\n";
  text += "reason=" + EscapeLineText(record.reason) + "\n";
  ReplaceWhole(StateFile(folder, name, kStateSuffix), text);
  ::unlink(StateFile(folder, name, kPrintedSuffix).c_str());
}

std::string LoadOutcome(const std::string& folder, const std::string& name) {
  std::string text;
  return ReadWhole(StateFile(folder, name, kOutcomeSuffix), text) ? text : "";
}

void SaveOutcome(const std::string& folder, const std::string& name, const std::string& error) {
  ReplaceWhole(StateFile(folder, name, kOutcomeSuffix), error);
}

std::map<std::string, int> LoadOrphanDrops(const std::string& folder) {
  std::map<std::string, int> drops;
  std::string text;
  if (!ReadWholeQuietly(folder + kOrphansFile, text)) return drops;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    // Skips lines with no tab or an empty name. Counts of zero or below are dropped, and the name
    // is everything after the first tab.
    if (tab == std::string::npos || tab + 1 == line.size()) continue;
    const int count = static_cast<int>(Number(line.substr(0, tab)));
    if (count > 0) drops[line.substr(tab + 1)] = count;
  }
  return drops;
}

void SaveOrphanDrops(const std::string& folder, const std::map<std::string, int>& drops) {
  // With no drops left, the file is removed instead of being written empty.
  if (drops.empty()) {
    ::unlink((folder + kOrphansFile).c_str());
    return;
  }
  std::string text;
  for (const auto& [name, count] : drops) text += std::to_string(count) + "\t" + name + "\n";
  ReplaceWhole(folder + kOrphansFile, text);
}

void EraseInstructionState(const std::string& folder, const std::string& name) {
  for (const char* suffix : {kStateSuffix, kPrintedSuffix, kOutcomeSuffix})
    ::unlink(StateFile(folder, name, suffix).c_str());
}

std::set<std::string> EraseStrayInstructionState(const std::string& folder) {
  std::set<std::string> kept;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return kept;
  std::vector<std::string> stray;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // Only hidden names can be records or their temporaries.
    if (name.size() < 2 || name[0] != '.') continue;
    // A temporary left by a kill: "." + record file name + "." + token + kTempSuffix.
    if (EndsWith(name, kTempSuffix)) {
      // "..A.INI.state.x1.tmp" loses its suffix to become "..A.INI.state.x1". Cutting at the last
      // "." and dropping the first character then gives ".A.INI.state". Matching temporaries are
      // erased whether or not their instruction still exists.
      name.resize(name.size() - std::strlen(kTempSuffix));
      const size_t token = name.rfind('.');
      if (name[1] == '.' && token != std::string::npos && token > 1)
        name = name.substr(1, token - 1);
      if (IsStateFileName(name) || name == kOrphansFile) stray.push_back(entry->d_name);
      continue;
    }
    for (const char* suffix : {kStateSuffix, kPrintedSuffix, kOutcomeSuffix}) {
      if (!EndsWith(name, suffix)) continue;
      // ".A.INI.state" yields "A.INI": the text between the leading "." and the suffix.
      const std::string instruction = name.substr(1, name.size() - 1 - std::strlen(suffix));
      // A record whose instruction file has gone is stray; otherwise its instruction is reported
      // as kept.
      if (::access((folder + instruction).c_str(), F_OK) != 0) {
        stray.push_back(entry->d_name);
      } else {
        kept.insert(instruction);
      }
    }
  }
  ::closedir(dir);
  // Erasing waits until the listing is closed, so the directory is not changed while it is being
  // read.
  for (const std::string& name : stray) ::unlink((folder + name).c_str());
  return kept;
}

}  // namespace velm
