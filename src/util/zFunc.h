// Text, number and path helpers, and the command-line switch reader.
//
// Texts are byte strings; upper/lower-casing touches ASCII letters only.
// "Trim" without qualification removes trailing characters with code <= 32.
// The folder separator is "/" (where the original used "\").
//
// Not on a live path: the system's library defines these, tests pin them, but
// neither the service nor jobctl calls them: AddSlashTrim, BoolToYN, YNToBool,
// DatePath, FloatToText, StrToFloatSafe, FolderOfPath, NameAfterSlash,
// Parenthesize, RepeatChar, RightStr, ShortenPath.
#pragma once

#include <string>
#include <vector>

namespace velm {

// --- basic text -----------------------------------------------------------
std::string UpperCase(const std::string& s);
std::string LowerCase(const std::string& s);
bool SameText(const std::string& a, const std::string& b);           // ignoring ASCII case
bool ContainsText(const std::string& text, const std::string& sub);  // ignoring ASCII case
std::string TrimRight(const std::string& s);                         // drops trailing chars <= ' '
std::string TrimLeft(const std::string& s);                          // drops leading chars <= ' '
std::string Trim(const std::string& s);                              // both ends
bool IsBlank(const std::string& s);                                  // empty after TrimRight
std::string IntToStr(long long v);

// Replace every occurrence of `search` (ignoring case) by `replacement`, with
// the loop rule: repeats until gone (case-sensitive test, at most 1001 passes)
// unless the replacement itself contains the search text.
void ReplaceText(std::string& text, const std::string& search, const std::string& replacement);
// Mode 'A' everywhere, 'B' both ends, 'L' start, 'R' end (either case).
std::string StripChar(char mode, char c, const std::string& text);
// n-th field (1-based) split at `delim`; empty for n < 1 or n > 1024.
std::string GetField(const std::string& text, int n, char delim);

std::string PadRight(const std::string& text, int width, char fill);
std::string RepeatChar(char c, int count);
std::string RightStr(const std::string& text, int count);
std::string Parenthesize(const std::string& text, bool leading_space);
void ReplaceChar(std::string& text, char from, char to);
bool IsBlankText(const std::string& text);  // "_" counts as a space
std::string BoolToYN(bool flag);
bool YNToBool(const std::string& text);
long long StrToIntSafe(const std::string& text);
double StrToFloatSafe(const std::string& text);
std::string FloatToText(int decimals, double number);
// Strict decimal integer (optional sign, optional surrounding blanks); false otherwise.
bool TryStrToInt(const std::string& text, long long& value);
// Plain decimal number with "." as the point (optional sign, exponent and
// surrounding blanks); false otherwise.
bool TryStrToFloat(const std::string& text, double& value);

// --- paths ("/" separator) ---------------------------------------------------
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

// --- command line --------------------------------------------------------
// Remembered once by the program entry; ParamValue examines these.
void SetCommandLine(int argc, const char* const* argv);
void SetCommandLine(const std::vector<std::string>& params);  // params without argv[0]
// First parameter containing `key` (ignoring case) gives the rest of it, at most 99 chars.
bool ParamValue(const std::string& key, std::string& value);

// The sitelist parameter as the job reads it: blanks removed, ";" as ",",
// comma-separated items (an item may be quoted), empty items skipped.
std::vector<std::string> ParseSiteList(const std::string& value);

}  // namespace velm
