// Basic text and number helpers (was zFunc).
//
// Texts are byte strings; upper/lower-casing touches ASCII letters only.
// "Trim" without qualification removes trailing characters with code <= 32.
//
// Not on a live path: the system's library defines these, tests pin them, but
// neither the service nor jobctl calls them: BoolToYN, YNToBool, FloatToText,
// StrToFloatSafe, Parenthesize, RepeatChar, RightStr.
#pragma once

#include <string>

namespace velm {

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

}  // namespace velm
