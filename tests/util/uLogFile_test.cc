/*
 * Exercises the logging functions from util/uLogFile against temporary folders. It covers the
 * error log, which appends caret-joined lines to dated, numbered files and purges old ones, the
 * plain append of LogToFile, and the trace written by TraceStep with its one-step rotation. The
 * error folder and the trace file name are program-wide settings. So the defaults test must run
 * before any test sets them, and the trace tests set the name they need before writing. Helpers
 * split the CR LF files into lines and check the time field by shape.
 */
#include "util/uLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "util/Environment.h"
#include "util/FolderWalk.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/VelmError.h"
#include "util/zDate.h"

namespace velm {
namespace {

using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Lines ended by CR LF; fails the test on any other line end.
std::vector<std::string> SplitLines(const std::string& text) {
  // Each line's CR LF is dropped. An empty text gives no lines, and a trailing fragment without CR
  // LF is reported and left out of the result.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Checks only the HH:MM:SS shape, with digits and colons in place, so "99:99:99" passes; the
// ranges are not checked.
bool IsTimeText(const std::string& t) {
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (!isdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

// Builds the day file path the way the logger names it: folder, today's date in YYMMDD form, a dot
// and the file number, e.g. "261214.2". The folder must already end in "/".
std::string TodayFile(const std::string& folder, int number) {
  return folder + DateToYMD(TodayStr()) + "." + std::to_string(number);
}

// Runs first: nothing in this program has changed the settings yet.
TEST(LogSettingsTest, DefaultsAreNoErrorFolderAndDebugLogBesideTheProgram) {
  EXPECT_EQ(ErrorLogFolder(), "");
  EXPECT_EQ(TraceFileName(), ProgramFolder() + "debug.log");

  // Logged before start-up set the folder: stderr, never a file at the root
  // or in the working folder.
  const std::string name = DateToYMD(TodayStr()) + ".1";
  // Returns the size in bytes, or -1 when the path does not exist, so comparing before and after
  // shows whether a file was created or grew.
  auto size_of = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
  };
  const long long at_root = size_of("/" + name), here = size_of(name);
  testing::internal::CaptureStderr();
  // With no folder set, the line goes to stderr with a note instead of to a file, and the folder
  // stays unset.
  LogError("comlog", "early", "before the settings", 60, 1);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("error folder not set"), std::string::npos) << said;
  EXPECT_NE(said.find("before the settings"), std::string::npos) << said;
  EXPECT_EQ(size_of("/" + name), at_root);
  EXPECT_EQ(size_of(name), here);
  EXPECT_EQ(ErrorLogFolder(), "");
}

TEST(LogErrorTest, WritesOneCaretJoinedLineToTheDaysFileOfItsNumber) {
  TempDir dir;
  SetErrorLogFolder(dir / "errors");  // created on first use; gets its "/"
  struct Case {
    int file_number;
    int expected_number;
  } cases[] = {{1, 1}, {2, 2}, {7, 1}, {0, 1}};
  for (const Case& c : cases) {
    LogError("comlog", "Site One", "first\rsecond\r\nthird", 0, c.file_number);
  }
  EXPECT_EQ(ErrorLogFolder(), dir / "errors/");

  // CR and LF each become a space, so "\r\n" turns into two spaces. The program, category, subject
  // and detail are all upper-cased.
  const std::string tail =
      "^" + UpperCase(FileNameOf(ProgramFile())) + "^COMLOG^SITE ONE^FIRST SECOND  THIRD";
  const std::string ones = ReadFile(TodayFile(dir / "errors/", 1));
  const std::string twos = ReadFile(TodayFile(dir / "errors/", 2));
  EXPECT_EQ(SplitLines(twos).size(), 1u) << twos;
  const std::vector<std::string> lines = SplitLines(ones + twos);
  ASSERT_EQ(lines.size(), 4u) << ones;
  for (const std::string& line : lines) {
    // date^time^program^category^subject^detail
    ASSERT_GE(line.size(), 20u) << line;
    // The date is ten characters plus its caret and the time eight more, so the text from index 19
    // starts with the caret before the program name.
    EXPECT_EQ(line.substr(0, 11), TodayStr() + "^") << line;
    EXPECT_TRUE(IsTimeText(line.substr(11, 8))) << line;
    EXPECT_EQ(line.substr(19), tail) << line;
  }
}

TEST(LogErrorTest, PurgesErrorFilesOlderThanTheKeepDays) {
  TempDir dir;
  SetErrorLogFolder(dir.path());
  // Names in the day-file shape, each with its age in days. The seven-digit name, the ".3" file
  // and notes.txt show which names the purge leaves alone.
  struct Aged {
    const char* name;
    int days_old;
  } files[] = {{"250101.1", 61},  {"250102.1", 60}, {"250101.2", 90},
               {"2501011.1", 90}, {"250101.3", 90}, {"notes.txt", 90}};
  for (const Aged& f : files) {
    WriteFile(dir / f.name, "old\r\n");
    test::SetModificationTime(dir / f.name, test::NoonDaysAgo(f.days_old));
  }

  // A keep count of 0 purges nothing, whatever the ages.
  LogError("ADS", "table", "kept days 0 purge nothing", 0, 1);
  for (const Aged& f : files) EXPECT_TRUE(Exists(dir / f.name)) << f.name;

  // -1 stands for 60 days. The 61- and 90-day ".1" and ".2" files go, while the 60-day file, the
  // odd-shaped names and today's two files stay.
  LogError("ADS", "table", "keep days -1 means 60", -1, 2);
  std::vector<std::string> left;
  // Files are listed by name in plain byte order, which is why the expected list is sorted the
  // same way before comparing.
  ListFiles(dir.path(), "*.*", "NAME", false, left);
  std::vector<std::string> expected = {"2501011.1",
                                       "250101.3",
                                       "250102.1",
                                       "notes.txt",
                                       DateToYMD(TodayStr()) + ".1",
                                       DateToYMD(TodayStr()) + ".2"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);

  // Now 30 days are kept, so the 60-day file goes too.
  LogError("ADS", "table", "keep 30", 30, 1);
  EXPECT_FALSE(Exists(dir / "250102.1"));
}

TEST(LogErrorTest, AnUnwritableFolderDropsTheLineSilently) {
  TempDir dir;
  // A plain file where a folder is needed makes that folder impossible to create.
  WriteFile(dir / "plain", "");
  SetErrorLogFolder(dir / "plain/errors/");
  EXPECT_NO_THROW(LogError("X", "Y", "Z", -1, 1));
  EXPECT_FALSE(Exists(dir / "plain/errors"));
}

TEST(LogToFileTest, AppendsLinesStampedOrPlainAndRaisesWhenItCannotOpen) {
  TempDir dir;
  const std::string log = dir / "trace.log";
  // Without a stamp the text is appended alone; with a stamp, the date, a space, the time and a
  // space come before the text.
  LogToFile(log, "plain line", false);
  LogToFile(log, "stamped line", true);
  std::vector<std::string> lines = SplitLines(ReadFile(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "plain line");
  EXPECT_EQ(lines[1].substr(0, 11), TodayStr() + " ");
  EXPECT_TRUE(IsTimeText(lines[1].substr(11, 8))) << lines[1];
  EXPECT_EQ(lines[1].substr(19), " stamped line");

  const std::string missing = dir / "none/trace.log";
  try {
    LogToFile(missing, "x", false);
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    // The message carries the error number from the failed open and the full path.
    EXPECT_EQ(std::string(e.what()), "Error 2 opening file for append: " + missing);
  }

  // TraceStep writes "name: text" as a stamped line to the configured trace file.
  SetTraceFileName(log);
  TraceStep("run", "A");
  lines = SplitLines(ReadFile(log));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].substr(19), " run: A");
  SetTraceFileName(missing);
  // Unlike LogToFile, a trace that cannot be opened is dropped without an exception, and the name
  // is kept.
  EXPECT_NO_THROW(TraceStep("run", "B"));
  EXPECT_EQ(TraceFileName(), missing);
}

// The trace grows by lines every run; past a megabyte it moves to ".1"
// (replacing the older one), so it never holds more than two.
TEST(TraceStepTest, TraceFileIsCappedWithOneOlderFile) {
  TempDir dir;
  const std::string trace = dir / "debug.log";
  const std::string older = trace + ".1";
  const std::string saved = TraceFileName();
  SetTraceFileName(trace);
  WriteFile(older, "oldest");
  // The file starts ten bytes under a megabyte, so the size check before the first step still
  // allows an append, and that append takes the file past the limit.
  WriteFile(trace, std::string(1024 * 1024 - 10, 'x'));
  TraceStep("run", "A");  // still under the limit before it: appended
  EXPECT_GT(ReadFile(trace).size(), 1024u * 1024u);
  EXPECT_EQ(ReadFile(older), "oldest");
  TraceStep("run", "B");  // over it: rotated first
  // After rotation the new trace holds only B's stamped line; the stamp fills the first 19
  // characters.
  EXPECT_EQ(ReadFile(trace).substr(19), " run: B\r\n");
  const std::string rotated = ReadFile(older);
  EXPECT_EQ(rotated.substr(0, 3), "xxx");
  EXPECT_NE(rotated.find(" run: A"), std::string::npos);
  // Restores the name saved above so later tests see the program's own trace file.
  SetTraceFileName(saved);
}

}  // namespace
}  // namespace velm
