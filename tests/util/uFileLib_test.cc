/*
 * Exercises the file helpers on real files in temporary folders: erasing, making folders, copying,
 * renaming, listing and purging, in-use detection, opening and reading, waiting, and environment
 * lookups. Failures are checked through the exact EVelmError text returned by MessageOf, so the
 * error messages and the errno values in them are part of what is tested. Cases that depend on
 * file permissions run in a forked child that first gives up root rights. LockHolder keeps a
 * second process holding a file, so that FileInUse sees a lock from outside. Tests that change the
 * umask, the current folder or environment variables restore them when their scope ends.
 */
#include "util/uFileLib.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/EventLoop.h"
#include "support/TestSupport.h"
#include "util/VelmError.h"
#include "util/zDate.h"
#include "util/zFunc.h"

namespace velm {
namespace {

using test::Exists;
using test::MessageOf;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using Clock = std::chrono::steady_clock;

// Whole milliseconds, truncated, on the steady clock, so changes to the wall clock during a test
// cannot distort the measured waits.
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Runs `fn` in a child process and returns the text it produced. With
// `unprivileged`, a root test run drops to "nobody" first, so that file
// permissions apply as they do to the service account.
std::string RunInChild(const std::function<std::string()>& fn, bool unprivileged) {
  // If the pipe cannot be made, the failure is returned as text, so the caller's string comparison
  // fails in a visible way.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    // The group is changed before the user, because setgid is no longer allowed once the process
    // has stopped being root. If either change fails, fn is not run with root rights; a fixed
    // message is returned instead.
    if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      out = "cannot drop privileges";
    } else {
      out = fn();
    }
    // _exit skips the destructors and atexit handlers of the forked copy, so temporary folders and
    // test state owned by the parent are not torn down in the child.
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  // The parent must close its own write end, or the read loop below would never see end of file,
  // even after the child exits.
  close(fds[1]);
  std::string result;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // Reaping the child leaves no zombie behind. Its exit status is ignored, so only the returned
  // text counts.
  waitpid(pid, nullptr, 0);
  return result;
}

// Runs fn without root rights and returns the EVelmError message it raised, or MessageOf's text
// for no error.
std::string MessageInChild(const std::function<void()>& fn) {
  return RunInChild([&] { return MessageOf<EVelmError>(fn); }, true);
}

// Lets an unprivileged child reach the folder.
void OpenToOthers(const std::string& folder) {
  chmod(folder.c_str(), 0755);
}

// Another process holding a file the way `kind` says until destroyed.
class LockHolder {
 public:
  // The constructor blocks until the child reports over the pipe whether it got hold of the file,
  // so locked() is already meaningful when construction ends. The kinds are: "writer", this
  // library's append handle; "reader", a plain read-only open; "fcntl", a record write lock;
  // "flock", a whole-file exclusive lock.
  LockHolder(const std::string& path, const std::string& kind) {
    int ready[2];
    // Without a pipe, pid_ stays -1 and locked_ stays false. The test's ASSERT on locked() then
    // stops the case, and the destructor kills nothing.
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
        // The fcntl write lock needs a descriptor opened for writing, so every kind except
        // "reader" opens the file read-write.
        const int fd = open(path.c_str(), kind == "reader" ? O_RDONLY : O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (kind == "reader") ok = fd >= 0;
        if (kind == "fcntl") ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
        if (kind == "flock") ok = fd >= 0 && flock(fd, LOCK_EX) == 0;
      }
      if (write(ready[1], ok ? "1" : "0", 1) < 0) _exit(2);
      // pause keeps the child alive, together with its file and lock, until the destructor sends
      // SIGKILL. The kernel then releases both.
      pause();
      _exit(0);
    }
    close(ready[1]);
    char c = '0';
    // A child that died before writing gives a read of zero bytes, which counts as not locked.
    locked_ = read(ready[0], &c, 1) == 1 && c == '1';
    close(ready[0]);
  }
  // Killing and reaping the holder releases the file before the next check. The in-use test relies
  // on this when it expects FileInUse to be false again afterwards.
  ~LockHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

time_t MtimeOf(const std::string& path) {
  struct stat st {};
  // A failed stat leaves the zero-initialised struct, so a missing file reads as time 0.
  stat(path.c_str(), &st);
  return st.st_mtime;
}

std::vector<std::string> Listed(const std::string& folder, const std::string& mask, bool hidden) {
  // The list starts with a stale entry, so every use also checks that ListFiles clears the vector
  // before filling it.
  std::vector<std::string> list{"stale entry"};
  ListFiles(folder, mask, "NAME", hidden, list);
  return list;
}

// --- erasing -----------------------------------------------------------------

TEST(EraseTest, EraseFileExRaisesWithTheErrnoExceptForMissingFiles) {
  TempDir dir;
  OpenToOthers(dir.path());
  WriteFile(dir / "locked/report.txt", "x");
  // The read-only parent folder makes removing report.txt fail for any user except root, whose
  // rights bypass the mode. That is why this case runs without root rights.
  chmod((dir / "locked").c_str(), 0555);
  mkdir((dir / "afolder").c_str(), 0755);

  // A missing file is not an error. The other two messages carry the path and the errno of the
  // failed removal: one for a folder passed as a file, one for the denied parent folder.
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
  for (const Case& c : cases) {
    auto erase = [&] { EraseFileEx(c.name); };
    EXPECT_EQ(c.unprivileged ? MessageInChild(erase) : MessageOf<EVelmError>(erase), c.expected)
        << c.name;
  }
  // The denied erase must really leave the file in place, not just report a failure.
  EXPECT_TRUE(Exists(dir / "locked/report.txt"));
}

TEST(EraseTest, EraseFilesDeletesMatchingOrdinaryFilesOnly) {
  TempDir dir;
  for (const char* name : {"a.TMP", "b.tmp", ".hidden.tmp", "keep.txt"}) WriteFile(dir / name, "");
  mkdir((dir / "sub.tmp").c_str(), 0755);

  // The mask matches names without regard to case. It skips names that start with a dot, and it
  // leaves folders alone even when their names match.
  EXPECT_TRUE(EraseFiles(dir / "*.tmp"));
  EXPECT_FALSE(Exists(dir / "a.TMP"));
  EXPECT_FALSE(Exists(dir / "b.tmp"));
  EXPECT_TRUE(Exists(dir / ".hidden.tmp"));
  EXPECT_TRUE(Exists(dir / "keep.txt"));
  EXPECT_TRUE(Exists(dir / "sub.tmp"));

  // No match and a missing name both count as success, and a plain name works as a mask that
  // matches only itself.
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
  // The file is made read-only and is still removed, because removing a file depends on the
  // folder's permissions, not on the file's own mode.
  chmod((dir / "t/ADSTEMP.adt").c_str(), 0444);

  EraseFilesEx(dir / "t", "adstemp.*");
  EXPECT_FALSE(Exists(dir / "t/ADSTEMP.adt"));
  EXPECT_FALSE(Exists(dir / "t/adstemp.ADI"));
  EXPECT_TRUE(Exists(dir / "t/.adstemp.lock"));  // "adstemp.*" does not match ".adstemp.lock"
  EXPECT_TRUE(Exists(dir / "t/other.adt"));
  // A mask that starts with a dot is how hidden files are reached.
  EraseFilesEx(dir / "t", ".*");
  EXPECT_FALSE(Exists(dir / "t/.adstemp.lock"));

  OpenToOthers(dir.path());
  WriteFile(dir / "ro/Base.adt", "");
  chmod((dir / "ro").c_str(), 0555);
  // The message names the folder with a trailing slash and the file name separately, with two
  // spaces after "failed.".
  EXPECT_EQ(MessageInChild([&] { EraseFilesEx(dir / "ro", "*.adt"); }),
            "EraseFilesEx failed.  Path=" + (dir / "ro/") + " File=Base.adt Error=13");
  // EraseFolderFiles reports the same denial by returning false instead of raising.
  EXPECT_EQ(
      RunInChild([&] { return EraseFolderFiles(dir / "ro", "*.adt") ? "gone" : "kept"; }, true),
      "kept");
  EXPECT_TRUE(EraseFolderFiles(dir / "t", "*.*"));
  EXPECT_FALSE(Exists(dir / "t/other.adt"));
}

// --- folders and copies --------------------------------------------------------

TEST(FolderTest, MakeDirAndForceDirCreateParentsOrSayWhy) {
  TempDir dir;
  WriteFile(dir / "plain", "");
  // An empty path counts as success. A path with a trailing slash and the same path without one
  // both work, so making an existing folder again also succeeds.
  EXPECT_TRUE(MakeDir(""));
  EXPECT_TRUE(MakeDir(dir / "a/b/c/"));
  EXPECT_TRUE(MakeDir(dir / "a/b/c"));
  // A path through a plain file cannot be made: MakeDir returns false, and ForceDir raises with
  // the path exactly as it was given.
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
  // The source gets a date days in the past, so the later check can tell a copied modification
  // time apart from the time of the copy.
  test::SetModificationTime(dir / "src/data.dat", test::NoonDaysAgo(3));
  WriteFile(dir / "out/readonly.dat", "old");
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
  // existing.dat was overwritten from data.dat, so it must now carry data.dat's modification time.
  EXPECT_EQ(MtimeOf(dir / "out/existing.dat"), MtimeOf(dir / "src/data.dat"));
  // No temporary file is left beside a target.
  std::vector<std::string> hidden;
  // The ".*" mask with hidden files included lists only dot names. An empty result shows that no
  // temporary file was left by any case, including the failed ones.
  ListFiles(dir / "out", ".*", "NAME", true, hidden);
  EXPECT_TRUE(hidden.empty());
}

// A private file copied for another program to read takes a new file's mode
// (under the service's umask 0027: 0640), keeping read-only and execute bits.
TEST(CopyTest, CopyTakesTheModeOfANewFileAndKeepsReadOnlyAndExecute) {
  TempDir dir;
  // The previous mask is restored when the test ends, including when an ASSERT returns early.
  struct Umask {
    mode_t saved = umask(027);
    ~Umask() { umask(saved); }
  } as_the_unit;
  // The expected modes follow from the data. Each copy starts from 0640, which is what umask 027
  // leaves of 0666. A source without write rights also loses the write bit, so 0400 gives 0440. An
  // executable source adds owner execute, so 0700 gives 0740. A source open to everyone still gets
  // only 0640.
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
  // The child is reaped before its pid is returned, so at that moment the pid names no running
  // process.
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
  // Each temporary name is the dotted target name, an eight-character tag, a pid and ".copy". The
  // pid decides whether a leftover is stale: the ended pid marks "killed" as abandoned, while
  // getppid names the parent of this process, which is still running, so "running" must survive.
  const std::string killed =
      dir / ("out/.report.txt.Q2x9Lk0a." + std::to_string(EndedPid()) + ".copy");
  const std::string running =
      dir / ("out/.report.txt.Zz81mPq3." + std::to_string(getppid()) + ".copy");
  // A leftover for another target survives even though its process has ended, which shows the
  // sweep looks only at the names of its own target.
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
  // Each pass uses a fresh folder, once with a report and once with an empty source, so both copy
  // paths meet the planted links.
  for (const bool empty_source : {false, true}) {
    TempDir dir;
    const std::string report = empty_source ? "" : "the report";
    WriteFile(dir / "src.dat", report);
    WriteFile(dir / "victim", "precious");
    WriteFile(dir / "victim2", "precious");
    // Writing .keep creates the out folder before the links are placed in it.
    WriteFile(dir / "out/.keep", "");
    // One link sits at the plain temporary name and one at the target itself. After the copy, both
    // files they point to must still hold their old content.
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "out/.report.txt.copy").c_str()), 0);
    ASSERT_EQ(symlink((dir / "victim2").c_str(), (dir / "out/report.txt").c_str()), 0);
    CopyFileEx(dir / "src.dat", dir / "out/report.txt");
    EXPECT_EQ(ReadFile(dir / "victim"), "precious") << empty_source;
    EXPECT_EQ(ReadFile(dir / "victim2"), "precious") << empty_source;
    struct stat st;
    // lstat does not follow links, so S_ISREG shows the target is now an ordinary file in place of
    // the link.
    ASSERT_EQ(lstat((dir / "out/report.txt").c_str(), &st), 0);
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
  // Failures give false instead of raising, and unlike CopyFileEx, a missing target folder is not
  // created.
  EXPECT_FALSE(CopyFileOk(dir / "missing", dir / "c.txt"));
  EXPECT_FALSE(CopyFileOk(dir / "a.txt", dir / "nofolder/c.txt"));
  EXPECT_FALSE(Exists(dir / "nofolder"));
}

TEST(CopyTest, CopyFileOrbCopiesInBlocksAndKeepsTheDate) {
  TempDir dir;
  std::string content;
  // 300000 bytes repeating with period 251 span many blocks. A prime period never lines up with a
  // power-of-two block size, so a misplaced or repeated block would change the content.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7 % 251);
  WriteFile(dir / "big.bin", content);
  test::SetModificationTime(dir / "big.bin", test::NoonDaysAgo(10));
  WriteFile(dir / "copy.bin", "previous content");
  EXPECT_TRUE(CopyFileOrb(dir / "big.bin", dir / "copy.bin"));
  EXPECT_EQ(ReadFile(dir / "copy.bin"), content);
  EXPECT_EQ(MtimeOf(dir / "copy.bin"), MtimeOf(dir / "big.bin"));
  // Unlike CopyFileEx, a missing source raises here, with the read-open message and its errno.
  EXPECT_EQ(MessageOf<EVelmError>([&] { CopyFileOrb(dir / "none.bin", dir / "x.bin"); }),
            "Error 2 opening file for read: " + (dir / "none.bin"));
}

// --- renaming -----------------------------------------------------------------

TEST(RenameTest, RenameFilesRenamesEveryExtensionUpperCased) {
  TempDir dir;
  for (const char* name :
       {"JobCtrl.adt", "JobCtrl.ADI", "JobCtrl.Cdx", "JobCtrlX.adt", "other.adt"}) {
    WriteFile(dir / name, name);
  }
  // Every file whose name before the extension is exactly JobCtrl gets the new name, and its
  // extension is upper-cased, so "Cdx" becomes "CDX". JobCtrlX.adt has a longer name and stays as
  // it is.
  RenameFiles(dir.path(), "JobCtrl", "JobCtrl_saved");
  EXPECT_EQ(Listed(dir.path(), "*.*", false),
            (std::vector<std::string>{"JobCtrlX.adt", "JobCtrl_saved.ADI", "JobCtrl_saved.ADT",
                                      "JobCtrl_saved.CDX", "other.adt"}));
  // The content shows the files were moved, not created anew.
  EXPECT_EQ(ReadFile(dir / "JobCtrl_saved.ADT"), "JobCtrl.adt");
  EXPECT_EQ(MessageOf<EVelmError>([&] { RenameFiles(dir.path(), "nothing", "x"); }),
            "RenameFiles: No files that have Name of nothing");
}

TEST(RenameTest, RenameFileExNeverReplacesAndRenameExtDoes) {
  TempDir dir;
  WriteFile(dir / "a.$$$", "new");
  WriteFile(dir / "a.dat", "old");
  // RenameFileEx refuses an existing target and leaves it untouched. A missing source fails with
  // the same form of message.
  EXPECT_EQ(MessageOf<EVelmError>([&] { RenameFileEx(dir / "a.$$$", dir / "a.dat"); }),
            "Unable to rename " + (dir / "a.$$$") + " to " + (dir / "a.dat"));
  EXPECT_EQ(ReadFile(dir / "a.dat"), "old");
  EXPECT_EQ(MessageOf<EVelmError>([&] { RenameFileEx(dir / "none", dir / "other"); }),
            "Unable to rename " + (dir / "none") + " to " + (dir / "other"));
  RenameFileEx(dir / "a.dat", dir / "b.dat");
  EXPECT_EQ(ReadFile(dir / "b.dat"), "old");

  // RenameExt accepts the extension with or without its dot.
  EXPECT_TRUE(RenameExt(dir / "a.$$$", ".dat"));
  EXPECT_EQ(ReadFile(dir / "a.dat"), "new");
  WriteFile(dir / "b.BAD_INI", "stale");
  EXPECT_TRUE(RenameExt(dir / "b.dat", "BAD_INI"));  // an existing target goes first
  EXPECT_EQ(ReadFile(dir / "b.BAD_INI"), "old");
  EXPECT_TRUE(RenameExt(dir / "a.dat", "dat"));  // its own name: the file stays
  EXPECT_EQ(ReadFile(dir / "a.dat"), "new");
}

// --- listing and purging ------------------------------------------------------

TEST(ListTest, ListFilesKeepsNamesSortsIgnoringCaseAndFiltersHidden) {
  TempDir dir;
  for (const char* name :
       {"b.INI", "A.ini", "c.ini", "a2.INI", ".hidden.ini", "x.txt", "_u.ini", "B1.ini"}) {
    WriteFile(dir / name, "");
  }
  // A folder and a link with matching names show what the listing includes: the folder is left
  // out, and the link to a file is listed.
  mkdir((dir / "folder.ini").c_str(), 0755);
  symlink((dir / "c.ini").c_str(), (dir / "link.ini").c_str());

  // By the upper-cased name, byte for byte: "_" sorts after the letters.
  EXPECT_EQ(Listed(dir.path(), "*.ini", false),
            (std::vector<std::string>{"A.ini", "a2.INI", "b.INI", "B1.ini", "c.ini", "link.ini",
                                      "_u.ini"}));
  // The mask matches without regard to case. Setting hidden to true adds the dot file, which sorts
  // first because "." comes before the letters.
  EXPECT_EQ(Listed(dir.path(), "*.INI", true),
            (std::vector<std::string>{".hidden.ini", "A.ini", "a2.INI", "b.INI", "B1.ini", "c.ini",
                                      "link.ini", "_u.ini"}));
  // A file path or a missing folder gives an empty list, not an error, and the stale entry is
  // still cleared.
  EXPECT_EQ(Listed(dir / "x.txt", "*.*", false), std::vector<std::string>{});
  EXPECT_EQ(Listed(dir / "missing", "*.*", false), std::vector<std::string>{});
  // CountFiles takes a path ending in a mask and counts the seven visible matches. A hidden file
  // is skipped even when named exactly, and FileFound likewise ignores folders.
  EXPECT_EQ(CountFiles(dir / "*.ini"), 7);
  EXPECT_EQ(CountFiles(dir / "b.INI"), 1);
  EXPECT_EQ(CountFiles(dir / ".hidden.ini"), 0);
  EXPECT_TRUE(FileFound(dir / "?.ini"));
  EXPECT_FALSE(FileFound(dir / "*.none"));
  EXPECT_FALSE(FileFound(dir / "folder.ini"));
}

TEST(ListTest, LongWalksKeepTheLoopTurning) {
  TempDir dir;
  // 450 files make the walk long enough that the posted tasks and the timer can be checked as
  // running during it.
  for (int i = 0; i < 450; ++i) WriteFile(dir / ("f" + std::to_string(i) + ".adt"), "");
  EventLoop loop;
  int ran = 0, beats = 0;
  loop.Post([&] { ++ran; });
  // The heartbeat is due before the walk starts, and a stop request waits:
  // both get through while the folder is walked, not after.
  Timer heartbeat(
      loop, [&] { ++beats; }, 1, true);
  // The quit request is only recorded, not acted on. The walk still finishes all 450 names, and
  // QuitRequested confirms the request got through.
  loop.Post([&] { loop.Quit(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> list;
  ListFiles(dir.path(), "*.adt", "NAME", false, list);
  EXPECT_EQ(list.size(), 450u);
  EXPECT_EQ(ran, 1);
  EXPECT_GE(beats, 1);
  EXPECT_TRUE(loop.QuitRequested());

  // PurgeFiles must turn the loop as well, so the task posted here runs during the purge. A day
  // count of 0 removes every match.
  loop.Post([&] { ++ran; });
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
  // The 60-day limit is inclusive: the file 60 days old stays, those 61 and 200 days old go, the
  // upper-case extension still matches, and the .txt file is outside the mask.
  PurgeFiles(dir.path(), "*.adt", 60);
  EXPECT_EQ(Listed(dir.path(), "*.*", false),
            (std::vector<std::string>{"260101.adt", "old60.adt", "old61.txt"}));
  // FileDateStr must give the same date text for the kept file as the time that was set on it.
  EXPECT_EQ(FileDateStr(dir / "old60.adt"), DateStrOfUnixTime(test::NoonDaysAgo(60)));

  PurgeFiles(dir / "missing", "*.*", 0);  // nothing happens
  // An empty mask with a day count of 0 removes everything left, as the empty listing shows.
  PurgeFiles(dir.path(), "", 0);
  EXPECT_EQ(Listed(dir.path(), "*.*", false), std::vector<std::string>{});
}

// --- in use --------------------------------------------------------------------

TEST(InUseTest, FileInUseSeesLocksOfOtherProcessesAndReadOnlyFiles) {
  TempDir dir;
  WriteFile(dir / "readonly.log", "");
  chmod((dir / "readonly.log").c_str(), 0444);
  // A read-only file counts as in use, while a missing file and a blank name do not.
  EXPECT_TRUE(FileInUse(dir / "readonly.log"));
  EXPECT_FALSE(FileInUse(dir / "missing.log"));
  EXPECT_FALSE(FileInUse("  __ "));

  struct Case {
    const char* holder;
    bool in_use;
  } cases[] = {{"writer", true}, {"fcntl", true}, {"flock", true}, {"reader", false}};
  // Each holder kind is checked before, during and after another process holds the file. A plain
  // reader does not make the file in use; this library's writer and both lock styles do.
  for (const Case& c : cases) {
    const std::string path = dir / (std::string(c.holder) + ".log");
    WriteFile(path, "");
    EXPECT_FALSE(FileInUse(path)) << c.holder;
    {
      LockHolder holder(path, c.holder);
      ASSERT_TRUE(holder.locked()) << c.holder;
      EXPECT_EQ(FileInUse(path), c.in_use) << c.holder;
    }
    EXPECT_FALSE(FileInUse(path)) << c.holder << " after the holder ended";
  }
}

TEST(InUseTest, OurOwnWritersMarkTheFileAndConflictingWritersFail) {
  TempDir dir;
  const std::string path = dir / "shared.log";
  {
    // A writer opened by this same process already marks the file as in use, and a second open for
    // append fails with its errno while the first writer is still open.
    FileHandle writer = OpenForWrite(path);
    EXPECT_TRUE(FileInUse(path));
    EXPECT_EQ(MessageOf<EVelmError>([&] { OpenForAppend(path); }),
              "Error 11 opening file for append: " + path);
  }
  EXPECT_FALSE(FileInUse(path));
  LockHolder holder(path, "writer");
  ASSERT_TRUE(holder.locked());
  const auto start = Clock::now();
  // While the holder stays alive, WaitWhileInUse waits the whole second and then returns true. A
  // missing file returns false.
  EXPECT_TRUE(WaitWhileInUse(path, 1));
  EXPECT_GE(ElapsedMs(start), 900);
  EXPECT_FALSE(WaitWhileInUse(dir / "missing.log", 5));
}

// --- opening and reading -------------------------------------------------------

TEST(OpenTest, OpenRoutinesRaiseTheirMessages) {
  TempDir dir;
  const std::string missing_folder = dir / "none/f.txt";
  // Every open routine, text or binary, puts its errno and its mode word into the message. Opening
  // a folder for writing fails with a different errno than a missing folder.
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
  for (const Case& c : cases) EXPECT_EQ(MessageOf<EVelmError>(c.open), c.expected);
}

TEST(OpenTest, WritersAppendTruncateAndReadLinesSplitAtAnyLineEnd) {
  TempDir dir;
  const std::string path = dir / "t.txt";
  // The handle here is a temporary, so it is gone before the next open, which would otherwise
  // conflict with it as a second writer.
  OpenForAppend(path).WriteLine("one");  // created when missing
  {
    FileHandle f = OpenForAppend(path);
    // CR, LF and CRLF each end a line. An empty line between two CRLFs is kept, and the last line
    // needs no line end.
    f.WriteText("two\rthree\nfour\r\n\r\nlast");
    f.Close();
  }
  FileHandle in = OpenForRead(path);
  std::vector<std::string> lines;
  std::string line;
  while (in.ReadLine(line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four", "", "last"}));

  // OpenForWrite truncates, so only the new text remains.
  OpenForWrite(path).WriteText("short");
  EXPECT_EQ(ReadFile(path), "short");
  EXPECT_EQ(ReadFileText(path), "short");
  EXPECT_EQ(ReadFileText(dir / "missing"), "");
  // FileSizeOf gives -1 both for a missing path and for a folder.
  EXPECT_EQ(FileSizeOf(path), 5);
  EXPECT_EQ(FileSizeOf(dir / "missing"), -1);
  EXPECT_EQ(FileSizeOf(dir.path()), -1);
  const std::string key = "k3y";
  // The file's bytes are combined with the key by XOR. Byte 3 is the "r" of "short" and is paired
  // with key[0], so the 3-character key repeats every three bytes. An empty key gives an empty
  // result.
  const std::string mixed = XorFileText(path, key);
  ASSERT_EQ(mixed.size(), 5u);
  EXPECT_EQ(mixed[3] ^ key[0], 'r');
  EXPECT_EQ(XorFileText(path, ""), "");
}

TEST(OpenTest, OpenTextFileCreatesAppendsErasesAndNamesBadFolders) {
  TempDir dir;
  bool created = false;
  {
    // created tells whether the file was new. The folder is made on demand, and a trailing slash
    // on it makes no difference.
    FileHandle f = OpenTextFile(dir / "logs/new", "comm.log", created, false);
    EXPECT_TRUE(created);
    f.WriteLine("first");
  }
  {
    FileHandle f = OpenTextFile(dir / "logs/new/", "comm.log", created, false);
    EXPECT_FALSE(created);
    f.WriteLine("second");
  }
  // WriteLine ends each line with CRLF, and the second open appended to the first file.
  EXPECT_EQ(ReadFile(dir / "logs/new/comm.log"), "first\r\nsecond\r\n");
  {
    // With the last argument true, the old file is erased first, so created is true again.
    FileHandle f = OpenTextFile(dir / "logs/new", "comm.log", created, true);
    EXPECT_TRUE(created);
    f.WriteLine("fresh");
  }
  EXPECT_EQ(ReadFile(dir / "logs/new/comm.log"), "fresh\r\n");

  WriteFile(dir / "plain", "");
  // The message names the folder that could not be made, with a slash appended.
  EXPECT_EQ(
      MessageOf<EVelmError>([&] { OpenTextFile(dir / "plain/sub", "x.log", created, false); }),
      "OpenTextFile: Could not create directory- " + (dir / "plain/sub/"));
}

TEST(OpenTest, IsZipFileLooksAtTheSignature) {
  TempDir dir;
  WriteFile(dir / "a.zip", std::string("PK\x03\x04rest", 8));
  WriteFile(dir / "a.txt", "plain text");
  WriteFile(dir / "short", "PK");
  // A missing file counts as a zip. Otherwise the four-byte zip signature decides, and a file
  // shorter than the signature raises EInOutError instead of giving an answer.
  EXPECT_TRUE(IsZipFile(dir / "missing.zip"));
  EXPECT_TRUE(IsZipFile(dir / "a.zip"));
  EXPECT_FALSE(IsZipFile(dir / "a.txt"));
  EXPECT_THROW(IsZipFile(dir / "short"), EInOutError);
}

// --- waiting, folders, environment ----------------------------------------------

TEST(WaitTest, WaitTicksPausesInSlicesAndPumpsTheLoop) {
  EventLoop loop;
  int fired = 0;
  Timer timer(
      loop, [&] { ++fired; }, 100, true);
  const auto start = Clock::now();
  WaitTicks(5);  // 278 ms, served as two slices of 250 ms
  const long ms = ElapsedMs(start);
  // Two full slices of 250 ms take at least 500 ms, and the bound of 495 allows for clock
  // rounding. The upper bound catches a wait far beyond the request.
  EXPECT_GE(ms, 495);
  EXPECT_LT(ms, 1500);
  EXPECT_GE(fired, 1);

  const auto quick = Clock::now();
  WaitTicks(0);
  WaitTicks(-3);
  EXPECT_LT(ElapsedMs(quick), 50);
}

TEST(EnvTest, CurrentFolderSlotAndChangeDir) {
  TempDir dir;
  const std::string before = CurrentDir();
  // Saving the folder lets RestoreCurrentDir bring the process back, since a changed working
  // folder would affect the tests after this one.
  SaveCurrentDir();
  // ChangeDir creates the missing folders before entering them. CurrentDir returns the path
  // without a trailing slash.
  EXPECT_TRUE(ChangeDir(dir / "made/here/"));
  EXPECT_EQ(CurrentDir() + "/", dir / "made/here/");
  WriteFile(dir / "plain", "");
  // A plain file is refused, and the current folder stays where it was.
  EXPECT_FALSE(ChangeDir(dir / "plain"));
  EXPECT_EQ(CurrentDir() + "/", dir / "made/here/");
  RestoreCurrentDir();
  EXPECT_EQ(CurrentDir(), before);
}

// Sets environment variables for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string, since a later setenv may invalidate the pointer getenv
  // returned. A null value means the variable is unset.
  ScopedEnv(const std::string& name, const char* value) : name_(name) {
    if (const char* old = getenv(name.c_str())) {
      old_ = old;
      had_ = true;
    }
    Set(value);
  }
  // A variable that was unset before is unset again, not left empty.
  ~ScopedEnv() { Set(had_ ? old_.c_str() : nullptr); }

 private:
  void Set(const char* value) {
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_, old_;
  bool had_ = false;
};

TEST(EnvTest, AppDataFolderFollowsTheEnvironmentOrder) {
  TempDir dir;
  struct Case {
    const char* app_data;
    const char* xdg;
    const char* home;
    std::string expected;
  } cases[] = {
      {"A", "X", "H", "A/velmoria/"},
      {nullptr, "X", "H", "X/velmoria/"},
      {nullptr, nullptr, "H", "H/.config/velmoria/"},
  };
  // AppData comes before XDG_CONFIG_HOME, which comes before HOME, and only the HOME case adds
  // ".config". The result ends with a slash, and the folder is created, as the stat check shows.
  for (const Case& c : cases) {
    // Every value is placed under the temporary folder, so the folders this creates stay inside
    // it.
    auto in_dir = [&](const char* v) { return v ? (dir / v) : std::string(); };
    ScopedEnv a("AppData", c.app_data ? in_dir(c.app_data).c_str() : nullptr);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg ? in_dir(c.xdg).c_str() : nullptr);
    ScopedEnv h("HOME", c.home ? in_dir(c.home).c_str() : nullptr);
    EXPECT_EQ(AppDataFolder("velmoria"), dir / c.expected);
    struct stat st;
    EXPECT_EQ(stat((dir / c.expected).c_str(), &st), 0) << c.expected;
  }
  // With all three variables unset, TMPDIR decides the temporary folder, and AppDataFolder with a
  // blank name returns that same folder.
  ScopedEnv a("AppData", nullptr);
  ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  ScopedEnv h("HOME", nullptr);
  ScopedEnv t("TMPDIR", dir.path().c_str());
  EXPECT_EQ(TempFolder(), dir.path());
  EXPECT_EQ(AppDataFolder("  "), dir.path());
}

TEST(EnvTest, FindOnPathSearchesProgramCurrentEtcThenPath) {
  TempDir dir;
  WriteFile(dir / "cwd/ads.ini", "");
  WriteFile(dir / "p1/tool.ini", "");
  WriteFile(dir / "p2/tool.ini", "");
  WriteFile(dir / "p2/ads.ini", "");
  // A 130-character folder name makes the full path of long.ini too long for FindOnPath, so it is
  // not found even though its folder is on PATH.
  const std::string long_folder = dir / (std::string(130, 'l') + "/");
  WriteFile(long_folder + "long.ini", "");
  ScopedEnv path("PATH", (dir / "p1:" + dir / "p2:" + long_folder).c_str());
  SaveCurrentDir();
  ASSERT_TRUE(ChangeDir(dir / "cwd"));
  // Trailing blanks in the name are ignored, the current folder is searched before PATH, and the
  // first PATH entry wins over later ones.
  EXPECT_EQ(FindOnPath("ads.ini  "), dir / "cwd/ads.ini");
  EXPECT_EQ(FindOnPath("tool.ini"), dir / "p1/tool.ini");
  EXPECT_EQ(FindOnPath("long.ini"), "");
  EXPECT_EQ(FindOnPath("nowhere.ini"), "");
  EXPECT_EQ(FindOnPath("  "), "");
  RestoreCurrentDir();
  // The program's own folder comes first.
  const std::string program = ProgramFile();
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(ProgramFolder() + FileNameOf(program), program);
  // This check runs only for program paths of 127 characters or fewer, since a longer full path
  // cannot be found, as the long.ini case shows.
  if (program.size() <= 127) {
    EXPECT_EQ(FindOnPath(FileNameOf(program)), program);
  }
}

TEST(EnvTest, ComputerNameAndEnvironmentValues) {
  {
    // A set COMPUTERNAME is returned upper-cased. Without it, the host name is used, also
    // upper-cased.
    ScopedEnv c("COMPUTERNAME", "site-pc7");
    EXPECT_EQ(ComputerName(), "SITE-PC7");
  }
  {
    ScopedEnv c("COMPUTERNAME", nullptr);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string upper = host;
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(ComputerName(), upper);
  }
  // GetEnvVar returns values of up to 255 characters and treats longer ones as empty, as it does
  // an unset variable.
  ScopedEnv big("VELM_BIG", std::string(256, 'b').c_str());
  ScopedEnv ok("VELM_OK", std::string(255, 'o').c_str());
  EXPECT_EQ(GetEnvVar("VELM_BIG"), "");
  EXPECT_EQ(GetEnvVar("VELM_OK"), std::string(255, 'o'));
  EXPECT_EQ(GetEnvVar("VELM_UNSET_VARIABLE"), "");
  // The Windows folder is the root folder here.
  EXPECT_EQ(WindowsFolder(), "/");
}

}  // namespace
}  // namespace velm
