// INI files with Windows profile semantics, read through libinih: sections and
// keys ignore case, the first occurrence wins, values are trimmed and lose one
// pair of surrounding quotes, lines without "=" are ignored. A missing or
// unreadable file reads as empty.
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

  // Writing (the one file the service writes: local settings). Changes are kept
  // in memory until UpdateFile, which replaces the file whole (temp + rename).
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, long long value);
  void WriteBool(const std::string& section, const std::string& key, bool value);  // "1"/"0"
  void UpdateFile();

 private:
  struct Entry {
    std::string key;  // as first written
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  Section* FindSection(const std::string& section);
  const Section* FindSection(const std::string& section) const;
  std::string path_;
  std::vector<Section> sections_;
};

}  // namespace velm
