/*
 * Converts between what the wrapper writes or reads (texts, integers, doubles and flags) and the
 * AdsValue a field stores for its type letter, and builds the fixed-width key text of index
 * segments. Writes go through the StoredFrom functions, which dispatch on the type letter and
 * throw EVelmError through Refuse when a value does not fit. Reads go through TextOf, IntOf,
 * FloatOf and BoolOf. Dates are stored as "YYYY-MM-DD" and timestamps add " hh:mm:ss"; FormatDate
 * and ParseDate translate between that form and the caller's date form. ConvertForField moves a
 * value across types by passing it through text in the stored date form.
 */
#include "db/AdsFieldValue.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "util/VelmError.h"

namespace velm {
namespace {

// Both the stored date form and a fallback form that date input is always accepted in.
const char* const kIsoDate = "YYYY-MM-DD";

// One table drives TypeNameOfLetter, LetterOfTypeName and SqlTypeOf, so a letter missing here gets
// an empty or zero result from all three.
struct TypeRow {
  char letter;
  const char* name;
  const char* sql;
};
// Type letters, the names of the field definition strings, and the SQL column
// type that gives each its SQLite affinity.
constexpr TypeRow kTypes[] = {
    {'A', "AutoInc", "INTEGER"}, {'B', "Binary", "BLOB"}, {'C', "Char", "TEXT"},
    {'D', "Date", "TEXT"},       {'E', "Double", "REAL"}, {'I', "Integer", "INTEGER"},
    {'L', "Logical", "INTEGER"}, {'M', "Memo", "TEXT"},   {'N', "Numeric", "NUMERIC"},
    {'T', "TimeStamp", "TEXT"},
};

// The cast to unsigned char keeps toupper defined for bytes with the high bit set.
char Upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

std::string UpperAscii(std::string s) {
  for (char& c : s) c = Upper(c);
  return s;
}

// Every byte up to ' ' counts as blank here (tabs, newlines, control characters), not only spaces.
std::string TrimSpaces(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Unlike TrimSpaces, this removes only ' ', so trailing tabs in a Char value are kept.
std::string DropTrailingSpaces(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The error is EVelmError, not EAdsDatabaseError, so a refused value stays apart from a table
// failure.
[[noreturn]] void Refuse(const AdsFieldDesc& field, const std::string& why) {
  throw EVelmError("Field " + field.name + ": " + why);
}

// strtoll must consume the whole trimmed text without overflow; "12a" and out-of-range digit
// strings return false and leave out unchanged.
bool ParseInt(const std::string& text, int64_t& out) {
  const std::string t = TrimSpaces(text);
  if (t.empty()) return false;
  // strtoll sets errno only on failure, so it is cleared first to tell an ERANGE result from a
  // stale one.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || end != t.c_str() + t.size()) return false;
  out = v;
  return true;
}

// The character filter rejects "inf", "nan" and hex before strtod could accept them. ERANGE
// (overflow such as "1e400", or underflow) and non-finite results are refused too.
bool ParseFloat(const std::string& text, double& out) {
  const std::string t = TrimSpaces(text);
  if (t.empty()) return false;
  for (char c : t) {
    // Plain decimal notation only: no hex, "inf" or "nan".
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E'))
      return false;
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (errno == ERANGE || end != t.c_str() + t.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

std::string IntText(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64, v);
  return buf;
}

// %.15g gives at most 15 significant digits, so 0.1 prints as "0.1" and 1e20 as "1e+20".
std::string FloatText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// A length of zero or less means no cut. For example, length 5 and "ab   cd" give "ab   " and then
// "ab".
std::string CutChar(const AdsFieldDesc& field, const std::string& text) {
  const size_t length = field.length > 0 ? static_cast<size_t>(field.length) : text.size();
  return DropTrailingSpaces(text.substr(0, length));
}

// Parses "YYYY-MM-DD" or the engine's date form into the stored form.
bool DateToIso(const std::string& text, const std::string& form, std::string& iso) {
  int y, m, d;
  // The caller's form is tried first and the stored form second, so a "YYYY-MM-DD" text is
  // accepted whatever the form is.
  if (!ParseDate(text, form, y, m, d) && !ParseDate(text, kIsoDate, y, m, d)) return false;
  iso = FormatDate(y, m, d, kIsoDate);
  return true;
}

// A date text with nothing but blanks and separators ("  /  /    ") is empty.
bool IsEmptyDateText(const std::string& text) {
  for (char c : text) {
    if (!(c == ' ' || c == '/' || c == '-' || c == '.' || c == '\t')) return false;
  }
  return true;
}

// Reads hours and minutes plus optional seconds, each one or two digits joined by ':', and drops a
// trailing fraction. "7:5" gives 07:05:00; "7" fails for lack of minutes; "24:00" fails the range
// check.
bool ParseTime(const std::string& text, int& h, int& n, int& s) {
  h = n = s = 0;
  int parts[3] = {0, 0, 0};
  int count = 0;
  size_t i = 0;
  while (i < text.size() && count < 3) {
    size_t start = i;
    int v = 0;
    // The two-digit cap splits longer runs: "123:00" reads "12", and then '3' is neither ':' nor
    // '.', so the parse fails.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 2) {
      v = v * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start) return false;
    parts[count++] = v;
    if (i < text.size() && text[i] == ':') {
      ++i;
      continue;
    }
    break;
  }
  // A fraction of a second may follow; nothing else.
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  }
  if (i != text.size() || count < 2) return false;
  h = parts[0];
  n = parts[1];
  s = parts[2];
  return h < 24 && n < 60 && s < 60;
}

std::string TimeText(int h, int n, int s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, n, s);
  return buf;
}

// The date is what comes before the first space and the time is what follows it. With no time part
// the time is 00:00:00, and blank or separator-only text stores NULL.
AdsValue TimestampFromText(const AdsFieldDesc& field, const std::string& text,
                           const std::string& form) {
  const std::string t = TrimSpaces(text);
  if (t.empty() || IsEmptyDateText(t)) return AdsValue::Null();
  const size_t space = t.find(' ');
  std::string iso;
  if (!DateToIso(t.substr(0, space), form, iso))
    Refuse(field, "'" + text + "' is not a valid timestamp");
  int h = 0, n = 0, s = 0;
  if (space != std::string::npos && !ParseTime(TrimSpaces(t.substr(space + 1)), h, n, s))
    Refuse(field, "'" + text + "' is not a valid timestamp");
  return AdsValue::Text(iso + " " + TimeText(h, n, s));
}

// Rounds to the field's decimals with %.*f and checks the printed length, sign and point included,
// against field.length. With length 6 and 2 decimals, 123.456 prints "123.46" (6 characters) and
// fits, while -123.456 prints "-123.46" (7) and is refused.
AdsValue FitNumeric(const AdsFieldDesc& field, double value) {
  if (!std::isfinite(value)) Refuse(field, "value is not a number");
  const int decimals = field.decimals > 0 ? field.decimals : 0;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (field.length > 0 && std::string(buf).size() > static_cast<size_t>(field.length))
    Refuse(field, "value " + std::string(buf) + " does not fit in " + std::to_string(field.length) +
                      " digits");
  // With no decimals the value is stored as an integer; otherwise the rounded text is parsed back,
  // so the stored double matches the printed digits.
  if (decimals == 0) return AdsValue::Integer(static_cast<int64_t>(std::llround(value)));
  return AdsValue::Real(std::strtod(buf, nullptr));
}

// The range is checked before rounding, so 2147483647.6 is refused even though a plain cast would
// land near the limit.
AdsValue FitInteger32(const AdsFieldDesc& field, double value) {
  if (!std::isfinite(value) || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max())
    Refuse(field, "value out of the integer range");
  return AdsValue::Integer(static_cast<int64_t>(std::llround(value)));
}

// The comparison is case-insensitive after trimming, and anything else, including empty text,
// gives -1.
int BoolTextValue(const std::string& text) {  // 1, 0, or -1 when not a flag
  const std::string t = UpperAscii(TrimSpaces(text));
  if (t == "T" || t == "TRUE" || t == "Y" || t == "YES" || t == "1") return 1;
  if (t == "F" || t == "FALSE" || t == "N" || t == "NO" || t == "0") return 0;
  return -1;
}

// Text and blob values both return their bytes unchanged.
std::string RawText(const AdsValue& value) {
  switch (value.kind) {
    case AdsValue::Kind::kNull:
      return "";
    case AdsValue::Kind::kInteger:
      return IntText(value.i);
    case AdsValue::Kind::kReal:
      return FloatText(value.r);
    default:
      return value.s;
  }
}

}  // namespace

std::string TypeNameOfLetter(char letter) {
  for (const TypeRow& row : kTypes) {
    if (row.letter == Upper(letter)) return row.name;
  }
  return "";
}

char LetterOfTypeName(const std::string& type_name) {
  const std::string upper = UpperAscii(type_name);
  for (const TypeRow& row : kTypes) {
    if (UpperAscii(row.name) == upper) return row.letter;
  }
  return 0;
}

std::string SqlTypeOf(char letter) {
  for (const TypeRow& row : kTypes) {
    if (row.letter == Upper(letter)) return row.sql;
  }
  return "";
}

// Gregorian leap rule: February has 29 days when the year is divisible by 4, except centuries not
// divisible by 400.
bool ValidDate(int year, int month, int day) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= days;
}

// "YYYY" in any case becomes the 4-digit year, and "MM" and "DD" become 2-digit month and day;
// every other character, including a lone 'Y', is copied. Month 3 in "MM/DD/YYYY" gives "03".
std::string FormatDate(int year, int month, int day, const std::string& form) {
  std::string out;
  char buf[8];
  for (size_t i = 0; i < form.size();) {
    // Near the end of the form substr yields fewer than four characters, which is why the MM and
    // DD tests match a prefix instead of the whole string.
    const std::string rest = UpperAscii(form.substr(i, 4));
    if (rest == "YYYY") {
      std::snprintf(buf, sizeof buf, "%04d", year);
      out += buf;
      i += 4;
    } else if (rest.rfind("MM", 0) == 0 || rest.rfind("DD", 0) == 0) {
      std::snprintf(buf, sizeof buf, "%02d", rest[0] == 'M' ? month : day);
      out += buf;
      i += 2;
    } else {
      out += form[i++];
    }
  }
  return out;
}

// Walks the form and the trimmed text together. YYYY needs exactly 4 digits and MM and DD 1 or 2,
// while other form characters must match literally. The whole text must be consumed, and all three
// parts must be present and form a valid date.
bool ParseDate(const std::string& text, const std::string& form, int& year, int& month, int& day) {
  const std::string t = TrimSpaces(text);
  year = month = day = 0;
  bool seen_y = false, seen_m = false, seen_d = false;
  size_t p = 0;
  for (size_t i = 0; i < form.size();) {
    const std::string rest = UpperAscii(form.substr(i, 4));
    // Reads greedily up to max digits, so in a form with no separators such as "MMDDYYYY" a
    // one-digit month would take the day's first digit.
    auto digits = [&](size_t min, size_t max, int& out) {
      size_t start = p;
      int v = 0;
      while (p < t.size() && p - start < max && std::isdigit(static_cast<unsigned char>(t[p]))) {
        v = v * 10 + (t[p] - '0');
        ++p;
      }
      out = v;
      return p - start >= min;
    };
    if (rest == "YYYY") {
      if (!digits(4, 4, year)) return false;
      seen_y = true;
      i += 4;
    } else if (rest.rfind("MM", 0) == 0) {
      if (!digits(1, 2, month)) return false;
      seen_m = true;
      i += 2;
    } else if (rest.rfind("DD", 0) == 0) {
      if (!digits(1, 2, day)) return false;
      seen_d = true;
      i += 2;
    } else {
      if (p >= t.size() || t[p] != form[i]) return false;
      ++p;
      ++i;
    }
  }
  return p == t.size() && seen_y && seen_m && seen_d && ValidDate(year, month, day);
}

// Blank input stores NULL for D, T, L, N, E and I, whereas a blank Char stores empty text. Memo
// and Binary keep the text exactly as given.
AdsValue StoredFromText(const AdsFieldDesc& field, const std::string& text,
                        const std::string& date_format) {
  switch (Upper(field.type)) {
    case 'C':
      return AdsValue::Text(CutChar(field, text));
    case 'M':
      return AdsValue::Text(text);
    case 'B':
      return AdsValue::Blob(text);
    case 'D': {
      if (IsEmptyDateText(text)) return AdsValue::Null();
      std::string iso;
      if (!DateToIso(text, date_format, iso)) Refuse(field, "'" + text + "' is not a valid date");
      return AdsValue::Text(iso);
    }
    case 'T':
      return TimestampFromText(field, text, date_format);
    case 'L': {
      if (TrimSpaces(text).empty()) return AdsValue::Null();
      const int flag = BoolTextValue(text);
      if (flag < 0) Refuse(field, "'" + text + "' is not a valid boolean value");
      return AdsValue::Integer(flag);
    }
    case 'N':
    // Number text for N and E goes through ParseFloat and then StoredFromFloat, so "12.6" written
    // into an N field with no decimals stores 13.
    case 'E': {
      if (TrimSpaces(text).empty()) return AdsValue::Null();
      double v;
      if (!ParseFloat(text, v)) Refuse(field, "'" + text + "' is not a valid number");
      return StoredFromFloat(field, v);
    }
    // Integer fields parse strictly as integers, so "12.0" is refused here even though IntOf
    // accepts it when reading.
    case 'I': {
      if (TrimSpaces(text).empty()) return AdsValue::Null();
      int64_t v;
      if (!ParseInt(text, v)) Refuse(field, "'" + text + "' is not a valid integer value");
      return StoredFromInt(field, v);
    }
    case 'A':
      Refuse(field, "an auto-increment field cannot be written");
    default:
      Refuse(field, "unknown field type");
  }
}

// For N with no decimals only the printed digit count is checked, sign included, and the integer
// is stored unchanged. With length 3, -100 prints "-100" (4 characters) and is refused. With
// decimals the value goes through FitNumeric as a double.
AdsValue StoredFromInt(const AdsFieldDesc& field, int64_t value) {
  switch (Upper(field.type)) {
    case 'C':
      return AdsValue::Text(CutChar(field, IntText(value)));
    case 'M':
      return AdsValue::Text(IntText(value));
    case 'B':
      return AdsValue::Blob(IntText(value));
    case 'L':
      return AdsValue::Integer(value != 0 ? 1 : 0);
    case 'N': {
      const std::string digits = IntText(value);
      if (field.decimals <= 0 && field.length > 0 &&
          digits.size() > static_cast<size_t>(field.length))
        Refuse(field,
               "value " + digits + " does not fit in " + std::to_string(field.length) + " digits");
      return field.decimals <= 0 ? AdsValue::Integer(value)
                                 : FitNumeric(field, static_cast<double>(value));
    }
    // Integer fields take only 32-bit values, although AdsValue holds 64 bits.
    case 'I':
      if (value < std::numeric_limits<int32_t>::min() ||
          value > std::numeric_limits<int32_t>::max())
        Refuse(field, "value out of the integer range");
      return AdsValue::Integer(value);
    case 'E':
      return AdsValue::Real(static_cast<double>(value));
    case 'A':
      Refuse(field, "an auto-increment field cannot be written");
    default:
      Refuse(field, "cannot be set from a number");
  }
}

// Non-finite values are refused before dispatch for every type; D, T and B fields fall to the
// default refusal.
AdsValue StoredFromFloat(const AdsFieldDesc& field, double value) {
  if (!std::isfinite(value)) Refuse(field, "value is not a number");
  switch (Upper(field.type)) {
    case 'C':
      return AdsValue::Text(CutChar(field, FloatText(value)));
    case 'M':
      return AdsValue::Text(FloatText(value));
    case 'L':
      return AdsValue::Integer(value != 0 ? 1 : 0);
    case 'N':
      return FitNumeric(field, value);
    case 'I':
      return FitInteger32(field, value);
    case 'E':
      return AdsValue::Real(value);
    case 'A':
      Refuse(field, "an auto-increment field cannot be written");
    default:
      Refuse(field, "cannot be set from a number");
  }
}

// Numeric fields store 1 or 0, and text fields store "T" or "F". D, T, B and A fields are refused.
AdsValue StoredFromBool(const AdsFieldDesc& field, bool value) {
  switch (Upper(field.type)) {
    case 'L':
    case 'N':
    case 'I':
      return AdsValue::Integer(value ? 1 : 0);
    case 'E':
      return AdsValue::Real(value ? 1 : 0);
    case 'C':
      return AdsValue::Text(CutChar(field, value ? "T" : "F"));
    case 'M':
      return AdsValue::Text(value ? "T" : "F");
    default:
      Refuse(field, "cannot be set from a boolean");
  }
}

// NULL reads as empty text for every type. Date and timestamp values that do not parse in the
// stored form are returned raw instead of being refused.
std::string TextOf(const AdsFieldDesc& field, const AdsValue& value,
                   const std::string& date_format) {
  if (value.IsNull()) return "";
  switch (Upper(field.type)) {
    case 'C':
      return DropTrailingSpaces(RawText(value));
    case 'D': {
      int y, m, d;
      if (value.kind == AdsValue::Kind::kText && ParseDate(value.s, kIsoDate, y, m, d))
        return FormatDate(y, m, d, date_format);
      return RawText(value);
    }
    case 'T': {
      int y, m, d;
      // The first ten characters are the date; the rest, " hh:mm:ss", is appended unchanged after
      // the reformatted date.
      if (value.kind == AdsValue::Kind::kText && value.s.size() >= 10 &&
          ParseDate(value.s.substr(0, 10), kIsoDate, y, m, d))
        return FormatDate(y, m, d, date_format) + value.s.substr(10);
      return RawText(value);
    }
    case 'L': {
      if (value.kind == AdsValue::Kind::kInteger) return value.i != 0 ? "True" : "False";
      if (value.kind == AdsValue::Kind::kReal) return value.r != 0 ? "True" : "False";
      const int flag = BoolTextValue(value.s);
      // Text that is not a recognised flag word is returned as it is rather than refused.
      return flag < 0 ? value.s : (flag ? "True" : "False");
    }
    case 'N':
    case 'I':
    case 'E':
    case 'A':
      if (value.kind == AdsValue::Kind::kReal && field.decimals <= 0 && Upper(field.type) != 'E' &&
          value.r == std::floor(value.r) && std::fabs(value.r) < 9.2e18)
        return IntText(static_cast<int64_t>(value.r));
      return RawText(value);
    default:
      return RawText(value);
  }
}

// NULL reads as 0, and reals are rounded half away from zero. Text is parsed by type: L through
// flag words, D and T never, and the rest as an integer or else as a decimal that is rounded, so
// "12.5" gives 13.
int64_t IntOf(const AdsFieldDesc& field, const AdsValue& value) {
  switch (value.kind) {
    case AdsValue::Kind::kNull:
      return 0;
    case AdsValue::Kind::kInteger:
      return value.i;
    case AdsValue::Kind::kReal:
      // 9.2e18 lies just below the int64 maximum (about 9.22e18), so llround cannot overflow.
      if (!std::isfinite(value.r) || std::fabs(value.r) > 9.2e18)
        Refuse(field, "value out of the integer range");
      return static_cast<int64_t>(std::llround(value.r));
    default:
      break;
  }
  const char type = Upper(field.type);
  if (type == 'L') {
    const int flag = BoolTextValue(value.s);
    if (flag >= 0) return flag;
  } else if (type != 'D' && type != 'T') {
    int64_t i;
    if (ParseInt(value.s, i)) return i;
    double d;
    if (ParseFloat(value.s, d) && std::fabs(d) < 9.2e18)
      return static_cast<int64_t>(std::llround(d));
  }
  Refuse(field, "'" + value.s + "' is not a valid integer value");
}

// Mirrors IntOf without rounding: NULL is 0, L text uses flag words, and D and T text is always
// refused.
double FloatOf(const AdsFieldDesc& field, const AdsValue& value) {
  switch (value.kind) {
    case AdsValue::Kind::kNull:
      return 0;
    case AdsValue::Kind::kInteger:
      return static_cast<double>(value.i);
    case AdsValue::Kind::kReal:
      return value.r;
    default:
      break;
  }
  const char type = Upper(field.type);
  if (type == 'L') {
    const int flag = BoolTextValue(value.s);
    if (flag >= 0) return flag;
  } else if (type != 'D' && type != 'T') {
    double d;
    if (ParseFloat(value.s, d)) return d;
  }
  Refuse(field, "'" + value.s + "' is not a valid floating point value");
}

// Text is judged by its first non-blank character only, so "Yellow" reads true and "nothing" reads
// false. This applies to every field type, not only L.
bool BoolOf(const AdsFieldDesc& field, const AdsValue& value) {
  switch (value.kind) {
    case AdsValue::Kind::kNull:
      return false;
    case AdsValue::Kind::kInteger:
      return value.i != 0;
    case AdsValue::Kind::kReal:
      return value.r != 0;
    default:
      break;
  }
  const std::string t = TrimSpaces(value.s);
  if (t.empty()) return false;
  switch (Upper(t[0])) {
    case 'T':
    case 'Y':
    case '1':
      return true;
    case 'F':
    case 'N':
    case '0':
      return false;
    default:
      Refuse(field, "'" + value.s + "' is not a valid boolean value");
  }
}

// NULL passes through unchanged, and AutoInc targets always take IntOf of the source. For the same
// type, Char is cut to the target length, Numeric is refitted to the target's length and decimals,
// and others are copied. Across types the value goes through TextOf and StoredFromText in the
// stored date form, so Integer 42 into Char gives "42", and their refusals propagate.
AdsValue ConvertForField(const AdsFieldDesc& target, const AdsFieldDesc& source,
                         const AdsValue& value) {
  if (value.IsNull()) return value;
  const char to = Upper(target.type);
  const char from = Upper(source.type);
  if (to == 'A') return AdsValue::Integer(IntOf(source, value));
  if (to == from) {
    switch (to) {
      case 'C':
        return AdsValue::Text(CutChar(target, RawText(value)));
      case 'N':
        return FitNumeric(target, FloatOf(source, value));
      default:
        return value;
    }
  }
  // Across types through the stored date form, whatever the engine's is.
  return StoredFromText(target, TextOf(source, value, kIsoDate), kIsoDate);
}

std::string KeyBytesOf(const AdsFieldDesc& field, const AdsValue& value) {
  const size_t length = field.length > 0 ? static_cast<size_t>(field.length) : 0;
  auto pad_right = [&](std::string s, size_t width) {
    s.resize(width, ' ');
    return s;
  };
  auto pad_left = [&](const std::string& s, size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
  };
  char buf[400];
  switch (Upper(field.type)) {
    case 'C':
      return pad_right(DropTrailingSpaces(RawText(value)), length);
    case 'D':
      if (value.kind == AdsValue::Kind::kText && value.s.size() >= 10)
        return value.s.substr(0, 4) + value.s.substr(5, 2) + value.s.substr(8, 2);
      return std::string(8, ' ');
    case 'T': {
      std::string digits;
      if (value.kind == AdsValue::Kind::kText) {
        for (char c : value.s) {
          if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
        }
      }
      // A stored "YYYY-MM-DD hh:mm:ss" yields exactly 14 digits; shorter texts are padded with
      // blanks.
      return pad_right(digits, 14);
    }
    case 'L':
      // A NULL logical key is a single blank, which keeps it apart from "T" and "F".
      if (value.IsNull()) return " ";
      return BoolOf(field, value) ? "T" : "F";
    case 'N':
      if (value.IsNull()) return std::string(length, ' ');
      std::snprintf(buf, sizeof buf, "%.*f", field.decimals > 0 ? field.decimals : 0,
                    FloatOf(field, value));
      return pad_left(buf, length);
    case 'I':
    case 'A':
      if (value.IsNull()) return std::string(11, ' ');
      return pad_left(IntText(IntOf(field, value)), 11);
    case 'E':
      if (value.IsNull()) return std::string(24, ' ');
      return pad_left(FloatText(FloatOf(field, value)), 24);
    default:
      return RawText(value);
  }
}

}  // namespace velm
