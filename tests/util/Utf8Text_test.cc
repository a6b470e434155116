/*
 * Checks that AsUtf8 returns valid UTF-8 unchanged and otherwise reads every byte of the text as
 * Windows-1252, and that its output is valid UTF-8 without NUL bytes for any input. The choice is
 * made for the whole text: one invalid sequence sends every byte through the Windows-1252 mapping,
 * including bytes that formed valid sequences.
 */
#include "util/Utf8Text.h"

#include <gtest/gtest.h>

#include <string>

namespace velm {
namespace {

TEST(AsUtf8, KeepsUtf8AndConvertsEverythingElseAsWindows1252) {
  struct Case {
    std::string name, text, expected;
  };
  using namespace std::string_literals;
  // Each case name states what its pair covers. A NUL is replaced rather than kept, both in the
  // UTF-8 branch and in the Windows-1252 branch.
  const Case cases[] = {
      {"ascii", "PLAIN text 123", "PLAIN text 123"},
      {"windows-1252 Latin-1 half", "M\xfcller", "M\xc3\xbcller"},
      {"windows-1252 upper block", "\x80 \x93q\x94 \x9f",
       "\xe2\x82\xac \xe2\x80\x9cq\xe2\x80\x9d \xc5\xb8"},
      {"unassigned windows-1252 bytes", "\x81\x8d\x8f\x90\x9d",
       "\xc2\x81\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d"},
      {"utf-8 as it is", "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x98\x80",
       "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"one stray byte makes the whole text windows-1252", "\xc3\xbc and \xfc",
       "\xc3\x83\xc2\xbc and \xc3\xbc"},
      {"cut sequence", "ab\xe2\x82", "ab\xc3\xa2\xe2\x80\x9a"},
      {"overlong form is not utf-8", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
      {"surrogate is not utf-8", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xe2\x82\xac"},
      {"NUL in ascii", "a\0b"s,
       "a\xef\xbf\xbd"
       "b"},
      {"NUL in windows-1252", "\xfc\0"s, "\xc3\xbc\xef\xbf\xbd"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsUtf8(c.text), c.expected) << c.name;
    EXPECT_TRUE(IsValidUtf8(AsUtf8(c.text))) << c.name;
  }
}

TEST(AsUtf8, EveryByteValueGivesValidUtf8) {
  std::string all;
  // A string holding all 256 byte values in order can never be valid UTF-8, so it runs the whole
  // Windows-1252 mapping. The result must contain no NUL and no invalid sequence.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string out = AsUtf8(all);
  EXPECT_TRUE(IsValidUtf8(out));
  EXPECT_EQ(out.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace velm
