// INI files with Windows profile semantics: sections and keys ignore case, the
// first occurrence wins (of a key in its section, and of a section: keys of a
// repeated section are not seen), values are trimmed and lose one pair of
// surrounding quotes (double or single, as the Windows reader did), lines
// without "=" are ignored, a line whose first non-blank character is ";" is a
// comment, keys before the first section are not seen. "#", ":" and inline ";"
// have no special meaning; indented lines are ordinary lines; lines may be of
// any length. A missing or unreadable file reads as empty.
//
// Parsed here rather than by libinih: Debian's build of it cuts lines at 200
// bytes (longer values arrive truncated), treats "#" lines and inline ";" as
// comments, ":" as a delimiter and indented lines as continuations; filtering
// all of that out beforehand would leave it nothing to do.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velm {

class TIniFile {
 public:
  explicit TIniFile(std::string path);

  const std::string& path() const { return path_; }
  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;
  // Decimal integer; `def` when missing or not a number.
  long long ReadInteger(const std::string& section, const std::string& key, long long def) const;
  // Integer semantics: any integer other than 0 is true.
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;
  // Every key of the section with its value, in file order.
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(
      const std::string& section) const;
  // Every line of the section that is not blank or a comment, trimmed, with or
  // without "=", in file order (a section that is a list of lines).
  std::vector<std::string> ReadSectionLines(const std::string& section) const;

  // Writing (the one file the service writes: local settings). Changes are kept
  // in memory until UpdateFile, which replaces the file whole (temp + rename).
  // A section or key that cannot be written as one (blank, a line break, "]" in
  // a section, "=" in a key, "[" or ";" starting a key) or a value with a line
  // break raises EVelmError and changes nothing.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, long long value);
  void WriteBool(const std::string& section, const std::string& key, bool value);  // "1"/"0"
  // Keeps every other line of the file (comments, other sections and keys) as
  // it was; raises EInOutError when the file cannot be replaced.
  void UpdateFile();

 private:
  struct Entry {
    std::string key;  // as first written
    std::string value;
    size_t line;  // index into lines_
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
    size_t header_line;
  };
  Section* FindSection(const std::string& section);
  const Section* FindSection(const std::string& section) const;
  const Entry* FindEntry(const std::string& section, const std::string& key) const;
  void Parse();
  std::string path_;
  std::vector<Section> sections_;
  std::vector<std::string> lines_;  // the file's lines as read, without line ends
  std::string line_end_ = "\r\n";
};

}  // namespace velm
