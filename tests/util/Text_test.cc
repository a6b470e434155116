/*
 * Pins the text helpers. ReplaceText repeats until the search is gone, but replaces each
 * occurrence only once when the replacement contains the search. GetField counts fields from 1 and
 * has a cap. The file also covers StripChar's modes, padding, Y/N flags, and number parsing that
 * gives 0 for any junk.
 */
#include "util/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm {
namespace {

TEST(ReplaceText, LoopRuleAndOncePerOccurrence) {
  struct Case {
    std::string text, search, replacement, expected;
  };
  const Case cases[] = {
      {"a     b", "  ", " ", "a b"},         // runs collapse by repeating
      {"xxxxxxxx", "xx", "x", "x"},          // repeated until gone
      {"abcb", "b", "xbx", "axbxcxbx"},      // replacement holds the search: once
      {"aBc", "b", "XbX", "aXbXc"},          // ...also when it holds it in another case
      {"One one ONE", "one", "2", "2 2 2"},  // search ignores case
      {"a|b|c", "|", "\n", "a\nb\nc"},       // the message line-break use
      {"unchanged", "", "x", "unchanged"},   // empty search does nothing
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    ReplaceText(text, c.search, c.replacement);
    EXPECT_EQ(text, c.expected) << c.text << " / " << c.search;
  }
}

TEST(GetField, FieldsAndLimits) {
  struct Case {
    std::string text;
    int n;
    std::string expected;
  };
  // Fields count from 1. Zero, a negative index or a field past the end gives "". An inner field
  // keeps its spaces, but text that is all blank gives "".
  const Case cases[] = {
      {"a,b,c", 2, "b"}, {"a,b,c", 3, "c"}, {"abc", 1, "abc"}, {"abc", 2, ""},
      {"a,,c", 2, ""},   {"a,,c", 3, "c"},  {"a,", 2, ""},     {" x , y ", 2, " y "},
      {"a,b", 0, ""},    {"a,b", -1, ""},   {"   ", 1, ""},    {"a,b", 3, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetField(c.text, c.n, ','), c.expected) << c.text << " #" << c.n;
  }

  std::string many;
  for (int i = 1; i <= 1100; ++i) many += "f" + std::to_string(i) + ",";
  // 1024 is the last field reachable, even though 1100 are present.
  EXPECT_EQ(GetField(many, 1024, ','), "f1024");
  EXPECT_EQ(GetField(many, 1025, ','), "");
}

TEST(StripChar, Modes) {
  struct Case {
    char mode, c;
    std::string text, expected;
  };
  // 'A' strips every x, 'B' and 'b' both ends, 'L' the front and 'R' the back, while 'Q' strips no
  // x. Text that is all blank comes back empty.
  const Case cases[] = {
      {'A', 'x', "xxaxbxx", "ab"},    {'B', 'x', "xxaxbxx", "axb"},
      {'b', 'x', "xxaxbxx", "axb"},   {'L', 'x', "xxaxbxx", "axbxx"},
      {'R', 'x', "xxaxbxx", "xxaxb"}, {'Q', 'x', "xxaxbxx", "xxaxbxx"},
      {'A', 'x', "  \t", ""},         {'Q', 'x', "   ", ""},
      {'B', '0', "00100", "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripChar(c.mode, c.c, c.text), c.expected) << c.mode << " " << c.text;
  }
}

TEST(TextHelpers, NumbersFlagsAndPadding) {
  // PadRight also cuts text longer than the width, and a width of 0 leaves the text as it is.
  EXPECT_EQ(PadRight(std::string(30, 'a'), 26, ' '), std::string(26, 'a'));
  EXPECT_EQ(PadRight("abcde", 26, ' '), "abcde" + std::string(21, ' '));
  EXPECT_EQ(PadRight("abc", 0, '*'), "abc");
  EXPECT_EQ(RepeatChar('-', 3), "---");
  EXPECT_EQ(RepeatChar('-', -1), "");
  EXPECT_EQ(RightStr("abcdef", 2), "ef");
  EXPECT_EQ(RightStr("ab", 5), "ab");
  EXPECT_EQ(Parenthesize("x", true), " (x)");
  EXPECT_EQ(Parenthesize("  ", true), "");
  // Underscores count as blank.
  EXPECT_TRUE(IsBlankText("__ _"));
  EXPECT_FALSE(IsBlankText("_a_"));
  // Only "y" is true, once trailing blanks are trimmed.
  EXPECT_TRUE(YNToBool("y  "));
  EXPECT_FALSE(YNToBool("yes"));
  EXPECT_EQ(BoolToYN(false), "N");

  // Blanks and a sign are accepted. Trailing characters or an overflowing value give 0.
  const std::pair<std::string, long long> ints[] = {
      {"", 0},    {"  ", 0},   {"12", 12}, {"  12", 12},
      {"12x", 0}, {"-7 ", -7}, {"+3", 3},  {"99999999999999999999", 0}};
  for (const auto& [text, v] : ints) EXPECT_EQ(StrToIntSafe(text), v) << text;

  // ',' is no decimal point and "inf" gives 0, but an exponent is accepted.
  const std::pair<std::string, double> floats[] = {{".5", 0.5}, {"-.5", -0.5}, {"12.", 12},
                                                   {"1,5", 0},  {"", 0},       {" 2.25 ", 2.25},
                                                   {"abc", 0},  {"inf", 0},    {"1e3", 1000}};
  for (const auto& [text, v] : floats) EXPECT_DOUBLE_EQ(StrToFloatSafe(text), v) << text;

  // The value is rounded to the given number of decimals: 3.14159 with 2 gives "3.14".
  EXPECT_EQ(FloatToText(2, 3.14159), "3.14");
  EXPECT_EQ(FloatToText(2, -1234.5), "-1234.50");
  EXPECT_EQ(FloatToText(3, 1), "1.000");
}

}  // namespace
}  // namespace velm
