#include "util/Paths.h"

#include <vector>

#include "util/Text.h"

namespace velm {

namespace {

char UpperChar(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Name (from `i`) against mask (from `j`), Windows style: "*" any run, "?" one
// character, and a trailing ".*" also matches a name that has ended (so "*.*"
// and "NAME.*" match names without an extension).
bool MaskMatch(const std::string& name, const std::string& mask) {
  const size_t n = name.size();
  const size_t m = mask.size();
  // The usual mask, "*" then plain characters ("*.ini"): the name ends with
  // them. Folder walks test every entry; this answers without the table.
  if (m > 1 && mask[0] == '*' && mask.find_first_of("*?", 1) == std::string::npos) {
    if (n < m - 1) return false;
    for (size_t k = 1; k < m; ++k) {
      if (UpperChar(name[n - m + k]) != UpperChar(mask[k])) return false;
    }
    return true;
  }
  // memo[i][j]: 0 unknown, 1 false, 2 true.
  std::vector<unsigned char> memo((n + 1) * (m + 1), 0);
  auto tail_matches_end = [&](size_t j) {
    while (j < m && mask[j] == '*') ++j;
    if (j == m) return true;
    if (mask[j] != '.') return false;
    ++j;
    while (j < m && mask[j] == '*') ++j;
    return j == m && mask[j - 1] == '*';
  };
  // Iterative DP from the end avoids deep recursion on long names.
  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      bool result;
      if (j == m) {
        result = (i == n);
      } else if (mask[j] == '*') {
        result = memo[i * (m + 1) + j + 1] == 2 || (i < n && memo[(i + 1) * (m + 1) + j] == 2);
      } else if (i == n) {
        result = tail_matches_end(j);
      } else if (mask[j] == '?') {
        result = memo[(i + 1) * (m + 1) + j + 1] == 2;
      } else {
        result = UpperChar(name[i]) == UpperChar(mask[j]) && memo[(i + 1) * (m + 1) + j + 1] == 2;
      }
      memo[i * (m + 1) + j] = result ? 2 : 1;
    }
  }
  return memo[0] == 2;
}

}  // namespace

std::string AddSlash(const std::string& path) {
  std::string r = TrimRight(path);
  if (!r.empty() && r.back() != '/') r += '/';
  return r;
}

std::string AddSlashTrim(const std::string& path) {
  std::string r = Trim(path);
  if (!r.empty() && r.back() != '/') r += '/';
  return r;
}

std::string RemoveSlash(const std::string& path) {
  std::string r = TrimRight(path);
  if (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

std::string AddFwdSlash(const std::string& path) {
  return AddSlash(path);
}

std::string StripExt(const std::string& name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') return name.substr(0, i);
  }
  return name;
}

// On Linux ":" is an ordinary file-name character, so only "/" separates
// folders here (the drive-colon rule of the Windows form does not apply).
std::string ExtractFolder(const std::string& name) {
  const std::string t = TrimRight(name);
  const size_t slash = t.rfind('/');
  if (slash == std::string::npos) return "";
  return t.substr(0, slash + 1);
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = (slash == std::string::npos) ? path : path.substr(slash + 1);
  return name.substr(0, 255);
}

std::string NameAfterSlash(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = (slash == std::string::npos) ? path : path.substr(slash + 1);
  return name.substr(0, 99);
}

std::string FolderOfPath(const std::string& path) {
  const std::string t = Trim(path);
  const size_t slash = t.rfind('/');
  if (slash == std::string::npos) return "";
  return t.substr(0, slash);
}

std::string GetExt(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return "";
  return TrimRight(UpperCase(name.substr(dot + 1, 99)));
}

std::string ShortenPath(const std::string& path) {
  if (path.find('/') == std::string::npos) return AddSlash(path);
  int slashes = 0;
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' && ++slashes == 3) return "..." + path.substr(i);
  }
  return path;
}

std::string BinRootFolder(const std::string& path) {
  const size_t pos = UpperCase(path).find("/BIN");
  if (pos == std::string::npos) return path;
  // A program in "/bin/..." has the file-system root as its root folder (the
  // Windows form always had a drive in front).
  if (pos == 0) return "/";
  return AddSlash(path.substr(0, pos));
}

std::string DatePath(const std::string& yyyymmdd) {
  auto part = [&](size_t from, size_t len) {
    return from < yyyymmdd.size() ? yyyymmdd.substr(from, len) : std::string();
  };
  return part(0, 4) + "/" + part(4, 2) + "/" + part(6, 2);
}

std::string ToLocalPath(const std::string& path) {
  std::string r(path);
  ReplaceChar(r, '\\', '/');
  return r;
}

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\*?\0", 5)) == std::string::npos;
}

bool MatchesMask(const std::string& name, const std::string& mask) {
  return MaskMatch(name, mask);
}

}  // namespace velm
