/*
 * Tests the file operations: erasing, folder creation, copying with its modes, dates, leftover
 * sweeps and planted links, the renaming helpers, the in-use checks, and opening text files.
 * LockHolder forks a child that opens or locks a file, reports over a pipe and pauses, so the
 * checks run while another process really holds the file. MessageOf turns a raised EVelmError into
 * its message, MessageInChild does so for the cases marked unprivileged, and most tests run a
 * table of cases in a loop, each traced by its path.
 */
#include "util/FileHandle.h"
#include "util/FolderWalk.h"
#include "util/FileOps.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>
#include <utility>

#include "support/TestSupport.h"
#include "util/VelmError.h"
#include "util/FileTestSupport.h"

namespace velm {
namespace {

using test::Exists;
using test::MessageOf;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using test::ElapsedMs;
using test::MessageInChild;
using test::OpenToOthers;
using test::Listed;
using Clock = std::chrono::steady_clock;

// Another process holding a file the way `kind` says until destroyed.
class LockHolder {
 public:
  // The parent blocks on the pipe until the child reports "1" or "0", then the child sits in pause
  // until killed, so the hold lasts as long as this object; if pipe fails no child starts and
  // locked stays false.
  LockHolder(const std::string& path, const std::string& kind) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      bool ok = false;
      if (kind == "writer") {
        static FileHandle held;  // stays open until the child is killed
        try {
          held = OpenForAppend(path);
          ok = true;
        } catch (...) {
        }
      } else {
        // A write lock through fcntl needs a descriptor open for writing, so every kind but reader
        // opens read-write.
        const int fd = open(path.c_str(), kind == "reader" ? O_RDONLY : O_RDWR);
        struct flock lock {};
        // Zero l_start and l_len lock the whole file.
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (kind == "reader") ok = fd >= 0;
        if (kind == "fcntl") ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
        if (kind == "flock") ok = fd >= 0 && flock(fd, LOCK_EX) == 0;
      }
      // If the report cannot be written the child exits with 2, the parent reads nothing, and
      // locked stays false.
      if (write(ready[1], ok ? "1" : "0", 1) < 0) _exit(2);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char c = '0';
    locked_ = read(ready[0], &c, 1) == 1 && c == '1';
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) {
      // SIGKILL ends the paused child and waitpid reaps it, which drops its locks and open handle
      // before the next case.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

// Returns 0 when stat fails, since st starts zeroed.
time_t MtimeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtime;
}

TEST(EraseTest, EraseFileExRaisesWithTheErrnoExceptForMissingFiles) {
  TempDir dir;
  OpenToOthers(dir.path());
  WriteFile(dir / "locked/report.txt", "x");
  // The folder is made read-only so that removing a file inside it fails with 13 (EACCES) for a
  // process without privileges, which is why that case runs in a child.
  chmod((dir / "locked").c_str(), 0555);
  mkdir((dir / "afolder").c_str(), 0755);

  struct Case {
    std::string name;
    bool unprivileged;
    std::string expected;
  } cases[] = {
      {dir / "missing.txt", false, test::kNoError},
      {dir / "afolder", false, "EraseFileEx failed. File=" + (dir / "afolder") + " Error=21"},
      {dir / "locked/report.txt", true,
       "EraseFileEx failed. File=" + (dir / "locked/report.txt") + " Error=13"},
  };
  // A missing file is no error, a folder fails with 21 (EISDIR) and the protected file with 13,
  // each message naming the file and errno.
  for (const Case& c : cases) {
    auto erase = [&] { EraseFileEx(c.name); };
    EXPECT_EQ(c.unprivileged ? MessageInChild(erase) : MessageOf<EVelmError>(erase), c.expected)
        << c.name;
  }
  // The refused erase leaves the file in place.
  EXPECT_TRUE(Exists(dir / "locked/report.txt"));
}

TEST(FolderTest, MakeDirAndForceDirCreateParentsOrSayWhy) {
  TempDir dir;
  WriteFile(dir / "plain", "");
  // An empty path counts as success, and a trailing slash makes no difference.
  EXPECT_TRUE(MakeDir(""));
  EXPECT_TRUE(MakeDir(dir / "a/b/c/"));
  EXPECT_TRUE(MakeDir(dir / "a/b/c"));
  // A parent that is a plain file makes MakeDir return false, while ForceDir raises with the path
  // as given.
  EXPECT_FALSE(MakeDir(dir / "plain/sub"));
  ForceDir(dir / "x/y");
  struct stat st;
  EXPECT_EQ(stat((dir / "x/y").c_str(), &st), 0);
  EXPECT_EQ(MessageOf<EVelmError>([&] { ForceDir(dir / "plain/sub/"); }),
            "Unable to create directory: " + (dir / "plain/sub/"));
}

TEST(CopyTest, CopyFileExCopiesWholeOrSaysWhy) {
  TempDir dir;
  OpenToOthers(dir.path());
  WriteFile(dir / "src/data.dat", std::string(100000, 'r'));
  WriteFile(dir / "src/empty.dat", "");
  WriteFile(dir / "plain", "");
  // Back-dating the source lets the date check after the loop tell a copied date from the time of
  // copying.
  test::SetModificationTime(dir / "src/data.dat", test::NoonDaysAgo(3));
  WriteFile(dir / "out/readonly.dat", "old");
  // A read-only target must make the copy fail with 13 and keep "old", for an empty source as well
  // as a full one.
  chmod((dir / "out/readonly.dat").c_str(), 0444);
  WriteFile(dir / "out/existing.dat", "previous content, longer than nothing");

  struct Case {
    std::string source, target, message, content;
  } cases[] = {
      {dir / "src/data.dat", dir / "out/new/deep/data.dat", test::kNoError,
       std::string(100000, 'r')},
      {dir / "src/data.dat", dir / "out/existing.dat", test::kNoError, std::string(100000, 'r')},
      {dir / "src/empty.dat", dir / "out/empty/e.dat", test::kNoError, ""},
      {dir / "src/missing.dat", dir / "out/m/missing.dat", test::kNoError, "<none>"},
      {dir / "src/data.dat", dir / "plain/x/data.dat", "New directory add failed with error : 20",
       "<none>"},
      {dir / "src/data.dat", dir / "out/readonly.dat",
       "CopyFileEx failed. Source=" + (dir / "src/data.dat") +
           " Target=" + (dir / "out/readonly.dat") + " Error=13",
       "old"},
      // An empty copy meets the same check as a full one (it once truncated as root).
      {dir / "src/empty.dat", dir / "out/readonly.dat",
       "CopyFileEx failed. Source=" + (dir / "src/empty.dat") +
           " Target=" + (dir / "out/readonly.dat") + " Error=13",
       "old"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf<EVelmError>([&] { CopyFileEx(c.source, c.target); }), c.message)
        << c.target;
    if (c.content == "<none>") {
      EXPECT_FALSE(Exists(c.target)) << c.target;
    } else {
      EXPECT_EQ(ReadFile(c.target), c.content) << c.target;
    }
  }
  // A copy over an existing file takes the source's modification time.
  EXPECT_EQ(MtimeOf(dir / "out/existing.dat"), MtimeOf(dir / "src/data.dat"));
  // No temporary file is left beside a target.
  std::vector<std::string> hidden;
  // Temporaries are hidden names beside the target, so an empty list of dot-names shows that none
  // was left.
  ListFiles(dir / "out", ".*", "NAME", true, hidden);
  EXPECT_TRUE(hidden.empty());
}

// A private file copied for another program to read takes a new file's mode
// (under the service's umask 0027: 0640), keeping read-only and execute bits.
TEST(CopyTest, CopyTakesTheModeOfANewFileAndKeepsReadOnlyAndExecute) {
  TempDir dir;
  // Sets umask 027 for this test and restores the old mask when the scope ends.
  struct Umask {
    mode_t saved = umask(027);
    ~Umask() { umask(saved); }
  } as_the_unit;
  // Under umask 027 a new file gets 0640; a source without owner write, as 0400, drops the write
  // bit to give 0440, and one with owner execute, as 0700, adds it to give 0740.
  const std::pair<mode_t, mode_t> cases[] = {
      {0600, 0640},
      {0400, 0440},
      {0700, 0740},
      {0666, 0640},
  };
  for (const auto& [source_mode, expected] : cases) {
    const std::string source = dir / ("src" + std::to_string(source_mode));
    WriteFile(source, "report");
    chmod(source.c_str(), source_mode);
    CopyFileEx(source, source + ".copy");
    struct stat st;
    ASSERT_EQ(stat((source + ".copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, expected) << std::oct << source_mode;
  }
}

// The pid of a process that has ended.
pid_t EndedPid() {
  // The child exits at once and is reaped, so its pid names no running process.
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A copy killed half-way leaves its hidden file; the next copy to the same
// target removes it (and the fixed name older versions used), but leaves the
// temporary of a copy that still runs in another process.
TEST(CopyTest, CopyFileExSweepsWhatKilledCopiesLeft) {
  TempDir dir;
  WriteFile(dir / "src.dat", "whole report");
  // A temporary is named after the target with a middle part, a pid and ".copy"; the sweep removes
  // those of the same target whose pid has ended, keeps running's since getppid names a live
  // process, and leaves other targets' alone.
  const std::string killed =
      dir / ("out/.report.txt.Q2x9Lk0a." + std::to_string(EndedPid()) + ".copy");
  const std::string running =
      dir / ("out/.report.txt.Zz81mPq3." + std::to_string(getppid()) + ".copy");
  const std::string other_target =
      dir / ("out/.other.txt.Q2x9Lk0a." + std::to_string(EndedPid()) + ".copy");
  WriteFile(killed, "half a rep");
  WriteFile(dir / "out/.report.txt.copy", "half a rep");
  WriteFile(running, "being writ");
  WriteFile(other_target, "half");
  CopyFileEx(dir / "src.dat", dir / "out/report.txt");
  EXPECT_EQ(ReadFile(dir / "out/report.txt"), "whole report");
  EXPECT_FALSE(Exists(killed));
  EXPECT_FALSE(Exists(dir / "out/.report.txt.copy"));
  EXPECT_TRUE(Exists(running));
  EXPECT_TRUE(Exists(other_target));
}

// Anyone who can write into an interface folder can plant links and files at
// the names a copy might use; the service (as root) must never write through
// them. A link at the target is replaced by the report, not followed.
TEST(CopyTest, CopyNeverWritesThroughPlantedLinks) {
  // Both an empty and a non-empty source are checked against the same planted links.
  for (const bool empty_source : {false, true}) {
    TempDir dir;
    const std::string report = empty_source ? "" : "the report";
    WriteFile(dir / "src.dat", report);
    WriteFile(dir / "victim", "precious");
    WriteFile(dir / "victim2", "precious");
    WriteFile(dir / "out/.keep", "");
    // One link sits at the fixed temporary name, another at the target itself.
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "out/.report.txt.copy").c_str()), 0);
    ASSERT_EQ(symlink((dir / "victim2").c_str(), (dir / "out/report.txt").c_str()), 0);
    CopyFileEx(dir / "src.dat", dir / "out/report.txt");
    EXPECT_EQ(ReadFile(dir / "victim"), "precious") << empty_source;
    EXPECT_EQ(ReadFile(dir / "victim2"), "precious") << empty_source;
    struct stat st;
    ASSERT_EQ(lstat((dir / "out/report.txt").c_str(), &st), 0);
    // lstat shows the target is now a regular file, not the planted link.
    EXPECT_TRUE(S_ISREG(st.st_mode)) << empty_source;
    EXPECT_EQ(ReadFile(dir / "out/report.txt"), report);
  }
}

TEST(CopyTest, CopyFileOkReportsByResultAndCreatesNoFolder) {
  TempDir dir;
  WriteFile(dir / "a.txt", "alpha");
  WriteFile(dir / "zero", "");
  EXPECT_TRUE(CopyFileOk(dir / "a.txt", dir / "b.txt"));
  EXPECT_EQ(ReadFile(dir / "b.txt"), "alpha");
  EXPECT_TRUE(CopyFileOk(dir / "zero", dir / "zero2"));
  EXPECT_EQ(ReadFile(dir / "zero2"), "");
  // CopyFileOk returns false instead of raising, and unlike CopyFileEx it does not create a
  // missing folder.
  EXPECT_FALSE(CopyFileOk(dir / "missing", dir / "c.txt"));
  EXPECT_FALSE(CopyFileOk(dir / "a.txt", dir / "nofolder/c.txt"));
  EXPECT_FALSE(Exists(dir / "nofolder"));
}

TEST(CopyTest, CopyFileOrbCopiesInBlocksAndKeepsTheDate) {
  TempDir dir;
  std::string content;
  // 300000 bytes cycling through 0 to 250 make any misplaced or dropped block show up as a
  // mismatch.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7 % 251);
  WriteFile(dir / "big.bin", content);
  test::SetModificationTime(dir / "big.bin", test::NoonDaysAgo(10));
  WriteFile(dir / "copy.bin", "previous content");
  EXPECT_TRUE(CopyFileOrb(dir / "big.bin", dir / "copy.bin"));
  EXPECT_EQ(ReadFile(dir / "copy.bin"), content);
  EXPECT_EQ(MtimeOf(dir / "copy.bin"), MtimeOf(dir / "big.bin"));
  // A missing source raises the open-for-read message.
  EXPECT_EQ(MessageOf<EVelmError>([&] { CopyFileOrb(dir / "none.bin", dir / "x.bin"); }),
            "Error 2 opening file for read: " + (dir / "none.bin"));
}

TEST(RenameTest, RenameFilesRenamesEveryExtensionUpperCased) {
  TempDir dir;
  for (const char* name :
       {"JobCtrl.adt", "JobCtrl.ADI", "JobCtrl.Cdx", "JobCtrlX.adt", "other.adt"}) {
    WriteFile(dir / name, name);
  }
  // Only files whose base name is exactly JobCtrl are renamed, so JobCtrlX stays, and each
  // extension comes out upper-cased.
  RenameFiles(dir.path(), "JobCtrl", "JobCtrl_saved");
  EXPECT_EQ(Listed(dir.path(), "*.*", false),
            (std::vector<std::string>{"JobCtrlX.adt", "JobCtrl_saved.ADI", "JobCtrl_saved.ADT",
                                      "JobCtrl_saved.CDX", "other.adt"}));
  EXPECT_EQ(ReadFile(dir / "JobCtrl_saved.ADT"), "JobCtrl.adt");
  // Finding no file with that name raises.
  EXPECT_EQ(MessageOf<EVelmError>([&] { RenameFiles(dir.path(), "nothing", "x"); }),
            "RenameFiles: No files that have Name of nothing");
}

TEST(RenameTest, RenameFileExNeverReplacesAndRenameExtDoes) {
  TempDir dir;
  WriteFile(dir / "a.$$$", "new");
  WriteFile(dir / "a.dat", "old");
  // RenameFileEx refuses an existing target and leaves it untouched; a missing source gets the
  // same message.
  EXPECT_EQ(MessageOf<EVelmError>([&] { RenameFileEx(dir / "a.$$$", dir / "a.dat"); }),
            "Unable to rename " + (dir / "a.$$$") + " to " + (dir / "a.dat"));
  EXPECT_EQ(ReadFile(dir / "a.dat"), "old");
  EXPECT_EQ(MessageOf<EVelmError>([&] { RenameFileEx(dir / "none", dir / "other"); }),
            "Unable to rename " + (dir / "none") + " to " + (dir / "other"));
  RenameFileEx(dir / "a.dat", dir / "b.dat");
  EXPECT_EQ(ReadFile(dir / "b.dat"), "old");

  EXPECT_TRUE(RenameExt(dir / "a.$$$", ".dat"));
  EXPECT_EQ(ReadFile(dir / "a.dat"), "new");
  WriteFile(dir / "b.BAD_INI", "stale");
  // RenameExt takes the extension with or without a dot and removes an existing target first.
  EXPECT_TRUE(RenameExt(dir / "b.dat", "BAD_INI"));  // an existing target goes first
  EXPECT_EQ(ReadFile(dir / "b.BAD_INI"), "old");
  EXPECT_TRUE(RenameExt(dir / "a.dat", "dat"));  // its own name: the file stays
  EXPECT_EQ(ReadFile(dir / "a.dat"), "new");
}

TEST(InUseTest, FileInUseSeesLocksOfOtherProcessesAndReadOnlyFiles) {
  TempDir dir;
  WriteFile(dir / "readonly.log", "");
  chmod((dir / "readonly.log").c_str(), 0444);
  // A read-only file counts as in use; a missing file and a blank name do not.
  EXPECT_TRUE(FileInUse(dir / "readonly.log"));
  EXPECT_FALSE(FileInUse(dir / "missing.log"));
  EXPECT_FALSE(FileInUse("  __ "));

  struct Case {
    const char* holder;
    bool in_use;
  } cases[] = {{"writer", true}, {"fcntl", true}, {"flock", true}, {"reader", false}};
  for (const Case& c : cases) {
    const std::string path = dir / (std::string(c.holder) + ".log");
    WriteFile(path, "");
    EXPECT_FALSE(FileInUse(path)) << c.holder;
    {
      LockHolder holder(path, c.holder);
      ASSERT_TRUE(holder.locked()) << c.holder;
      EXPECT_EQ(FileInUse(path), c.in_use) << c.holder;
    }
    // Once the holder is killed its hold is gone.
    EXPECT_FALSE(FileInUse(path)) << c.holder << " after the holder ended";
  }
}

TEST(InUseTest, OurOwnWritersMarkTheFileAndConflictingWritersFail) {
  TempDir dir;
  const std::string path = dir / "shared.log";
  {
    FileHandle writer = OpenForWrite(path);
    EXPECT_TRUE(FileInUse(path));
    // Our own writer marks the file, so a second writer fails with 11 (EAGAIN).
    EXPECT_EQ(MessageOf<EVelmError>([&] { OpenForAppend(path); }),
              "Error 11 opening file for append: " + path);
  }
  EXPECT_FALSE(FileInUse(path));
  LockHolder holder(path, "writer");
  ASSERT_TRUE(holder.locked());
  const auto start = Clock::now();
  // While the file stays held, WaitWhileInUse waits out its one second and returns true; a missing
  // file is not in use, so it returns false.
  EXPECT_TRUE(WaitWhileInUse(path, 1));
  EXPECT_GE(ElapsedMs(start), 900);
  EXPECT_FALSE(WaitWhileInUse(dir / "missing.log", 5));
}

TEST(OpenTest, OpenTextFileCreatesAppendsErasesAndNamesBadFolders) {
  TempDir dir;
  bool created = false;
  {
    // The missing folder is made and created reports a new file; lines are written with CRLF ends.
    FileHandle f = OpenTextFile(dir / "logs/new", "comm.log", created, false);
    EXPECT_TRUE(created);
    f.WriteLine("first");
  }
  {
    // The trailing slash on the folder is optional, and an existing file is appended to with
    // created false.
    FileHandle f = OpenTextFile(dir / "logs/new/", "comm.log", created, false);
    EXPECT_FALSE(created);
    f.WriteLine("second");
  }
  EXPECT_EQ(ReadFile(dir / "logs/new/comm.log"), "first\r\nsecond\r\n");
  {
    // Passing true erases the old content and reports the file as created.
    FileHandle f = OpenTextFile(dir / "logs/new", "comm.log", created, true);
    EXPECT_TRUE(created);
    f.WriteLine("fresh");
  }
  EXPECT_EQ(ReadFile(dir / "logs/new/comm.log"), "fresh\r\n");

  WriteFile(dir / "plain", "");
  // The message names the folder with a trailing slash added.
  EXPECT_EQ(
      MessageOf<EVelmError>([&] { OpenTextFile(dir / "plain/sub", "x.log", created, false); }),
      "OpenTextFile: Could not create directory- " + (dir / "plain/sub/"));
}

TEST(OpenTest, IsZipFileLooksAtTheSignature) {
  TempDir dir;
  WriteFile(dir / "a.zip", std::string("PK\x03\x04rest", 8));
  WriteFile(dir / "a.txt", "plain text");
  WriteFile(dir / "short", "PK");
  // A missing file counts as a zip, a file is judged by its four-byte signature, and one shorter
  // than the signature raises EInOutError.
  EXPECT_TRUE(IsZipFile(dir / "missing.zip"));
  EXPECT_TRUE(IsZipFile(dir / "a.zip"));
  EXPECT_FALSE(IsZipFile(dir / "a.txt"));
  EXPECT_THROW(IsZipFile(dir / "short"), EInOutError);
}

}  // namespace
}  // namespace velm
