// Profile files over arbitrary content: reading never fails, and a write that
// is accepted reads back the same, in memory and from the replaced file, while
// every other value the file held stays as it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "util/IniFile.h"
#include "util/Text.h"
#include "util/VelmError.h"

namespace {

// One temp folder per fuzzing process, made on the first call and reused by every input after it;
// aborts if mkdtemp fails.
std::string IniPath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-ini-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern + "/settings.ini";
  }();
  return path;
}

void WriteFile(const std::string& path, const std::string& text) {
  // "wb" truncates, so each input replaces the last. Empty text leaves an empty file.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) std::abort();
  std::fclose(file);
}

// Section and key names as they appear in the text, so lookups meet real entries.
void CollectNames(const std::string& text, std::vector<std::string>& sections,
                  std::vector<std::string>& keys) {
  size_t start = 0;
  // Stops after 64 names in all, so Read's section-by-key product stays small.
  while (start < text.size() && sections.size() + keys.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = velm::Trim(text.substr(start, end - start));
    if (!line.empty() && line[0] == '[') {
      const size_t close = line.rfind(']');
      // Takes the text up to the last ']', or to the line's end when there is none: "[ab]c]" gives
      // "ab]c".
      sections.push_back(close == std::string::npos ? line.substr(1) : line.substr(1, close - 1));
    } else if (const size_t eq = line.find('='); eq != std::string::npos) {
      // The key is everything before the first '=', untrimmed: "k = v" gives "k ".
      keys.push_back(line.substr(0, eq));
    }
    start = end + 1;
  }
  // Fallback names, so Read always makes at least one lookup.
  if (sections.empty()) sections.push_back("s");
  if (keys.empty()) keys.push_back("k");
}

using Snapshot = std::vector<std::pair<bool, std::string>>;

Snapshot Read(const velm::TIniFile& ini, const std::vector<std::string>& sections,
              const std::vector<std::string>& keys) {
  Snapshot values;
  for (const std::string& s : sections) {
    for (const std::string& k : keys) {
      // The "\x01none" default tells a missing value from an empty one. Pairs go in section-major
      // order, so two snapshots compare entry by entry. ReadInteger runs only to exercise it; its
      // result is dropped.
      values.emplace_back(ini.ValueExists(s, k), ini.ReadString(s, k, "\x01none"));
      (void)ini.ReadInteger(s, k, 0);
    }
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Input: file text, then "\0" section "\0" key "\0" value of one write.
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits on at most three NULs; the value takes the rest, NULs included. "a=b\0s\0k\0v" gives
  // four parts.
  for (int i = 0; i < 3; ++i) {
    const size_t nul = input.find('\0', start);
    if (nul == std::string::npos) break;
    parts.push_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  parts.push_back(input.substr(start));
  const std::string text = parts[0];

  const std::string path = IniPath();
  WriteFile(path, text);
  velm::TIniFile ini(path);
  std::vector<std::string> sections, keys;
  CollectNames(text, sections, keys);
  const Snapshot before = Read(ini, sections, keys);
  // A second reader built on the same file must see the same values.
  if (Read(velm::TIniFile(path), sections, keys) != before) std::abort();  // deterministic

  // Fewer than three NULs means no write to try.
  if (parts.size() < 4) return 0;
  const std::string &section = parts[1], &key = parts[2], &value = parts[3];
  try {
    ini.WriteString(section, key, value);
  } catch (const velm::EVelmError&) {
    if (Read(ini, sections, keys) != before) std::abort();  // a refused write changes nothing
    return 0;
  }
  // The expected value is trimmed, then loses one pair of matching outer quotes: " 'x y' " gives
  // "x y".
  std::string expected = velm::Trim(value);
  if (expected.size() >= 2 && (expected[0] == '"' || expected[0] == '\'') &&
      expected.back() == expected[0])
    expected = expected.substr(1, expected.size() - 2);
  if (ini.ReadString(section, key, "\x01none") != expected) std::abort();

  // Writes the file out, so the reread below checks the text on disk.
  ini.UpdateFile();
  const velm::TIniFile reread(path);
  if (reread.ReadString(section, key, "\x01none") != expected) std::abort();
  const Snapshot after = Read(reread, sections, keys);
  // Walks after and before in the order Read built them. Only the entry whose trimmed names match
  // the write, ignoring case, may change.
  size_t i = 0;
  for (const std::string& s : sections) {
    for (const std::string& k : keys) {
      const bool written = velm::SameText(velm::Trim(s), velm::Trim(section)) &&
                           velm::SameText(velm::Trim(k), velm::Trim(key));
      if (!written && after[i] != before[i]) std::abort();
      ++i;
    }
  }
  return 0;
}
