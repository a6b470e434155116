/*
 * Byte-string helpers for case, trimming, searching, replacing, field splitting and number
 * parsing. Case handling touches ASCII letters only, and every case-insensitive comparison goes
 * through UpperChar. Trimming treats any byte with code 32 or below as blank. The number parsers
 * trim first and then use std::from_chars; the Safe variants turn any failure into 0.
 */
#include "util/Text.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace velm {

namespace {

char UpperChar(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char LowerChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool IsTrimmable(char c) {
  // The cast to unsigned keeps bytes 0x80 and above, which are negative as plain char, from
  // counting as blanks.
  return static_cast<unsigned char>(c) <= ' ';
}

// Position of `sub` in `text` at or after `from`, ignoring ASCII case.
size_t FindText(const std::string& text, const std::string& sub, size_t from) {
  // An empty search matches at `from` as long as that is within the text or just past its end.
  if (sub.empty()) return from <= text.size() ? from : std::string::npos;
  if (text.size() < sub.size()) return std::string::npos;
  // A plain scan that stops once the rest of the text is shorter than sub; for example, text
  // "abcd" and sub "CD" match at 2.
  for (size_t i = from; i + sub.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < sub.size() && UpperChar(text[i + k]) == UpperChar(sub[k])) ++k;
    if (k == sub.size()) return i;
  }
  return std::string::npos;
}

// One pass: every occurrence (ignoring case, left to right, not overlapping).
std::string ReplaceAllOnce(const std::string& text, const std::string& search,
                           const std::string& replacement) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t hit = FindText(text, search, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += replacement;
    // Resuming after the match keeps hits from overlapping: replacing "aa" by "b" in "aaa" gives
    // "ba".
    pos = hit + search.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string UpperCase(const std::string& s) {
  std::string r(s);
  for (char& c : r) c = UpperChar(c);
  return r;
}

std::string LowerCase(const std::string& s) {
  std::string r(s);
  for (char& c : r) c = LowerChar(c);
  return r;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  }
  return true;
}

bool ContainsText(const std::string& text, const std::string& sub) {
  return FindText(text, sub, 0) != std::string::npos;
}

std::string TrimRight(const std::string& s) {
  size_t end = s.size();
  while (end > 0 && IsTrimmable(s[end - 1])) --end;
  return s.substr(0, end);
}

std::string TrimLeft(const std::string& s) {
  size_t start = 0;
  while (start < s.size() && IsTrimmable(s[start])) ++start;
  return s.substr(start);
}

std::string Trim(const std::string& s) {
  return TrimLeft(TrimRight(s));
}

bool IsBlank(const std::string& s) {
  for (char c : s) {
    if (!IsTrimmable(c)) return false;
  }
  return true;
}

std::string IntToStr(long long v) {
  return std::to_string(v);
}

void ReplaceText(std::string& text, const std::string& search, const std::string& replacement) {
  if (search.empty()) return;  // nothing to find; a loop would never end
  // A replacement that contains the search text would be found again on every pass, so only one
  // pass is made.
  if (ContainsText(replacement, search)) {
    text = ReplaceAllOnce(text, search, replacement);
    return;
  }
  // Repeats so that, for example, two spaces by one collapses any run of spaces.
  int passes = 0;
  // The loop test uses case-sensitive find, so a leftover that differs only in case ends the loop.
  // Example: "a    b" with two spaces replaced by one gives "a  b" after pass 1 and "a b" after
  // pass 2.
  do {
    text = ReplaceAllOnce(text, search, replacement);
    ++passes;
  } while (passes < 1001 && text.find(search) != std::string::npos);
}

std::string StripChar(char mode, char c, const std::string& text) {
  // Blank text returns "" in every mode, including 'A'.
  if (IsBlank(text)) return "";
  const char m = UpperChar(mode);
  std::string r;
  switch (m) {
    case 'A':
      r.reserve(text.size());
      for (char ch : text) {
        if (ch != c) r += ch;
      }
      return r;
    case 'B':
    case 'L':
    case 'R': {
      size_t start = 0;
      size_t end = text.size();
      // 'B' and 'L' strip from the start, and 'B' and 'R' from the end. End never passes start, so
      // text made only of c gives "".
      if (m != 'R') {
        while (start < end && text[start] == c) ++start;
      }
      if (m != 'L') {
        while (end > start && text[end - 1] == c) --end;
      }
      return text.substr(start, end - start);
    }
    default:
      // An unknown mode returns the text unchanged.
      return text;
  }
}

std::string GetField(const std::string& text, int n, char delim) {
  constexpr int kMaxDelims = 1024;
  if (IsBlank(text) || n < 1 || n > kMaxDelims) return "";
  std::vector<size_t> positions;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == delim) {
      // At most 1024 delimiter positions are kept, and n is capped at 1024, so text after the
      // 1024th delimiter is never returned.
      if (static_cast<int>(positions.size()) == kMaxDelims) break;
      positions.push_back(i);
    }
  }
  const size_t k = static_cast<size_t>(n);
  if (k > positions.size() + 1) return "";
  // Example: "a|b|c" has delimiters at 1 and 3. n=2 gives start 2 and end 3, so "b"; n=3 gives
  // start 4 and end at the text size, so "c"; n=4 exceeds 2+1 and gives "".
  const size_t start = (k == 1) ? 0 : positions[k - 2] + 1;
  const size_t end = (k - 1 < positions.size()) ? positions[k - 1] : text.size();
  return text.substr(start, end - start);
}

std::string PadRight(const std::string& text, int width, char fill) {
  if (width <= 0) return text;
  const size_t w = static_cast<size_t>(width);
  // Longer text is cut to width, and shorter text is filled: "abc" at width 5 with '.' gives
  // "abc..".
  std::string r = text.substr(0, w);
  r.append(w - r.size(), fill);
  return r;
}

std::string RepeatChar(char c, int count) {
  if (count <= 0) return "";
  return std::string(static_cast<size_t>(count), c);
}

std::string RightStr(const std::string& text, int count) {
  if (count <= 0) return "";
  const size_t c = static_cast<size_t>(count);
  if (text.size() <= c) return text;
  return text.substr(text.size() - c);
}

std::string Parenthesize(const std::string& text, bool leading_space) {
  if (IsBlank(text)) return "";
  return (leading_space ? " (" : "(") + text + ")";
}

void ReplaceChar(std::string& text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
}

bool IsBlankText(const std::string& text) {
  std::string t(text);
  // Underscores count as blanks, so "__ " is blank text.
  ReplaceChar(t, '_', ' ');
  return IsBlank(t);
}

std::string BoolToYN(bool flag) {
  return flag ? "Y" : "N";
}

bool YNToBool(const std::string& text) {
  // Only "Y" or "y", optionally followed by blanks, gives true; a leading blank makes it false.
  return UpperCase(TrimRight(text)) == "Y";
}

bool TryStrToInt(const std::string& text, long long& value) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  // from_chars takes a leading '-' but not '+', so one '+' is skipped here; a lone "+" and "+-5"
  // are refused.
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-') return false;
  }
  long long v = 0;
  const auto [ptr, ec] = std::from_chars(first, last, v, 10);
  // Trailing junk leaves ptr short and overflow sets ec. So "12a" or a value beyond long long
  // fails and leaves `value` untouched.
  if (ec != std::errc() || ptr != last) return false;
  value = v;
  return true;
}

long long StrToIntSafe(const std::string& text) {
  if (IsBlank(text)) return 0;
  long long v = 0;
  return TryStrToInt(TrimRight(text), v) ? v : 0;
}

bool TryStrToFloat(const std::string& text, double& value) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  // Plain decimal notation only (no "inf", "nan", hex or locale separators).
  for (char c : t) {
    const bool ok =
        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    if (!ok) return false;
  }
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-') return false;
  }
  double v = 0;
  // The general format accepts both fixed and exponent forms such as "1.5e3".
  const auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec != std::errc() || ptr != last) return false;
  value = v;
  return true;
}

double StrToFloatSafe(const std::string& text) {
  if (IsBlank(text)) return 0;
  std::string t = Trim(text);
  // A zero is put before a leading point, so ".5" becomes "0.5" and "-.5" becomes "-0.5"; t is not
  // empty here because blank text returned above.
  if (t[0] == '.') {
    t.insert(0, "0");
  } else if (t.size() > 1 && t[0] == '-' && t[1] == '.') {
    t.insert(1, "0");
  }
  // A trailing point is dropped, so "3." is parsed as "3".
  if (t.back() == '.') t.pop_back();
  double v = 0;
  return TryStrToFloat(t, v) ? v : 0;
}

std::string FloatToText(int decimals, double number) {
  if (decimals < 0) decimals = 0;
  char buffer[400];
  // The width of 20 only pads short results, and TrimLeft removes that padding: FloatToText(2,
  // 3.14159) gives "3.14". A negative decimals value was raised to 0 above.
  std::snprintf(buffer, sizeof buffer, "%20.*f", decimals, number);
  return TrimLeft(buffer);
}

}  // namespace velm
