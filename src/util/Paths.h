// Paths, file-name masks and plain file names (was zFunc).
//
// The folder separator is "/" (where the original used "\").
//
// Not on a live path: the system's library defines these, tests pin them, but
// neither the service nor jobctl calls them: AddSlashTrim, DatePath,
// FolderOfPath, NameAfterSlash, ShortenPath.
#pragma once

#include <string>

namespace velm {

std::string AddSlash(const std::string& path);      // TrimRight, then "/" appended when missing
std::string AddSlashTrim(const std::string& path);  // Trim both ends, then "/"
std::string RemoveSlash(const std::string& path);   // TrimRight, drop one trailing "/"
std::string AddFwdSlash(const std::string& path);   // same rule as AddSlash, for URLs
std::string StripExt(const std::string& name);
std::string ExtractFolder(const std::string& name);   // folder with trailing "/", or empty
std::string FileNameOf(const std::string& path);      // after the last "/", at most 255
std::string NameAfterSlash(const std::string& path);  // after the last "/", at most 99
std::string FolderOfPath(const std::string& path);    // before the last "/", no trailing "/"
std::string GetExt(const std::string& name);          // upper-cased, trimmed, at most 99
std::string ShortenPath(const std::string& path);
std::string BinRootFolder(const std::string& path);  // part before the first "/BIN" (ignoring case)
std::string DatePath(const std::string& yyyymmdd);   // "yyyy/mm/dd"
// "\" turned into "/" (texts that arrive in the original's Windows form).
std::string ToLocalPath(const std::string& path);
// A name from outside that may be joined to a folder: not empty, no "/" or
// "\", not "." or "..", no "*" or "?".
bool IsPlainFileName(const std::string& name);

// Windows-style mask match ("*", "?"), ignoring ASCII case; "*.*" matches every name.
bool MatchesMask(const std::string& name, const std::string& mask);

}  // namespace velm
