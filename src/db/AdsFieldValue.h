// Field descriptions and the conversions between the values the table engine
// stores and the texts, numbers and flags the wrapper reads and writes.
//
// Stored forms: C text without trailing blanks, cut to the field length; D
// "YYYY-MM-DD" (empty: NULL); L 0/1; N, I, E, A numbers; M text; T
// "YYYY-MM-DD hh:mm:ss"; B blob. Read back, a date is the engine's date text
// (normally "MM/DD/YYYY") and an empty date is an empty text.
//
// A value a field cannot take raises EVelmError (not a database error).
#pragma once

#include <cstdint>
#include <string>

namespace velm {

struct AdsValue {
  enum class Kind { kNull, kInteger, kReal, kText, kBlob };
  Kind kind = Kind::kNull;
  int64_t i = 0;
  double r = 0;
  std::string s;

  static AdsValue Null() { return {}; }
  static AdsValue Integer(int64_t v) { return {Kind::kInteger, v, 0, {}}; }
  static AdsValue Real(double v) { return {Kind::kReal, 0, v, {}}; }
  static AdsValue Text(std::string v) { return {Kind::kText, 0, 0, std::move(v)}; }
  static AdsValue Blob(std::string v) { return {Kind::kBlob, 0, 0, std::move(v)}; }
  bool IsNull() const { return kind == Kind::kNull; }
  bool operator==(const AdsValue&) const = default;
};

struct AdsFieldDesc {
  std::string name;  // upper case
  char type = 0;     // type letter: A B C D E I L M N T
  int length = 0;
  int decimals = 0;
};

struct AdsIndexDesc {
  std::string name;        // upper case
  std::string expression;  // field names joined by ";"
  std::string condition;
  bool unique = false;
  bool descending = false;
};

// "Char" for 'C' (either case) and so on; empty for an unknown letter.
std::string TypeNameOfLetter(char letter);
// 'C' for "Char" (any case) and so on; 0 for an unknown name.
char LetterOfTypeName(const std::string& type_name);
// The SQL column type that gives SQLite the right affinity.
std::string SqlTypeOf(char letter);

// Stored value from what the wrapper writes.
AdsValue StoredFromText(const AdsFieldDesc& field, const std::string& text,
                        const std::string& date_format);
AdsValue StoredFromInt(const AdsFieldDesc& field, int64_t value);
AdsValue StoredFromFloat(const AdsFieldDesc& field, double value);
AdsValue StoredFromBool(const AdsFieldDesc& field, bool value);

// What the wrapper reads from a stored value.
std::string TextOf(const AdsFieldDesc& field, const AdsValue& value,
                   const std::string& date_format);
int64_t IntOf(const AdsFieldDesc& field, const AdsValue& value);
double FloatOf(const AdsFieldDesc& field, const AdsValue& value);
bool BoolOf(const AdsFieldDesc& field, const AdsValue& value);

// A stored value of one field made fit for another (restructure copies).
AdsValue ConvertForField(const AdsFieldDesc& target, const AdsFieldDesc& source,
                         const AdsValue& value);

// The fixed-width key text of one index segment.
std::string KeyBytesOf(const AdsFieldDesc& field, const AdsValue& value);

// Dates in a form made of "YYYY", "MM", "DD" and literal separators.
std::string FormatDate(int year, int month, int day, const std::string& form);
bool ParseDate(const std::string& text, const std::string& form, int& year, int& month, int& day);
bool ValidDate(int year, int month, int day);

}  // namespace velm
