/*
 * Tests the folder walk helpers: erasing by mask, listing sorted names, counting and finding
 * matches, purging by age, and keeping an EventLoop serviced during long walks. For the permission
 * cases, a child drops root so that a read-only folder really refuses deletes.
 */
#include "util/FolderWalk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/EventLoop.h"
#include "support/TestSupport.h"
#include "util/FileTestSupport.h"
#include "util/zDate.h"

namespace velm {
namespace {

using test::Exists;
using test::Listed;
using test::MessageInChild;
using test::OpenToOthers;
using test::RunInChild;
using test::TempDir;
using test::WriteFile;

TEST(EraseTest, EraseFilesDeletesMatchingOrdinaryFilesOnly) {
  TempDir dir;
  // ".hidden.tmp" matches "*.tmp" but is kept, so EraseFiles skips hidden names. "a.TMP" is
  // erased, so the mask ignores case.
  for (const char* name : {"a.TMP", "b.tmp", ".hidden.tmp", "keep.txt"}) WriteFile(dir / name, "");
  mkdir((dir / "sub.tmp").c_str(), 0755);

  EXPECT_TRUE(EraseFiles(dir / "*.tmp"));
  EXPECT_FALSE(Exists(dir / "a.TMP"));
  EXPECT_FALSE(Exists(dir / "b.tmp"));
  EXPECT_TRUE(Exists(dir / ".hidden.tmp"));
  EXPECT_TRUE(Exists(dir / "keep.txt"));
  EXPECT_TRUE(Exists(dir / "sub.tmp"));

  // A mask with no matches, or a name that does not exist, still counts as success. Only a match
  // that cannot be deleted as a file returns false.
  EXPECT_TRUE(EraseFiles(dir / "*.none"));
  EXPECT_TRUE(EraseFiles(dir / "missing.txt"));
  EXPECT_TRUE(EraseFiles(dir / "keep.txt"));
  EXPECT_FALSE(Exists(dir / "keep.txt"));
  EXPECT_FALSE(EraseFiles(dir / "sub.tmp"));  // a folder is no file
}

TEST(EraseTest, EraseFilesExTakesHiddenAndReadOnlyFilesAndNamesTheFailure) {
  TempDir dir;
  WriteFile(dir / "t/ADSTEMP.adt", "");
  WriteFile(dir / "t/.adstemp.lock", "");
  WriteFile(dir / "t/adstemp.ADI", "");
  WriteFile(dir / "t/other.adt", "");
  // The file is read-only and is erased anyway, because deleting depends on the folder's write
  // permission, not on the file's mode.
  chmod((dir / "t/ADSTEMP.adt").c_str(), 0444);

  EraseFilesEx(dir / "t", "adstemp.*");
  EXPECT_FALSE(Exists(dir / "t/ADSTEMP.adt"));
  EXPECT_FALSE(Exists(dir / "t/adstemp.ADI"));
  EXPECT_TRUE(Exists(dir / "t/.adstemp.lock"));  // "adstemp.*" does not match ".adstemp.lock"
  EXPECT_TRUE(Exists(dir / "t/other.adt"));
  // A mask that itself starts with a dot does reach the hidden names.
  EraseFilesEx(dir / "t", ".*");
  EXPECT_FALSE(Exists(dir / "t/.adstemp.lock"));

  // The child runs as another account and must be able to pass through the temp folder. Mode 0555
  // on "ro" then makes each unlink fail with permission denied (errno 13).
  OpenToOthers(dir.path());
  WriteFile(dir / "ro/Base.adt", "");
  chmod((dir / "ro").c_str(), 0555);
  // The message carries the folder with a slash added, the bare file name and the errno.
  EXPECT_EQ(MessageInChild([&] { EraseFilesEx(dir / "ro", "*.adt"); }),
            "EraseFilesEx failed.  Path=" + (dir / "ro/") + " File=Base.adt Error=13");
  // Where EraseFilesEx throws, EraseFolderFiles reports the same failure as false.
  EXPECT_EQ(
      RunInChild([&] { return EraseFolderFiles(dir / "ro", "*.adt") ? "gone" : "kept"; }, true),
      "kept");
  EXPECT_TRUE(EraseFolderFiles(dir / "t", "*.*"));
  EXPECT_FALSE(Exists(dir / "t/other.adt"));
}

// Names are compared upper-cased: "A.INI" sorts before "A2.INI" because '.' (0x2E) is below '2'
// (0x32), and '_' (0x5F) follows 'Z' (0x5A). The symlink is listed, but the folder "folder.ini" is
// not.
TEST(ListTest, ListFilesKeepsNamesSortsIgnoringCaseAndFiltersHidden) {
  TempDir dir;
  for (const char* name :
       {"b.INI", "A.ini", "c.ini", "a2.INI", ".hidden.ini", "x.txt", "_u.ini", "B1.ini"}) {
    WriteFile(dir / name, "");
  }
  mkdir((dir / "folder.ini").c_str(), 0755);
  symlink((dir / "c.ini").c_str(), (dir / "link.ini").c_str());

  // By the upper-cased name, byte for byte: "_" sorts after the letters.
  EXPECT_EQ(Listed(dir.path(), "*.ini", false),
            (std::vector<std::string>{"A.ini", "a2.INI", "b.INI", "B1.ini", "c.ini", "link.ini",
                                      "_u.ini"}));
  // With hidden names on, ".hidden.ini" sorts first because '.' is below every letter. The mask
  // matches without regard to case.
  EXPECT_EQ(Listed(dir.path(), "*.INI", true),
            (std::vector<std::string>{".hidden.ini", "A.ini", "a2.INI", "b.INI", "B1.ini", "c.ini",
                                      "link.ini", "_u.ini"}));
  // A path that is a file, or that does not exist, lists nothing, and the stale entry is gone too.
  EXPECT_EQ(Listed(dir / "x.txt", "*.*", false), std::vector<std::string>{});
  EXPECT_EQ(Listed(dir / "missing", "*.*", false), std::vector<std::string>{});
  // The count of 7 covers the seven non-hidden files and the link, but not folder.ini or
  // .hidden.ini.
  EXPECT_EQ(CountFiles(dir / "*.ini"), 7);
  EXPECT_EQ(CountFiles(dir / "b.INI"), 1);
  EXPECT_EQ(CountFiles(dir / ".hidden.ini"), 0);
  EXPECT_TRUE(FileFound(dir / "?.ini"));
  EXPECT_FALSE(FileFound(dir / "*.none"));
  EXPECT_FALSE(FileFound(dir / "folder.ini"));
}

// The heartbeat repeats every 1 ms and the sleep lets it fall due. The posted task, the heartbeat
// and the quit request must all run inside ListFiles.
TEST(ListTest, LongWalksKeepTheLoopTurning) {
  TempDir dir;
  for (int i = 0; i < 450; ++i) WriteFile(dir / ("f" + std::to_string(i) + ".adt"), "");
  EventLoop loop;
  int ran = 0, beats = 0;
  loop.Post([&] { ++ran; });
  // The heartbeat is due before the walk starts, and a stop request waits:
  // both get through while the folder is walked, not after.
  Timer heartbeat(
      loop, [&] { ++beats; }, 1, true);
  loop.Post([&] { loop.Quit(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> list;
  ListFiles(dir.path(), "*.adt", "NAME", false, list);
  // The quit request does not cut the walk short: all 450 names still arrive.
  EXPECT_EQ(list.size(), 450u);
  EXPECT_EQ(ran, 1);
  EXPECT_GE(beats, 1);
  EXPECT_TRUE(loop.QuitRequested());

  loop.Post([&] { ++ran; });
  // PurgeFiles services the loop during its walk just as ListFiles does.
  PurgeFiles(dir.path(), "*.adt", 0);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(CountFiles(dir / "*.adt"), 0);
}

TEST(ListTest, PurgeFilesKeepsFilesUpToTheAgeAndDaysZeroTakesAll) {
  TempDir dir;
  struct Aged {
    const char* name;
    int days_old;
  } files[] = {{"260101.adt", 0},
               {"old60.adt", 60},
               {"old61.adt", 61},
               {"old200.ADT", 200},
               {"old61.txt", 61}};
  for (const Aged& f : files) {
    WriteFile(dir / f.name, "");
    test::SetModificationTime(dir / f.name, test::NoonDaysAgo(f.days_old));
  }
  // 60 days old is kept and 61 is removed, so the age limit is inclusive. "old200.ADT" goes
  // because the mask ignores case, and "old61.txt" stays because it does not match.
  PurgeFiles(dir.path(), "*.adt", 60);
  EXPECT_EQ(Listed(dir.path(), "*.*", false),
            (std::vector<std::string>{"260101.adt", "old60.adt", "old61.txt"}));
  // FileDateStr reports the modification time set above.
  EXPECT_EQ(FileDateStr(dir / "old60.adt"), DateStrOfUnixTime(test::NoonDaysAgo(60)));

  PurgeFiles(dir / "missing", "*.*", 0);  // nothing happens
  // An empty mask with zero days removes every file left, including "old61.txt".
  PurgeFiles(dir.path(), "", 0);
  EXPECT_EQ(Listed(dir.path(), "*.*", false), std::vector<std::string>{});
}

}  // namespace
}  // namespace velm
