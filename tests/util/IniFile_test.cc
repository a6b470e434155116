/*
 * Checks TIniFile against the profile rules: sections and keys that ignore case, the first of two
 * duplicate keys winning, quote stripping, comments only on leading ';', hex integers and fallback
 * defaults. The write tests cover in-place edits that keep other lines and the file mode, refused
 * names and values, and UpdateFile replacing a planted symlink instead of writing through it.
 */
#include "util/IniFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"
#include "util/FolderWalk.h"
#include "util/VelmError.h"

namespace velm {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The read must return all 400 characters of this value.
const std::string kLongValue(400, 'v');

// A file that trips every way a plain INI parser differs from the profile reader.
const std::string kProfile =
    "top=before any section\r\n"
    "[Distribution]\r\n"
    "DevType = O \r\n"
    "devtype=second wins never\r\n"
    "RemotePath=\"  %ROOT%\\OUT\\%YYMMDD%  \"\r\n"
    "Single='quoted'\r\n"
    "Half=\"open\r\n"
    "Inner=a \"b\" c\r\n"
    "   Indented = still a key\r\n"
    "    continued line without equals\r\n"
    "no equals sign here\r\n"
    "a:b=colon is part of the key\r\n"
    "colon: no delimiter\r\n"
    "#hash=not a comment\r\n"
    "; comment=ignored\r\n"
    "   ;indented comment=ignored\r\n"
    "Inline=value ; not a comment\r\n"
    "Empty=\r\n"
    "=no key\r\n"
    "Copies=3\r\n"
    "Hex=0x1F\r\n"
    "NotNumber=12abc\r\n"
    "Long=" +
    kLongValue +
    "\r\n"
    "[ other ]\r\n"
    "Key=other section\r\n"
    "[DISTRIBUTION]\r\n"
    "Later=repeated section is not seen\r\n"
    "[empty]\r\n";

// The profile's rules, traced through the cases below. Spaces around the key and value are
// trimmed. The first "devtype" wins. Matching double or single quotes are removed, keeping the
// spaces inside them, while a lone quote stays. An indented key is still a key. ':' is no
// delimiter. '#' and an inline ';' are plain text. A key before any section cannot be reached. A
// repeated section heading is not read. "[ other ]" is trimmed to "other".
TEST(IniFileTest, ReadsWithProfileSemantics) {
  TempDir dir;
  WriteFile(dir / "instr.ini", kProfile);
  const TIniFile ini(dir / "instr.ini");

  struct Case {
    const char* section;
    const char* key;
    std::string expected;
  } cases[] = {
      {"distribution", "DEVTYPE", "O"},
      {"Distribution", "RemotePath", "  %ROOT%\\OUT\\%YYMMDD%  "},
      {"distribution", "Single", "quoted"},
      {"distribution", "Half", "\"open"},
      {"distribution", "Inner", "a \"b\" c"},
      {"distribution", "indented", "still a key"},
      {"distribution", "a:b", "colon is part of the key"},
      {"distribution", "a", "<default>"},
      {"distribution", "colon", "<default>"},
      {"distribution", "#hash", "not a comment"},
      {"distribution", "; comment", "<default>"},
      {"distribution", "comment", "<default>"},
      {"distribution", "Inline", "value ; not a comment"},
      {"distribution", "Empty", ""},
      {"distribution", "", "<default>"},
      {"distribution", "Long", kLongValue},
      {"distribution", "Later", "<default>"},
      {"distribution", "top", "<default>"},
      {"", "top", "<default>"},
      {"OTHER", "key", "other section"},
      {"missing", "key", "<default>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected)
        << "[" << c.section << "] " << c.key;
  }
  // A key with an empty value still exists.
  EXPECT_TRUE(ini.ValueExists("DISTRIBUTION", "empty"));
  EXPECT_FALSE(ini.ValueExists("distribution", "Later"));
  EXPECT_TRUE(ini.SectionExists("Other"));
  EXPECT_FALSE(ini.SectionExists("empty"));  // a section counts when it has keys
  EXPECT_FALSE(ini.SectionExists("missing"));

  EXPECT_EQ(ini.ReadInteger("distribution", "Copies", 1), 3);
  // "0x1F" reads as 31. "12abc" and an empty value fall back to the default.
  EXPECT_EQ(ini.ReadInteger("distribution", "Hex", 1), 31);
  EXPECT_EQ(ini.ReadInteger("distribution", "NotNumber", 1), 1);
  EXPECT_EQ(ini.ReadInteger("distribution", "Empty", 7), 7);
  EXPECT_EQ(ini.ReadInteger("distribution", "Missing", -2), -2);
  // Copies=3 reads as true. The empty value gives the default, as the missing key does.
  EXPECT_TRUE(ini.ReadBool("distribution", "Copies", false));
  EXPECT_FALSE(ini.ReadBool("distribution", "Empty", false));
  EXPECT_TRUE(ini.ReadBool("distribution", "Missing", true));
}

TEST(IniFileTest, LineEndsAndMissingFiles) {
  TempDir dir;
  // A UTF-8 BOM, LF line ends and a last line with no line end are all read.
  WriteFile(dir / "lf.ini", "\xEF\xBB\xBF[velmoria]\nRootPath=/srv/velm\nSerialNo=42");
  const TIniFile lf(dir / "lf.ini");
  EXPECT_EQ(lf.ReadString("velmoria", "RootPath", ""), "/srv/velm");
  EXPECT_EQ(lf.ReadInteger("velmoria", "SerialNo", 0), 42);

  const TIniFile missing(dir / "none.ini");
  EXPECT_FALSE(missing.SectionExists("velmoria"));
  EXPECT_EQ(missing.ReadString("velmoria", "RootPath", "def"), "def");

  // A path that is a folder reads as an empty file.
  const TIniFile folder(dir.path());  // a folder reads as empty
  EXPECT_FALSE(folder.SectionExists("s"));
}

TEST(IniFileTest, WritesInPlaceKeepingEverythingElse) {
  TempDir dir;
  const std::string path = dir / "LocalSettings_42.ini";
  WriteFile(path,
            "; settings of this user\r\n"
            "[Velmoria]\r\n"
            "HostURL = https://old.example/\r\n"
            "Other=keep me\r\n"
            "\r\n"
            "[Window]\r\n"
            "Left=10\r\n");
  chmod(path.c_str(), 0640);
  {
    TIniFile ini(path);
    // The existing "HostURL" line keeps the file's own case for the key and loses the spaces
    // around '='.
    ini.WriteString("velmoria", "hosturl", "https://central.example/");
    ini.WriteInteger("VELMORIA", "Retries", -5);
    ini.WriteBool("window", "Maximized", true);
    ini.WriteBool("window", "Hidden", false);
    ini.WriteString("New Section", "Key", "value with spaces");
    // A read sees the written value before UpdateFile has run.
    EXPECT_EQ(ini.ReadString("Velmoria", "HostURL", ""), "https://central.example/");
    ini.UpdateFile();
  }
  // New keys go at the end of their section, before its blank line. A new section follows a blank
  // line. Bools are written as 1 and 0, with CRLF line ends throughout.
  EXPECT_EQ(ReadFile(path),
            "; settings of this user\r\n"
            "[Velmoria]\r\n"
            "HostURL=https://central.example/\r\n"
            "Other=keep me\r\n"
            "Retries=-5\r\n"
            "\r\n"
            "[Window]\r\n"
            "Left=10\r\n"
            "Maximized=1\r\n"
            "Hidden=0\r\n"
            "\r\n"
            "[New Section]\r\n"
            "Key=value with spaces\r\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The rewrite keeps the file's earlier mode of 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const TIniFile reread(path);
  EXPECT_EQ(reread.ReadInteger("velmoria", "retries", 0), -5);
  EXPECT_TRUE(reread.ReadBool("window", "maximized", false));
  EXPECT_EQ(reread.ReadString("new section", "key", ""), "value with spaces");
  std::vector<std::string> hidden;
  ListFiles(dir.path(), ".*", "NAME", true, hidden);
  EXPECT_TRUE(hidden.empty());  // no temporary file left behind
}

TEST(IniFileTest, NewFilesAndRefusedWrites) {
  TempDir dir;
  TIniFile ini(dir / "new.ini");
  ini.WriteString("velmoria", "SerialNo", "7");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } refused[] = {
      {"", "k", "v"},    {"a]b", "k", "v"}, {"s\nx", "k", "v"}, {"s", "", "v"},
      {"s", "a=b", "v"}, {"s", "[x", "v"},  {"s", ";x", "v"},   {"s", "k", "v\r\n[other]"},
  };
  for (const Case& c : refused) {
    EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), EVelmError)
        << c.section << "/" << c.key;
  }
  ini.UpdateFile();
  // No refused write reached the file, and a new file holds only what was written.
  EXPECT_EQ(ReadFile(dir / "new.ini"), "[velmoria]\r\nSerialNo=7\r\n");

  // A link planted at the settings file is replaced, never written through.
  WriteFile(dir / "victim", "precious");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "linked.ini").c_str()), 0);
  TIniFile linked(dir / "linked.ini");
  linked.WriteString("s", "k", "v");
  linked.UpdateFile();
  EXPECT_EQ(ReadFile(dir / "victim"), "precious");
  // The link target's content is read in, then written back with the new section, as a regular
  // file that replaces the link.
  EXPECT_EQ(ReadFile(dir / "linked.ini"), "precious\r\n\r\n[s]\r\nk=v\r\n");
  struct stat st;
  ASSERT_EQ(lstat((dir / "linked.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  TIniFile nowhere(dir / "none/x.ini");
  nowhere.WriteString("s", "k", "v");
  // WriteString into a folder that does not exist succeeds; the failure comes at UpdateFile.
  EXPECT_THROW(nowhere.UpdateFile(), EInOutError);
}

}  // namespace
}  // namespace velm
