/*
 * Tests the string and path helpers of util/zFunc through tables of inputs and expected results.
 * It covers repeated case-insensitive replacement, field splitting, character stripping, and
 * slash, extension and folder handling. It also covers Windows-style file masks, command-line
 * switch lookup, and safe number parsing and padding. Several helpers cap their results at fixed
 * lengths, which the long inputs here pin down. The command line is program-wide state that
 * ParamValue reads, so its test resets it to empty before and after.
 */
#include "util/zFunc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm {
namespace {

TEST(ReplaceText, LoopRuleAndOncePerOccurrence) {
  struct Case {
    std::string text, search, replacement, expected;
  };
  // Replacement repeats until the search text is gone. The exception is a replacement that itself
  // contains the search text in any case: then each original occurrence is replaced only once,
  // since repeating could never finish.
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
    // Works on the string in place.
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
  // Fields are counted from 1, and a number of 0 or less, or past the last field, gives "". Spaces
  // inside a field are kept, and text that is all blank gives "".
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
  // Only the first 1024 fields can be reached: 1100 are present, yet field 1025 comes back empty.
  EXPECT_EQ(GetField(many, 1024, ','), "f1024");
  EXPECT_EQ(GetField(many, 1025, ','), "");
}

TEST(StripChar, Modes) {
  struct Case {
    char mode, c;
    std::string text, expected;
  };
  // 'A' removes every occurrence, 'B' or 'b' strips both ends, 'L' the start and 'R' the end. An
  // unknown mode such as 'Q' leaves the text alone, while all-blank text comes back empty under
  // every mode tried.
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

TEST(Paths, SlashAndExtensionHelpers) {
  // Trailing spaces and tabs are trimmed before one "/" is added, and blank text stays empty
  // rather than becoming "/".
  EXPECT_EQ(AddSlash("/srv/velm/  "), "/srv/velm/");
  EXPECT_EQ(AddSlash("/srv/velm/ \t"), "/srv/velm/");
  EXPECT_EQ(AddSlash("/srv/velm"), "/srv/velm/");
  EXPECT_EQ(AddSlash("   "), "");
  EXPECT_EQ(AddSlashTrim("  /srv "), "/srv/");
  // Only one trailing slash is removed, so a doubled one leaves a single "/".
  EXPECT_EQ(RemoveSlash("/srv/velm// "), "/srv/velm/");
  EXPECT_EQ(AddFwdSlash("https://host"), "https://host/");

  // The last extension is removed only when its dot comes after the last slash.
  EXPECT_EQ(StripExt("/a.b/c"), "/a.b/c");
  EXPECT_EQ(StripExt("/a/c.txt.bak"), "/a/c.txt");
  EXPECT_EQ(StripExt("c."), "c");
  // GetExt takes everything after the last dot, even across a slash. It then upper-cases the
  // result, trims trailing blanks and keeps at most 99 characters.
  EXPECT_EQ(GetExt("/a.b/c"), "B/C");
  EXPECT_EQ(GetExt("report"), "");
  EXPECT_EQ(GetExt("report."), "");
  EXPECT_EQ(GetExt("report.txt  "), "TXT");
  EXPECT_EQ(GetExt("r." + std::string(150, 'x')), std::string(99, 'X'));

  EXPECT_EQ(ExtractFolder("/a/b/c.txt  "), "/a/b/");
  EXPECT_EQ(ExtractFolder("c:name.txt"), "");  // ":" is an ordinary character here
  EXPECT_EQ(FileNameOf("/a/b:c.txt"), "b:c.txt");
  EXPECT_EQ(FileNameOf("plain"), "plain");
  // File names are cut to 255 characters, and names after the slash to 99.
  EXPECT_EQ(FileNameOf("/a/" + std::string(300, 'n')), std::string(255, 'n'));
  EXPECT_EQ(NameAfterSlash("/a/" + std::string(120, 'n')), std::string(99, 'n'));
  // Trims both ends and returns the folder without its trailing slash.
  EXPECT_EQ(FolderOfPath("  /a/b/c.txt "), "/a/b");
  EXPECT_EQ(FolderOfPath("c.txt"), "");
  // Eight digits in YYYYMMDD form become nested year, month and day folders.
  EXPECT_EQ(DatePath("20261214"), "2026/12/14");
  // Backslashes turn into "/", while the %...% placeholders are left untouched.
  EXPECT_EQ(ToLocalPath("%ROOT%\\OUT\\%YYMMDD%"), "%ROOT%/OUT/%YYMMDD%");
}

TEST(Paths, ShortenPathKeepsLastThreeLevels) {
  // More than three levels keep only the last three behind ".../". Three or fewer are returned as
  // given, though a single name gains a trailing "/".
  EXPECT_EQ(ShortenPath("/srv/A/B/C/f.txt"), ".../B/C/f.txt");
  EXPECT_EQ(ShortenPath("A/B/C/f"), ".../B/C/f");
  EXPECT_EQ(ShortenPath("A/B/f"), "A/B/f");
  EXPECT_EQ(ShortenPath("name"), "name/");
}

TEST(Paths, BinRootFolderKeepsCase) {
  // A trailing "bin" folder in any case, and anything after it, is removed, and the rest keeps its
  // case. A path with no such folder is returned unchanged.
  EXPECT_EQ(BinRootFolder("/opt/Velm/Bin/vmremdist"), "/opt/Velm/");
  EXPECT_EQ(BinRootFolder("/opt/Velm/BIN/"), "/opt/Velm/");
  EXPECT_EQ(BinRootFolder("/opt/Velm/tools/"), "/opt/Velm/tools/");
  EXPECT_EQ(BinRootFolder("/bin/"), "/");
}

TEST(Paths, PlainFileNames) {
  // A plain name has no slash, backslash, wildcard or NUL, and is not "." or "..". A ":" and a
  // leading dot are allowed.
  const std::pair<std::string, bool> cases[] = {
      {"report.txt", true}, {"a:b.txt", true}, {".hidden", true}, {"", false},
      {".", false},         {"..", false},     {"a/b", false},    {"a\\b", false},
      {"*.txt", false},     {"a?.txt", false}, {"../x", false},   {std::string("a\0b", 3), false},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(IsPlainFileName(name), plain) << name;
}

TEST(MatchesMask, WindowsMaskSemantics) {
  struct Case {
    std::string name, mask;
    bool matches;
  };
  // Matching ignores case, and "?" stands for exactly one character. "*.*" matches names with or
  // without a dot, "old.*" also matches a bare "OLD", and "*" matches the empty name. An empty
  // mask matches nothing.
  const Case cases[] = {
      {"job.ini", "*.ini", true},
      {"JOB.INI", "*.ini", true},
      {"job.ini.bak", "*.ini", false},
      {"job.txt", "*.ini", false},
      {"261214.1", "??????.1", true},
      {"26121.1", "??????.1", false},
      {"2612144.1", "??????.1", false},
      {"261214.2", "??????.1", false},
      {"anything", "*.*", true},
      {"a.b.c", "*.*", true},
      {".hidden", "*.*", true},
      {"OLD", "old.*", true},
      {"old.txt", "OLD.*", true},
      {"older.txt", "old.*", false},
      {"x", "*", true},
      {"", "*", true},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abc", "", false},
      {"a.adt", "*.adt", true},
      {"aXbXc", "*x*x*", true},
      {".ini", "*.ini", true},
      {"ini", "*.ini", false},
      {"xini", "*.ini", false},
      {"a.INI", "*.Ini", true},
      {"report", "*ort", true},
      {"ort", "*port", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.matches) << c.name << " ~ " << c.mask;
  }
}

TEST(ParamValue, FindsSwitchIgnoringCase) {
  std::string value = "stale";
  SetCommandLine(std::vector<std::string>{});
  // With no arguments, the lookup fails and clears the output value.
  EXPECT_FALSE(ParamValue("/Source=", value));
  EXPECT_EQ(value, "");

  // Switch names match as prefixes, ignoring case, and the value is the text after the prefix. So
  // a switch without "=" is found with an empty value.
  const char* argv[] = {"vmremdist", "/RootPath=/srv/velm", "/source=C:/X", "/install"};
  SetCommandLine(4, argv);
  EXPECT_TRUE(ParamValue("/Source=", value));
  EXPECT_EQ(value, "C:/X");
  EXPECT_TRUE(ParamValue("/ROOTPATH=", value));
  EXPECT_EQ(value, "/srv/velm");
  EXPECT_TRUE(ParamValue("/INSTALL", value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(ParamValue("/HostURL=", value));
  EXPECT_EQ(value, "");

  // Values are cut to 99 characters.
  SetCommandLine(std::vector<std::string>{"/HostURL=" + std::string(120, 'h')});
  EXPECT_TRUE(ParamValue("/hosturl=", value));
  EXPECT_EQ(value, std::string(99, 'h'));
  // Clears the command line again so later tests do not see these switches.
  SetCommandLine(std::vector<std::string>{});
}

TEST(TextHelpers, NumbersFlagsAndPadding) {
  // PadRight cuts longer text to the width and pads shorter text. A width of 0 returns the text
  // unchanged instead of empty.
  EXPECT_EQ(PadRight(std::string(30, 'a'), 26, ' '), std::string(26, 'a'));
  EXPECT_EQ(PadRight("abcde", 26, ' '), "abcde" + std::string(21, ' '));
  EXPECT_EQ(PadRight("abc", 0, '*'), "abc");
  EXPECT_EQ(RepeatChar('-', 3), "---");
  EXPECT_EQ(RepeatChar('-', -1), "");
  EXPECT_EQ(RightStr("abcdef", 2), "ef");
  EXPECT_EQ(RightStr("ab", 5), "ab");
  EXPECT_EQ(Parenthesize("x", true), " (x)");
  EXPECT_EQ(Parenthesize("  ", true), "");
  // Underscores count as blank; YNToBool accepts "y" with trailing spaces but not "yes".
  EXPECT_TRUE(IsBlankText("__ _"));
  EXPECT_FALSE(IsBlankText("_a_"));
  EXPECT_TRUE(YNToBool("y  "));
  EXPECT_FALSE(YNToBool("yes"));
  EXPECT_EQ(BoolToYN(false), "N");

  // Surrounding spaces and a sign are accepted. Any other character, or a value too large to fit,
  // gives 0.
  const std::pair<std::string, long long> ints[] = {
      {"", 0},    {"  ", 0},   {"12", 12}, {"  12", 12},
      {"12x", 0}, {"-7 ", -7}, {"+3", 3},  {"99999999999999999999", 0}};
  for (const auto& [text, v] : ints) EXPECT_EQ(StrToIntSafe(text), v) << text;

  // Only "." is a decimal point, so "1,5" gives 0. "inf" is refused, while an exponent is read.
  const std::pair<std::string, double> floats[] = {{".5", 0.5}, {"-.5", -0.5}, {"12.", 12},
                                                   {"1,5", 0},  {"", 0},       {" 2.25 ", 2.25},
                                                   {"abc", 0},  {"inf", 0},    {"1e3", 1000}};
  for (const auto& [text, v] : floats) EXPECT_DOUBLE_EQ(StrToFloatSafe(text), v) << text;

  // The first argument is the number of digits after the point.
  EXPECT_EQ(FloatToText(2, 3.14159), "3.14");
  EXPECT_EQ(FloatToText(2, -1234.5), "-1234.50");
  EXPECT_EQ(FloatToText(3, 1), "1.000");
}

}  // namespace
}  // namespace velm
