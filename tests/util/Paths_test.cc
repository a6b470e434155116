/*
 * Pins the path helpers that work on the text alone: trimming trailing blanks, adding and removing
 * slashes, extension and name extraction with length caps, shortening, finding the bin root,
 * checking plain names, and matching masks that ignore case.
 */
#include "util/Paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm {
namespace {

TEST(Paths, SlashAndExtensionHelpers) {
  // Trailing spaces and tabs are trimmed before the slash is added. Text that is all blank gives
  // "", not "/".
  EXPECT_EQ(AddSlash("/srv/velm/  "), "/srv/velm/");
  EXPECT_EQ(AddSlash("/srv/velm/ \t"), "/srv/velm/");
  EXPECT_EQ(AddSlash("/srv/velm"), "/srv/velm/");
  EXPECT_EQ(AddSlash("   "), "");
  EXPECT_EQ(AddSlashTrim("  /srv "), "/srv/");
  // Only one trailing slash is removed.
  EXPECT_EQ(RemoveSlash("/srv/velm// "), "/srv/velm/");
  EXPECT_EQ(AddFwdSlash("https://host"), "https://host/");

  EXPECT_EQ(StripExt("/a.b/c"), "/a.b/c");
  EXPECT_EQ(StripExt("/a/c.txt.bak"), "/a/c.txt");
  EXPECT_EQ(StripExt("c."), "c");
  // The extension is taken after the last dot even across a slash, then upper-cased: "/a.b/c"
  // gives "B/C".
  EXPECT_EQ(GetExt("/a.b/c"), "B/C");
  EXPECT_EQ(GetExt("report"), "");
  EXPECT_EQ(GetExt("report."), "");
  EXPECT_EQ(GetExt("report.txt  "), "TXT");
  // Extensions are capped at 99 characters, file names at 255, and NameAfterSlash at 99.
  EXPECT_EQ(GetExt("r." + std::string(150, 'x')), std::string(99, 'X'));

  EXPECT_EQ(ExtractFolder("/a/b/c.txt  "), "/a/b/");
  EXPECT_EQ(ExtractFolder("c:name.txt"), "");  // ":" is an ordinary character here
  EXPECT_EQ(FileNameOf("/a/b:c.txt"), "b:c.txt");
  EXPECT_EQ(FileNameOf("plain"), "plain");
  EXPECT_EQ(FileNameOf("/a/" + std::string(300, 'n')), std::string(255, 'n'));
  EXPECT_EQ(NameAfterSlash("/a/" + std::string(120, 'n')), std::string(99, 'n'));
  // FolderOfPath trims and returns no trailing slash, unlike ExtractFolder.
  EXPECT_EQ(FolderOfPath("  /a/b/c.txt "), "/a/b");
  EXPECT_EQ(FolderOfPath("c.txt"), "");
  // Eight digits split as 4/2/2.
  EXPECT_EQ(DatePath("20261214"), "2026/12/14");
  EXPECT_EQ(ToLocalPath("%ROOT%\\OUT\\%YYMMDD%"), "%ROOT%/OUT/%YYMMDD%");
}

TEST(Paths, ShortenPathKeepsLastThreeLevels) {
  // Past three levels, only the last three are kept after "...". A single name gains a slash.
  EXPECT_EQ(ShortenPath("/srv/A/B/C/f.txt"), ".../B/C/f.txt");
  EXPECT_EQ(ShortenPath("A/B/C/f"), ".../B/C/f");
  EXPECT_EQ(ShortenPath("A/B/f"), "A/B/f");
  EXPECT_EQ(ShortenPath("name"), "name/");
}

TEST(Paths, BinRootFolderKeepsCase) {
  // A last folder named "bin" in any case is dropped, along with any file name after it, and the
  // rest keeps its case.
  EXPECT_EQ(BinRootFolder("/opt/Velm/Bin/vmremdist"), "/opt/Velm/");
  EXPECT_EQ(BinRootFolder("/opt/Velm/BIN/"), "/opt/Velm/");
  EXPECT_EQ(BinRootFolder("/opt/Velm/tools/"), "/opt/Velm/tools/");
  EXPECT_EQ(BinRootFolder("/bin/"), "/");
}

TEST(Paths, PlainFileNames) {
  const std::pair<std::string, bool> cases[] = {
      {"report.txt", true}, {"a:b.txt", true}, {".hidden", true}, {"", false},
      {".", false},         {"..", false},     {"a/b", false},    {"a\\b", false},
      {"*.txt", false},     {"a?.txt", false}, {"../x", false},   {std::string("a\0b", 3), false},
  };
  // Empty names, "." and "..", both kinds of separator, wildcards and an embedded NUL are refused.
  // ':' and a leading dot are allowed.
  for (const auto& [name, plain] : cases) EXPECT_EQ(IsPlainFileName(name), plain) << name;
}

TEST(MatchesMask, WindowsMaskSemantics) {
  struct Case {
    std::string name, mask;
    bool matches;
  };
  // Matching ignores case. '?' is exactly one character. "*.*" also matches names with no dot, "*"
  // matches the empty name, and an empty mask matches nothing.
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

}  // namespace
}  // namespace velm
