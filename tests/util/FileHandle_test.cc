/*
 * Checks the open routines and the FileHandle they return: every open failure raises an EVelmError
 * naming the errno, the mode and the path; writers create, append or truncate; ReadLine splits at
 * CR, LF or CRLF; and the helpers report a file's text, size and a key-XOR of its contents.
 */
#include "util/FileHandle.h"
#include "util/FileOps.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "util/VelmError.h"

namespace velm {
namespace {

using test::MessageOf;
using test::ReadFile;
using test::TempDir;

TEST(OpenTest, OpenRoutinesRaiseTheirMessages) {
  TempDir dir;
  const std::string missing_folder = dir / "none/f.txt";
  struct Case {
    std::function<void()> open;
    std::string expected;
  } cases[] = {
      {[&] { OpenForRead(missing_folder); }, "Error 2 opening file for read: " + missing_folder},
      {[&] { OpenBinRead(missing_folder); }, "Error 2 opening file for read: " + missing_folder},
      {[&] { OpenForWrite(missing_folder); }, "Error 2 opening file for write: " + missing_folder},
      {[&] { OpenBinWrite(missing_folder); }, "Error 2 opening file for write: " + missing_folder},
      {[&] { OpenForAppend(missing_folder); },
       "Error 2 opening file for append: " + missing_folder},
      {[&] { OpenForWrite(dir.path()); }, "Error 21 opening file for write: " + dir.path()},
  };
  // Error 2 is ENOENT for the missing folder in every mode; error 21 is EISDIR for opening a
  // folder to write.
  for (const Case& c : cases) EXPECT_EQ(MessageOf<EVelmError>(c.open), c.expected);
}

TEST(OpenTest, WritersAppendTruncateAndReadLinesSplitAtAnyLineEnd) {
  TempDir dir;
  const std::string path = dir / "t.txt";
  OpenForAppend(path).WriteLine("one");  // created when missing
  {
    FileHandle f = OpenForAppend(path);
    // One write holds every line end: a lone CR, an LF, a CRLF, and an empty line between two
    // CRLFs; the last line has none and is still read.
    f.WriteText("two\rthree\nfour\r\n\r\nlast");
    f.Close();
  }
  FileHandle in = OpenForRead(path);
  std::vector<std::string> lines;
  std::string line;
  while (in.ReadLine(line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four", "", "last"}));

  // Opening for write truncates, so only "short" remains.
  OpenForWrite(path).WriteText("short");
  EXPECT_EQ(ReadFile(path), "short");
  EXPECT_EQ(ReadFileText(path), "short");
  EXPECT_EQ(ReadFileText(dir / "missing"), "");
  EXPECT_EQ(FileSizeOf(path), 5);
  // -1 marks both a missing path and a folder.
  EXPECT_EQ(FileSizeOf(dir / "missing"), -1);
  EXPECT_EQ(FileSizeOf(dir.path()), -1);
  const std::string key = "k3y";
  const std::string mixed = XorFileText(path, key);
  ASSERT_EQ(mixed.size(), 5u);
  // Each byte is XORed with the key, cycling through it: byte 3 of "short" is 'r' and meets
  // key[0], since 3 mod 3 is 0.
  EXPECT_EQ(mixed[3] ^ key[0], 'r');
  // An empty key yields an empty result, not the text.
  EXPECT_EQ(XorFileText(path, ""), "");
}

}  // namespace
}  // namespace velm
