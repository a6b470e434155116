#include "db/AdsFieldValue.h"

#include <gtest/gtest.h>

#include "util/VelmError.h"

namespace velm {
namespace {

const AdsFieldDesc kChar{"NAME", 'C', 5, 0};
const AdsFieldDesc kDate{"DAY", 'D', 8, 0};
const AdsFieldDesc kLogical{"FLAG", 'L', 1, 0};
const AdsFieldDesc kCount{"COUNT", 'N', 5, 0};
const AdsFieldDesc kRate{"RATE", 'N', 6, 2};
const AdsFieldDesc kInteger{"NUM", 'I', 4, 0};
const AdsFieldDesc kStamp{"STAMP", 'T', 8, 0};
const char* const kForm = "MM/DD/YYYY";

struct TextCase {
  AdsFieldDesc field;
  std::string written;
  AdsValue stored;
  std::string read_back;
};

// What a text written through the wrapper is stored as, and reads back as.
TEST(AdsFieldValueTest, TextRoundTripsThroughTheStoredForms) {
  const TextCase cases[] = {
      {kChar, "ab", AdsValue::Text("ab"), "ab"},
      {kChar, "abcdefgh", AdsValue::Text("abcde"), "abcde"},  // cut to the length
      {kChar, "ab   ", AdsValue::Text("ab"), "ab"},           // no trailing blanks
      {kChar, "a  bcdef", AdsValue::Text("a  bc"), "a  bc"},
      {kChar, "", AdsValue::Text(""), ""},
      {kDate, "12/14/2026", AdsValue::Text("2026-12-14"), "12/14/2026"},
      {kDate, "2/9/2024", AdsValue::Text("2024-02-09"), "02/09/2024"},
      {kDate, "2024-02-29", AdsValue::Text("2024-02-29"), "02/29/2024"},
      {kDate, "", AdsValue::Null(), ""},
      {kDate, "  /  /    ", AdsValue::Null(), ""},
      {kLogical, "T", AdsValue::Integer(1), "True"},
      {kLogical, "false", AdsValue::Integer(0), "False"},
      {kLogical, "", AdsValue::Null(), ""},
      {kCount, "42", AdsValue::Integer(42), "42"},
      {kCount, " -7 ", AdsValue::Integer(-7), "-7"},
      {kCount, "", AdsValue::Null(), ""},
      {kRate, "1.005", AdsValue::Real(1.0), "1"},  // rounded to 2 decimals (binary 1.00499..)
      {kRate, "12.5", AdsValue::Real(12.5), "12.5"},
      {kInteger, "123", AdsValue::Integer(123), "123"},
      {kStamp, "12/14/2026 09:05:03", AdsValue::Text("2026-12-14 09:05:03"), "12/14/2026 09:05:03"},
      {kStamp, "2026-12-14", AdsValue::Text("2026-12-14 00:00:00"), "12/14/2026 00:00:00"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.field.name + " <- '" + c.written + "'");
    const AdsValue stored = StoredFromText(c.field, c.written, kForm);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(TextOf(c.field, stored, kForm), c.read_back);
  }
}

TEST(AdsFieldValueTest, ValuesAFieldCannotTakeAreRefusedAsPlainErrors) {
  const std::pair<AdsFieldDesc, std::string> cases[] = {
      {kDate, "02/30/2024"}, {kDate, "13/01/2024"}, {kDate, "yesterday"},
      {kLogical, "maybe"},   {kCount, "12x"},       {kCount, "123456"},  // 6 digits in N5
      {kRate, "1234.5"},     {kInteger, "1.5"},     {kStamp, "12/14/2026 25:00:00"},
      {kCount, "nan"},
  };
  for (const auto& [field, text] : cases) {
    SCOPED_TRACE(field.name + " <- '" + text + "'");
    EXPECT_THROW(StoredFromText(field, text, kForm), EVelmError);
  }
  EXPECT_THROW(StoredFromInt(kCount, 100000), EVelmError);
  EXPECT_THROW(StoredFromInt(kInteger, 1LL << 40), EVelmError);
  EXPECT_THROW(StoredFromInt(kDate, 1), EVelmError);
}

TEST(AdsFieldValueTest, NumbersAndFlagsReadAcrossTypes) {
  EXPECT_EQ(IntOf(kChar, AdsValue::Text("17")), 17);
  EXPECT_EQ(IntOf(kCount, AdsValue::Null()), 0);
  EXPECT_EQ(IntOf(kRate, AdsValue::Real(2.5)), 3);
  EXPECT_THROW(IntOf(kChar, AdsValue::Text("x")), EVelmError);
  EXPECT_DOUBLE_EQ(FloatOf(kChar, AdsValue::Text("2.25")), 2.25);
  EXPECT_TRUE(BoolOf(kChar, AdsValue::Text("Yes")));
  EXPECT_FALSE(BoolOf(kChar, AdsValue::Text("")));
  EXPECT_FALSE(BoolOf(kLogical, AdsValue::Null()));
  EXPECT_TRUE(BoolOf(kLogical, AdsValue::Integer(1)));
  EXPECT_THROW(BoolOf(kChar, AdsValue::Text("x")), EVelmError);
  EXPECT_EQ(StoredFromBool(kChar, true), AdsValue::Text("T"));
  EXPECT_EQ(StoredFromFloat(kCount, 41.6), AdsValue::Integer(42));
}

TEST(AdsFieldValueTest, KeyBytesAreFixedWidth) {
  EXPECT_EQ(KeyBytesOf(kChar, AdsValue::Text("ab")), "ab   ");
  EXPECT_EQ(KeyBytesOf(kDate, AdsValue::Text("2026-12-14")), "20261214");
  EXPECT_EQ(KeyBytesOf(kDate, AdsValue::Null()), "        ");
  EXPECT_EQ(KeyBytesOf(kCount, AdsValue::Integer(42)), "   42");
  EXPECT_EQ(KeyBytesOf(kRate, AdsValue::Real(1.5)), "  1.50");
}

TEST(AdsFieldValueTest, DateFormsFollowTheirPattern) {
  EXPECT_EQ(FormatDate(2026, 3, 4, "DD/MM/YYYY"), "04/03/2026");
  int y, m, d;
  ASSERT_TRUE(ParseDate("4.3.2026", "DD.MM.YYYY", y, m, d));
  EXPECT_EQ(y * 10000 + m * 100 + d, 20260304);
  EXPECT_FALSE(ParseDate("02/29/2023", kForm, y, m, d));  // not a leap year
  EXPECT_TRUE(ParseDate("02/29/2000", kForm, y, m, d));
  EXPECT_FALSE(ParseDate("02/29/1900", kForm, y, m, d));
  EXPECT_FALSE(ParseDate("12/14/26", kForm, y, m, d));
}

TEST(AdsFieldValueTest, TypeLettersAndNames) {
  const std::pair<char, const char*> cases[] = {
      {'A', "AutoInc"}, {'b', "Binary"},    {'C', "Char"},    {'d', "Date"},
      {'E', "Double"},  {'I', "Integer"},   {'l', "Logical"}, {'M', "Memo"},
      {'N', "Numeric"}, {'t', "TimeStamp"}, {'X', ""},
  };
  for (const auto& [letter, name] : cases) {
    EXPECT_EQ(TypeNameOfLetter(letter), name) << letter;
    if (*name) {
      EXPECT_EQ(LetterOfTypeName(name), std::toupper(letter)) << name;
    }
  }
}

}  // namespace
}  // namespace velm
