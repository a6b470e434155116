/*
 * Reads an INI file once into memory as a list of lines, then indexes those lines into sections
 * and keys, so that lookups go through the index while writes edit the lines themselves. Parse
 * rebuilds the index after the constructor and after every WriteString, because an inserted line
 * shifts the line numbers that each Entry records. UpdateFile joins the lines with the line end
 * the file was found to use and replaces the file on disk. Readers that go through FindEntry trim
 * the section and key they are given, and every name matches ignoring case.
 */
#include "util/IniFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "util/AtomicFile.h"
#include "util/FileOps.h"
#include "util/Text.h"
#include "util/VelmError.h"

namespace velm {

namespace {

// Only one pair of matching quotes is removed: 'x' gives x, while a value that opens with a double
// quote and closes with a single one, or a lone quote character, stays as it is.
std::string Unquote(const std::string& value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

bool IsSectionLine(const std::string& trimmed) {
  return !trimmed.empty() && trimmed[0] == '[';
}

// Every write failure becomes this one message, and the errno value is kept as the error code.
[[noreturn]] void RaiseWrite(int code, const std::string& path) {
  throw EInOutError("Error " + std::to_string(code) + " opening file for write: " + path, code);
}

}  // namespace

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
  std::string text = ReadFileText(path_);
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // a UTF-8 mark
  // The line end starts as CRLF and becomes LF only when the text has a LF and no CRLF at all, so
  // an empty file or one that mixes both is written back with CRLF.
  if (text.find('\n') != std::string::npos && text.find("\r\n") == std::string::npos) {
    line_end_ = "\n";
  }
  size_t start = 0;
  // Splits at each LF, and a final line end adds no empty line, so "a\r\nb\r\n" gives two lines
  // and is written back the same way.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // One CR before the LF is dropped, so no stored line carries its own line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
    start = end + 1;
  }
  Parse();
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(
    const std::string& section) const {
  std::vector<std::pair<std::string, std::string>> values;
  if (const Section* s = FindSection(section)) {
    for (const Entry& e : s->entries) values.emplace_back(e.key, e.value);
  }
  return values;
}

std::vector<std::string> TIniFile::ReadSectionLines(const std::string& section) const {
  std::vector<std::string> lines;
  const Section* s = FindSection(Trim(section));
  if (s == nullptr) return lines;
  // Walks the raw lines from the first header of the section up to the next header, so unlike
  // ReadSectionValues it also returns lines without "=" and repeated keys.
  for (size_t i = s->header_line + 1; i < lines_.size(); ++i) {
    const std::string line = Trim(lines_[i]);
    if (IsSectionLine(line)) break;
    if (!line.empty() && line[0] != ';') lines.push_back(line);
  }
  return lines;
}

void TIniFile::Parse() {
  sections_.clear();
  // Index of the section taking keys; none before the first section and
  // inside a repeated one.
  long current = -1;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string line = Trim(lines_[i]);
    if (line.empty() || line[0] == ';') continue;
    if (IsSectionLine(line)) {
      // rfind takes the last "]": "[a]b]" names a]b, and "[Main" with no "]" at all names Main.
      const size_t close = line.rfind(']');
      const std::string name =
          Trim(close == std::string::npos ? line.substr(1) : line.substr(1, close - 1));
      // A repeated header sets current to -1, so its keys are skipped until a new section starts.
      if (FindSection(name) != nullptr) {
        current = -1;
      } else {
        sections_.push_back(Section{name, {}, i});
        current = static_cast<long>(sections_.size()) - 1;
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || current < 0) continue;
    const std::string key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    Section& section = sections_[static_cast<size_t>(current)];
    bool seen = false;
    // Keys compare ignoring case, and the first occurrence keeps its line index so that
    // WriteString can overwrite exactly that line.
    for (const Entry& e : section.entries) seen = seen || SameText(e.key, key);
    if (seen) continue;
    section.entries.push_back(Entry{key, Unquote(Trim(line.substr(eq + 1))), i});
  }
}

TIniFile::Section* TIniFile::FindSection(const std::string& section) {
  for (Section& s : sections_) {
    if (SameText(s.name, section)) return &s;
  }
  return nullptr;
}

const TIniFile::Section* TIniFile::FindSection(const std::string& section) const {
  for (const Section& s : sections_) {
    if (SameText(s.name, section)) return &s;
  }
  return nullptr;
}

const TIniFile::Entry* TIniFile::FindEntry(const std::string& section,
                                           const std::string& key) const {
  const Section* s = FindSection(Trim(section));
  if (s == nullptr) return nullptr;
  const std::string k = Trim(key);
  for (const Entry& e : s->entries) {
    if (SameText(e.key, k)) return &e;
  }
  return nullptr;
}

bool TIniFile::SectionExists(const std::string& section) const {
  // As the original: a section counts when it holds at least one key.
  const Section* s = FindSection(Trim(section));
  return s != nullptr && !s->entries.empty();
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
  return FindEntry(section, key) != nullptr;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  const Entry* e = FindEntry(section, key);
  return e != nullptr ? e->value : def;
}

long long TIniFile::ReadInteger(const std::string& section, const std::string& key,
                                long long def) const {
  const Entry* e = FindEntry(section, key);
  if (e == nullptr) return def;
  const std::string& text = e->value;
  // "0x1F" reads as hexadecimal, as the original reader allowed.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string digits = text.substr(2);
    // At most 15 hex digits keeps the value below 2^60, so stoll cannot overflow. For example
    // "0x1F" gives 31, while "0x-1" fails the digit test and gives def.
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
        digits.size() > 15) {
      return def;
    }
    return std::stoll(digits, nullptr, 16);
  }
  long long value = 0;
  return TryStrToInt(text, value) ? value : def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  // Any nonzero integer counts as true, "2" or "0x10" for example; text that is not a number, such
  // as "yes", gives def.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
  const std::string s = Trim(section);
  const std::string k = Trim(key);
  if (s.empty() || HasLineBreak(s) || s.find(']') != std::string::npos) {
    throw EVelmError("TIniFile: invalid section name: " + section);
  }
  if (k.empty() || HasLineBreak(k) || k.find('=') != std::string::npos || k[0] == '[' ||
      k[0] == ';') {
    throw EVelmError("TIniFile: invalid key name: " + key);
  }
  if (HasLineBreak(value)) {
    throw EVelmError("TIniFile: line break in the value of " + s + "/" + k);
  }

  if (const Entry* e = FindEntry(s, k)) {
    // The key keeps the spelling already in the file, and the value is written as given, with no
    // quotes added.
    lines_[e->line] = e->key + "=" + value;
  } else if (const Section* found = FindSection(s)) {
    // After the section's last non-blank line, before the next section.
    size_t end = found->header_line + 1;
    while (end < lines_.size() && !IsSectionLine(Trim(lines_[end]))) ++end;
    size_t pos = end;
    while (pos > found->header_line + 1 && Trim(lines_[pos - 1]).empty()) --pos;
    lines_.insert(lines_.begin() + static_cast<long>(pos), k + "=" + value);
  } else {
    // A new section gets one blank line before its header, unless the file is empty or already
    // ends with a blank line.
    if (!lines_.empty() && !Trim(lines_.back()).empty()) lines_.push_back("");
    lines_.push_back("[" + s + "]");
    lines_.push_back(k + "=" + value);
  }
  // This call is needed because the insertions above shift every later line, and the index must
  // point at the new lines.
  Parse();
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, long long value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TIniFile::UpdateFile() {
  std::string text;
  // Every line, the last one included, is followed by the line end.
  for (const std::string& line : lines_) text += line + line_end_;

  mode_t mode = 0644;
  struct stat st;
  // The new file takes the permission bits of the file it replaces, or 0644 when that file cannot
  // be stat'ed.
  if (stat(path_.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // Written whole beside the file and renamed over it: a reader or a crash
  // meets the old file or the new one, never half of one.
  try {
    AtomicFile out(path_, "", mode);
    out.Write(text);
    // The mode is set once more on the open descriptor, so the new file ends up with exactly those
    // bits.
    if (fchmod(out.fd(), mode) != 0) RaiseWrite(errno, path_);
    out.Commit(AtomicFile::Policy::kReplace);
  } catch (const EInOutError& e) {
    // A failure inside AtomicFile is rethrown as the same write message and keeps its code.
    RaiseWrite(e.code(), path_);
  }
}

}  // namespace velm
