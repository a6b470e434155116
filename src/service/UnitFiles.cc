/*
 * Finds the files systemd would read for a system unit and reads one Environment= variable from
 * them. UnitSearchPath gives the folders in priority order. UnitFiles takes the unit file from the
 * first folder that has it and adds the drop-ins of every folder. UnitEnvironmentValue reads those
 * files in that order, so later assignments override earlier ones.
 */
#include "service/UnitFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "util/Environment.h"
#include "util/Text.h"

namespace velm {

namespace {

// systemd's system unit folders, highest priority first.
const char* const kStandardUnitFolders[] = {
    "/etc/systemd/system.control/", "/run/systemd/system.control/",
    "/run/systemd/transient/",      "/etc/systemd/system/",
    "/run/systemd/system/",         "/usr/local/lib/systemd/system/",
    "/lib/systemd/system/",         "/usr/lib/systemd/system/",
};

// stat follows symbolic links, so a unit linked into a folder counts as a file there.
bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// The words of an Environment= value: blanks separate, quotes group.
std::vector<std::string> EnvironmentWords(const std::string& value) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  // Quotes are dropped and keep blanks inside a word: `A="x y" B=1` gives "A=x y" and "B=1". A
  // lone `""` still yields one empty word, because in_word is set.
  for (char c : value) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

}  // namespace

std::vector<std::string> UnitSearchPath() {
  std::vector<std::string> path;
  const std::string from_env = GetEnvVar("SYSTEMD_UNIT_PATH");
  if (from_env.empty()) return {std::begin(kStandardUnitFolders), std::end(kStandardUnitFolders)};
  size_t start = 0;
  for (;;) {
    const size_t colon = from_env.find(':', start);
    const std::string entry = from_env.substr(start, colon - start);
    // Empty entries are skipped: "/opt/u::/x:" gives "/opt/u/" and "/x/", and its trailing colon
    // then adds the standard folders.
    if (!entry.empty()) path.push_back(WithSlash(entry));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (from_env.back() == ':') {
    path.insert(path.end(), std::begin(kStandardUnitFolders), std::end(kStandardUnitFolders));
  }
  return path;
}

std::vector<std::string> UnitFiles(const std::string& unit_name,
                                   const std::vector<std::string>& search_path) {
  std::vector<std::string> files;
  for (const std::string& folder : search_path) {
    if (IsFile(folder + unit_name)) {
      files.push_back(folder + unit_name);
      // The first folder holding the unit file wins; later folders are searched only for drop-ins.
      break;
    }
  }
  if (files.empty()) return files;
  // A drop-in's name in a folder of higher priority hides the same name further on.
  std::map<std::string, std::string> drop_ins;
  for (const std::string& folder : search_path) {
    const std::string dir = folder + unit_name + ".d/";
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      // Only names longer than ".conf" that end in it are taken, so a file named just ".conf" is
      // skipped.
      if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".conf") != 0) continue;
      // emplace keeps the path seen first for a name, which comes from the higher-priority folder.
      // The map then yields the drop-ins sorted by file name.
      if (IsFile(dir + name)) drop_ins.emplace(name, dir + name);
    }
    closedir(d);
  }
  for (const auto& [name, path] : drop_ins) files.push_back(path);
  return files;
}

bool UnitEnvironmentValue(const std::vector<std::string>& files, const std::string& variable,
                          std::string& value) {
  bool found = false;
  const std::string key = "Environment=";
  const std::string prefix = variable + "=";
  for (const std::string& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      line = Trim(line);
      // Only trimmed lines that begin exactly with "Environment=" count; section headers are not
      // checked.
      if (line.rfind(key, 0) != 0) continue;
      const std::string rest = Trim(line.substr(key.size()));
      if (rest.empty()) {
        // An empty assignment forgets what earlier lines set, including values from earlier files.
        found = false;
        value.clear();
        continue;
      }
      for (const std::string& word : EnvironmentWords(rest)) {
        // The last match wins within a line and across files: "/a" in the unit and "/b" in a
        // drop-in give "/b". A bare "X=" counts as found with an empty value.
        if (word.rfind(prefix, 0) == 0) {
          value = word.substr(prefix.size());
          found = true;
        }
      }
    }
  }
  return found;
}

}  // namespace velm
