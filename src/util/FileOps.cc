/*
 * File and folder helpers over POSIX calls, reporting failure as EInOutError or EVelmError
 * carrying errno, or as false, "" or -1. CopyFileEx and CopyFileOk go through SweptCopy, which
 * removes leftover temporaries before CopyWhole, while CopyFileOrb streams blocks through two
 * FileHandles. FileInUse probes a file by opening it and testing for conflicting locks.
 * WaitWhileInUse polls FileInUse, and OpenTextFile builds on both to open a shared log for
 * appending after making its folder and, optionally, erasing it.
 */
#include "util/FileOps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "util/AtomicFile.h"
#include "util/FileCopy.h"
#include "util/FileHandle.h"
#include "util/FolderWalk.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/VelmError.h"
#include "util/Waits.h"

namespace velm {

namespace {

std::string CodeText(int code) {
  return std::to_string(code);
}

void PauseMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; 0 or the errno of the step that failed.
int MakeDirs(const std::string& folder) {
  std::string path = TrimRight(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return 0;
  if (IsDirectory(path)) return 0;
  // The search starts at index 1, so "/a/b" creates "/a" and then "/a/b" without an empty prefix,
  // and "a/b" creates "a" and then "a/b"; the npos step covers the whole path.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string prefix = path.substr(0, pos);
    // A failing mkdir is ignored when the prefix already is a folder, such as EEXIST, or a refusal
    // on a folder that exists.
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      const int code = errno;
      if (!IsDirectory(prefix)) return code;
    }
    if (pos == std::string::npos) break;
  }
  // If the whole path exists but is not a folder, the result is ENOTDIR.
  return IsDirectory(path) ? 0 : ENOTDIR;
}

// A copy whole (FileCopy), after what killed copies to this target left and
// the one fixed name older versions used. 0 or the errno.
int SweptCopy(const std::string& source, const std::string& target) {
  EraseDeadProcessTemps(target, kCopyTempTag);
  // A failure of this unlink, including a missing file, is ignored. The name is at most 200
  // characters of the target's name between "." and the tag.
  unlink((ExtractFolder(target) + "." + FileNameOf(target).substr(0, 200) + kCopyTempTag).c_str());
  return CopyWhole(source, target);
}

}  // namespace

int64_t FileSizeOf(const std::string& name) {
  FileHandle handle;
  // A folder can be opened read-only, so the fstat check turns anything that is not a regular file
  // into -1.
  if (OpenFileCode(name, O_RDONLY, false, handle) != 0) return -1;
  struct stat st;
  if (fstat(handle.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

void EraseFileEx(const std::string& name) {
  // A file that is already missing counts as erased.
  if (unlink(name.c_str()) == 0 || errno == ENOENT) return;
  const int code = errno;
  throw EInOutError("EraseFileEx failed. File=" + name + " Error=" + CodeText(code), code);
}

bool MakeDir(const std::string& folder) {
  return MakeDirs(folder) == 0;
}

void ForceDir(const std::string& folder) {
  if (const int code = MakeDirs(folder)) {
    throw EInOutError("Unable to create directory: " + folder, code);
  }
}

void CopyFileEx(const std::string& source, const std::string& target) {
  // FileFound accepts only regular files that are not hidden, so a missing or hidden source
  // returns without copying or raising.
  if (!FileFound(source)) return;
  const std::string target_folder = ExtractFolder(target);
  // A target with no folder part is copied into the current folder, and nothing is created.
  if (!target_folder.empty()) {
    if (const int code = MakeDirs(target_folder)) {
      throw EInOutError("New directory add failed with error : " + CodeText(code), code);
    }
  }
  if (const int code = SweptCopy(source, target)) {
    throw EInOutError(CopyFailure(source, target, code), code);
  }
}

bool CopyFileOk(const std::string& source, const std::string& target) {
  if (!FileFound(source)) return false;
  // The copy already falls back to plain reads and writes, so there is no
  // refused-copy case left to hand to CopyFileOrb.
  return SweptCopy(source, target) == 0;
}

bool CopyFileOrb(const std::string& source, const std::string& target) {
  // OpenBinWrite truncates the target and takes the write lock, and either open throws EInOutError
  // on failure.
  FileHandle in = OpenBinRead(source);
  FileHandle out = OpenBinWrite(target);
  std::string block(32768, '\0');
  for (int reads = 1;; ++reads) {
    // Reads 6, 12, 18 and so on each pause 1 ms first.
    if (reads % 6 == 0) PauseMs(1);
    size_t got;
    try {
      got = in.Read(block.data(), block.size());
    } catch (const EInOutError& e) {
      throw EVelmError("I/O error reading ASource file (CopyFileOrb). Error=" + CodeText(e.code()));
    }
    if (got == 0) break;
    if (out.Write(block.data(), got) < got) {
      throw EVelmError("Error writing to destination file (CopyFileOrb)");
    }
  }
  struct stat st;
  // The source's times are read before it is closed; the target's access time becomes now and its
  // write time the source's, and a failing futimens is ignored.
  const bool have_time = fstat(in.fd(), &st) == 0;
  in.Close();
  if (have_time) {
    const struct timespec times[2] = {{0, UTIME_NOW}, st.st_mtim};
    futimens(out.fd(), times);
  }
  out.Close();
  return true;
}

bool RenameExt(const std::string& name, const std::string& extension) {
  std::string ext = extension;
  // "txt" and ".txt" give the same result, and an empty extension leaves the name ending in ".".
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  const std::string new_name = StripExt(name) + "." + ext;
  // Renaming a file to its own name must not erase it first.
  if (new_name == name) return IsRegularFile(name);
  // Any file with the new name is removed first; EraseFiles also reports true when there was none.
  if (!EraseFiles(new_name)) return false;
  return rename(name.c_str(), new_name.c_str()) == 0;
}

void RenameFileEx(const std::string& old_name, const std::string& new_name) {
  // Never replaces an existing file: the platform rename refused that too.
  int rc = renameat2(AT_FDCWD, old_name.c_str(), AT_FDCWD, new_name.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
    // A file system without the flag: check, then rename.
    struct stat st;
    // lstat also treats a dangling link at the new name as existing, and rc -1 leads to the raise
    // below.
    rc = (lstat(new_name.c_str(), &st) == 0) ? -1 : rename(old_name.c_str(), new_name.c_str());
  }
  if (rc != 0) throw EVelmError("Unable to rename " + old_name + " to " + new_name);
}

void RenameFiles(const std::string& folder, const std::string& old_base,
                 const std::string& new_base) {
  const std::string dir = AddSlash(folder);
  std::vector<std::string> names;
  // ListFiles skips hidden names and returns the names sorted without regard to case.
  ListFiles(dir, old_base + ".*", "NAME", false, names);
  if (names.empty()) throw EVelmError("RenameFiles: No files that have Name of " + old_base);
  for (const std::string& n : names) {
    // The listed name is renamed (names keep their case on disk); what follows
    // the base name is upper-cased.
    std::string suffix;
    if (n.size() >= old_base.size() && SameText(n.substr(0, old_base.size()), old_base)) {
      // For example, base "job", file "job.dat" and new base "run" give "run.DAT".
      suffix = UpperCase(n.substr(old_base.size()));
    } else if (const std::string ext = GetExt(n); !ext.empty()) {
      suffix = "." + ext;
    }
    // RenameFileEx raises if the new name exists, and the files renamed before it stay renamed.
    RenameFileEx(dir + n, dir + new_base + suffix);
  }
}

bool FileInUse(const std::string& name) {
  if (IsBlankText(name)) return false;
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return false;
  // A folder, like a read-only file, could not be opened for writing.
  if (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR)) return true;
  int fd;
  do {
    // O_NONBLOCK keeps the probe from hanging on a FIFO, and O_RDWR requires write access.
    fd = open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Only these refusals mean in use; any other failure, such as ENOENT, reports not in use.
    return errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY ||
           errno == EBUSY;
  }
  FileHandle probe(fd, name);
  // Any lock another open file holds (our writers' OFD locks, other programs'
  // fcntl locks) conflicts with a whole-file write lock.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // The probe's own description holds no lock, so any lock reported here belongs to another open
  // file.
  if (fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) return true;
  // flock(2) locks are separate from fcntl locks; a shared probe only meets
  // an exclusive holder and never blocks another probe.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return true;
  return false;
}

bool WaitWhileInUse(const std::string& name, int tries) {
  if (!FileFound(name)) return false;
  // Each round checks and then waits, and the result is true once `tries` rounds stayed in use;
  // with tries 1, the file is checked once, waited on once, and then reported in use.
  for (int rounds = 0;;) {
    if (!FileInUse(name)) return false;
    WaitTicks(18);
    if (++rounds >= tries) return true;
  }
}

std::string ReadFileText(const std::string& name) {
  FileHandle handle;
  // A failed open, a read error and an empty file all return "".
  if (OpenFileCode(name, O_RDONLY, false, handle) != 0) return "";
  std::string text;
  char chunk[65536];
  try {
    while (const size_t got = handle.Read(chunk, sizeof chunk)) text.append(chunk, got);
  } catch (const EInOutError&) {
    return "";
  }
  return text;
}

std::string XorFileText(const std::string& name, const std::string& key) {
  if (key.empty()) return "";
  std::string text = ReadFileText(name);
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>(text[i] ^ key[i % key.size()]);
  return text;
}

bool IsZipFile(const std::string& name) {
  // A name that FileFound rejects gives true without being opened.
  if (!FileFound(name)) return true;
  FileHandle handle = OpenBinRead(name);
  unsigned char head[4];
  size_t have = 0;
  // Read may return fewer bytes than asked, so this loops until four bytes are in or the file
  // ends.
  while (have < sizeof head) {
    const size_t got = handle.Read(head + have, sizeof head - have);
    if (got == 0) break;
    have += got;
  }
  if (have < sizeof head) {
    throw EInOutError("I/O error reading " + name + ": shorter than 4 bytes", EIO);
  }
  // The first four bytes are compared with a fixed signature.
  return head[0] == 0x50 && head[1] == 0x4B && head[2] == 0x03 && head[3] == 0x04;
}

FileHandle OpenTextFile(const std::string& folder, const std::string& name, bool& created,
                        bool erase_first) {
  created = false;
  const std::string dir = AddSlash(folder);
  if (!MakeDir(dir)) throw EVelmError("OpenTextFile: Could not create directory- " + dir);
  const std::string path = dir + name;
  // Other holders of the file get up to 20 rounds of WaitWhileInUse to let go.
  if (WaitWhileInUse(path, 20)) {
    throw EVelmError("OpenTextFile: File " + path + " in-use after 20 attempts");
  }
  if (erase_first) {
    // One retry follows a 1-second pause, and `created` is set because the file opened below is
    // then new.
    if (!EraseFiles(path)) {
      PauseMs(1000);
      if (!EraseFiles(path)) throw EVelmError("OpenTextFile: Could not erase file " + path);
    }
    created = true;
  }
  for (int attempt = 1;; ++attempt) {
    FileHandle handle;
    // An existing file is opened without O_CREAT. Only ENOENT with the folder present creates the
    // file through OpenForAppend, which throws EInOutError on failure.
    const int code = OpenFileCode(path, O_WRONLY | O_APPEND, false, handle);
    if (code == 0) return handle;
    if (code == ENOENT && IsDirectory(dir)) {
      FileHandle made = OpenForAppend(path);
      created = true;
      return made;
    }
    // A folder that has gone is made again; other errors, such as EAGAIN from another writer's
    // lock, are retried up to five attempts with WaitTicks(5) between them.
    if (code == ENOENT) MakeDir(dir);
    if (attempt >= 5) break;
    WaitTicks(5);
  }
  throw EVelmError("OpenTextFile: Unable to open " + path + " after 5 attempts");
}

}  // namespace velm
