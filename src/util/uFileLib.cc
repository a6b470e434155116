#include "util/uFileLib.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/EventLoop.h"
#include "util/AtomicFile.h"
#include "util/FileCopy.h"
#include "util/VelmError.h"
#include "util/zDate.h"
#include "util/zFunc.h"

namespace velm {

namespace {

std::string CodeText(int code) {
  return std::to_string(code);
}

void PauseMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool HasWildcard(const std::string& name) {
  return name.find_first_of("*?") != std::string::npos;
}

bool IsHiddenName(const std::string& name) {
  return !name.empty() && name[0] == '.';
}

// The folder part of a name or mask as a directory to open ("" is the current one).
std::string DirToOpen(const std::string& folder) {
  return folder.empty() ? "." : folder;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An ordinary file by itself: regular and not hidden.
bool IsOrdinaryFile(const std::string& path) {
  return IsRegularFile(path) && !IsHiddenName(FileNameOf(path));
}

bool EntryIsRegular(const std::string& folder, const dirent* entry) {
  if (entry->d_type == DT_REG) return true;
  if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) return false;
  return IsRegularFile(folder + entry->d_name);
}

// Calls `visit` with the name of every regular file in `folder` ("" = current)
// that matches `mask`, in directory order. `pump_every` > 0 pumps the loop
// after that many directory entries.
template <typename Visit>
void ScanFolder(const std::string& folder, const std::string& mask, bool include_hidden,
                int pump_every, Visit visit) {
  DIR* dir = opendir(DirToOpen(folder).c_str());
  if (dir == nullptr) return;
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  int steps = 0;
  while (const dirent* entry = readdir(dir)) {
    // Re-entrant: the heartbeat and a stop request may run here. The walk goes
    // on: the caller gets what readdir saw, and files may come or go meanwhile.
    if (pump_every > 0 && ++steps % pump_every == 0) PumpOnce();
    const std::string name = entry->d_name;
    if (!include_hidden && IsHiddenName(name)) continue;
    if (!MatchesMask(name, mask)) continue;
    if (!EntryIsRegular(prefix, entry)) continue;
    visit(name);
  }
  closedir(dir);
}

unsigned char UpperByte(char c) {
  return static_cast<unsigned char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
}

// UpperCase(a) < UpperCase(b), compared in place: sorting a large folder
// must not copy every name at every comparison.
bool LessIgnoringCase(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const unsigned char ua = UpperByte(a[i]), ub = UpperByte(b[i]);
    if (ua != ub) return ua < ub;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // names that differ only in case: a stable, predictable order
}

// mkdir -p; 0 or the errno of the step that failed.
int MakeDirs(const std::string& folder) {
  std::string path = TrimRight(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return 0;
  if (IsDirectory(path)) return 0;
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string prefix = path.substr(0, pos);
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      const int code = errno;
      if (!IsDirectory(prefix)) return code;
    }
    if (pos == std::string::npos) break;
  }
  return IsDirectory(path) ? 0 : ENOTDIR;
}

// Gives the file an owner write permission, the counterpart of clearing the
// read-only attribute.
void ClearReadOnly(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
    chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
  }
}

// Files this system holds open for writing carry a whole-file open-file-
// description write lock, so FileInUse in any process sees them as in use (the
// counterpart of the original's share-deny-write opens). A brief conflict
// (another writer appending one line) is waited out for up to ~100 ms; a longer
// one fails the open with EAGAIN, as a sharing violation did. File systems
// without lock support are written without the lock.
int TakeWriteLock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  for (int attempt = 0;; ++attempt) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EACCES) return 0;
    if (attempt >= 50) return EAGAIN;
    PauseMs(2);
  }
}

// Opens `name` with `flags`; writers take the write lock and only then
// truncate. 0 or the errno.
int OpenFile(const std::string& name, int flags, bool truncate, FileHandle& out) {
  int fd;
  do {
    fd = open(name.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  FileHandle handle(fd, name);
  if ((flags & O_ACCMODE) != O_RDONLY) {
    if (const int code = TakeWriteLock(fd)) return code;
    if (truncate && ftruncate(fd, 0) != 0) return errno;
  }
  out = std::move(handle);
  return 0;
}

[[noreturn]] void RaiseOpen(int code, const char* purpose, const std::string& name) {
  throw EInOutError("Error " + CodeText(code) + " opening file for " + purpose + ": " + name, code);
}

int OpenAppendCode(const std::string& name, FileHandle& out) {
  int code = OpenFile(name, O_WRONLY | O_APPEND, false, out);
  if (code == ENOENT) code = OpenFile(name, O_WRONLY | O_APPEND | O_CREAT, false, out);
  return code;
}

// A copy whole (FileCopy), after what killed copies to this target left and
// the one fixed name older versions used. 0 or the errno.
int SweptCopy(const std::string& source, const std::string& target) {
  EraseDeadProcessTemps(target, kCopyTempTag);
  unlink((ExtractFolder(target) + "." + FileNameOf(target).substr(0, 200) + kCopyTempTag).c_str());
  return CopyWhole(source, target);
}

// The process-wide current-folder slot.
std::string& SavedDirSlot() {
  static std::string slot;
  return slot;
}

}  // namespace

// --- FileHandle --------------------------------------------------------------

FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      read_buffer_(std::move(other.read_buffer_)),
      at_end_(other.at_end_) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    read_buffer_ = std::move(other.read_buffer_);
    at_end_ = other.at_end_;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

size_t FileHandle::RawRead(void* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    const int code = errno;
    throw EInOutError("I/O error " + CodeText(code) + " reading " + name_, code);
  }
}

size_t FileHandle::Read(void* buffer, size_t size) {
  if (!read_buffer_.empty()) {
    const size_t n = std::min(size, read_buffer_.size());
    std::memcpy(buffer, read_buffer_.data(), n);
    read_buffer_.erase(0, n);
    return n;
  }
  return RawRead(buffer, size);
}

size_t FileHandle::Write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  errno = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, p + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) errno = ENOSPC;
      break;
    }
  }
  return done;
}

void FileHandle::WriteText(const std::string& text) {
  if (Write(text.data(), text.size()) != text.size()) {
    const int code = errno ? errno : EIO;
    throw EInOutError("I/O error " + CodeText(code) + " writing " + name_, code);
  }
}

void FileHandle::WriteLine(const std::string& line) {
  WriteText(line + "\r\n");
}

bool FileHandle::ReadLine(std::string& line) {
  // A line ends at CR LF, LF or a lone CR, as text files on the original did.
  for (;;) {
    const size_t end = read_buffer_.find_first_of("\r\n");
    if (end != std::string::npos &&
        !(read_buffer_[end] == '\r' && end + 1 == read_buffer_.size() && !at_end_)) {
      line = read_buffer_.substr(0, end);
      size_t skip = end + 1;
      if (read_buffer_[end] == '\r' && skip < read_buffer_.size() && read_buffer_[skip] == '\n') {
        ++skip;
      }
      read_buffer_.erase(0, skip);
      return true;
    }
    if (at_end_) {
      if (read_buffer_.empty()) return false;
      line = std::move(read_buffer_);
      read_buffer_.clear();
      return true;
    }
    char chunk[8192];
    const size_t got = RawRead(chunk, sizeof chunk);
    if (got == 0) {
      at_end_ = true;
    } else {
      read_buffer_.append(chunk, got);
    }
  }
}

void FileHandle::Close() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  read_buffer_.clear();
  // The descriptor is released even when close reports an error; no retry.
  if (::close(fd) != 0 && errno != EINTR) {
    const int code = errno;
    throw EInOutError("I/O error " + CodeText(code) + " closing " + name_, code);
  }
}

// --- opening ------------------------------------------------------------------

FileHandle OpenForRead(const std::string& name) {
  FileHandle handle;
  if (const int code = OpenFile(name, O_RDONLY, false, handle)) RaiseOpen(code, "read", name);
  return handle;
}

FileHandle OpenForWrite(const std::string& name) {
  FileHandle handle;
  if (const int code = OpenFile(name, O_WRONLY | O_CREAT, true, handle)) {
    RaiseOpen(code, "write", name);
  }
  return handle;
}

FileHandle OpenForAppend(const std::string& name) {
  FileHandle handle;
  if (const int code = OpenAppendCode(name, handle)) RaiseOpen(code, "append", name);
  return handle;
}

FileHandle OpenBinRead(const std::string& name) {
  return OpenForRead(name);
}

FileHandle OpenBinWrite(const std::string& name) {
  return OpenForWrite(name);
}

// --- files ----------------------------------------------------------------------

bool FileFound(const std::string& name_or_mask) {
  if (IsBlank(name_or_mask)) return false;
  if (!HasWildcard(name_or_mask)) return IsOrdinaryFile(name_or_mask);
  bool found = false;
  ScanFolder(ExtractFolder(name_or_mask), FileNameOf(name_or_mask), false, 0,
             [&](const std::string&) { found = true; });
  return found;
}

int64_t FileSizeOf(const std::string& name) {
  FileHandle handle;
  if (OpenFile(name, O_RDONLY, false, handle) != 0) return -1;
  struct stat st;
  if (fstat(handle.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string FileDateStr(const std::string& name) {
  std::string path = name;
  if (HasWildcard(name)) {
    // The first entry of any kind that matches, in name order.
    const std::string folder = ExtractFolder(name);
    const std::string mask = FileNameOf(name);
    std::vector<std::string> names;
    if (DIR* dir = opendir(DirToOpen(folder).c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string n = entry->d_name;
        if (n != "." && n != ".." && MatchesMask(n, mask)) names.push_back(n);
      }
      closedir(dir);
    }
    if (names.empty()) return "";
    path = folder + *std::min_element(names.begin(), names.end(), LessIgnoringCase);
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  return DateStrOfUnixTime(static_cast<int64_t>(st.st_mtime));
}

bool EraseFiles(const std::string& name_or_mask) {
  if (!HasWildcard(name_or_mask)) {
    return unlink(name_or_mask.c_str()) == 0 || errno == ENOENT;
  }
  const std::string folder = ExtractFolder(name_or_mask);
  std::vector<std::string> names;
  ScanFolder(folder, FileNameOf(name_or_mask), false, 0,
             [&](const std::string& n) { names.push_back(n); });
  bool all_gone = true;
  for (const std::string& n : names) {
    if (unlink((folder + n).c_str()) != 0 && errno != ENOENT) all_gone = false;
  }
  return all_gone;
}

void EraseFileEx(const std::string& name) {
  if (unlink(name.c_str()) == 0 || errno == ENOENT) return;
  const int code = errno;
  throw EInOutError("EraseFileEx failed. File=" + name + " Error=" + CodeText(code), code);
}

void EraseFilesEx(const std::string& folder, const std::string& mask) {
  const std::string dir = AddSlash(folder);
  std::vector<std::string> names;
  ListFiles(dir, mask, "NAME", true, names);
  for (const std::string& n : names) {
    const std::string path = dir + n;
    ClearReadOnly(path);
    if (unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    const int code = errno;
    throw EVelmError("EraseFilesEx failed.  Path=" + dir + " File=" + n +
                     " Error=" + CodeText(code));
  }
}

bool EraseFolderFiles(const std::string& folder, const std::string& mask) {
  const std::string dir = AddSlash(folder);
  std::vector<std::string> names;
  ListFiles(dir, mask, "NAME", true, names);
  bool all_gone = true;
  for (const std::string& n : names) {
    ClearReadOnly(dir + n);
    if (!EraseFiles(dir + n)) all_gone = false;
  }
  return all_gone;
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
  if (!FileFound(source)) return;
  const std::string target_folder = ExtractFolder(target);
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
  FileHandle in = OpenBinRead(source);
  FileHandle out = OpenBinWrite(target);
  std::string block(32768, '\0');
  for (int reads = 1;; ++reads) {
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
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  const std::string new_name = StripExt(name) + "." + ext;
  // Renaming a file to its own name must not erase it first.
  if (new_name == name) return IsRegularFile(name);
  if (!EraseFiles(new_name)) return false;
  return rename(name.c_str(), new_name.c_str()) == 0;
}

void RenameFileEx(const std::string& old_name, const std::string& new_name) {
  // Never replaces an existing file: the platform rename refused that too.
  int rc = renameat2(AT_FDCWD, old_name.c_str(), AT_FDCWD, new_name.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
    // A file system without the flag: check, then rename.
    struct stat st;
    rc = (lstat(new_name.c_str(), &st) == 0) ? -1 : rename(old_name.c_str(), new_name.c_str());
  }
  if (rc != 0) throw EVelmError("Unable to rename " + old_name + " to " + new_name);
}

void RenameFiles(const std::string& folder, const std::string& old_base,
                 const std::string& new_base) {
  const std::string dir = AddSlash(folder);
  std::vector<std::string> names;
  ListFiles(dir, old_base + ".*", "NAME", false, names);
  if (names.empty()) throw EVelmError("RenameFiles: No files that have Name of " + old_base);
  for (const std::string& n : names) {
    // The listed name is renamed (names keep their case on disk); what follows
    // the base name is upper-cased.
    std::string suffix;
    if (n.size() >= old_base.size() && SameText(n.substr(0, old_base.size()), old_base)) {
      suffix = UpperCase(n.substr(old_base.size()));
    } else if (const std::string ext = GetExt(n); !ext.empty()) {
      suffix = "." + ext;
    }
    RenameFileEx(dir + n, dir + new_base + suffix);
  }
}

void ListFiles(const std::string& folder, const std::string& mask, const std::string& sort_key,
               bool include_hidden, std::vector<std::string>& list) {
  (void)sort_key;  // "NAME" (or empty) is the only key the system uses
  std::string dir = folder;
  if (dir.empty() || dir.back() != '/') dir += '/';
  list.clear();
  ScanFolder(dir, mask, include_hidden, 201, [&](const std::string& n) { list.push_back(n); });
  std::sort(list.begin(), list.end(), LessIgnoringCase);
}

void PurgeFiles(const std::string& folder, const std::string& mask, int days) {
  const std::string file_mask = IsBlank(mask) ? "*.*" : mask;
  std::string dir;
  if (!folder.empty()) {
    if (!IsDirectory(folder)) return;
    dir = AddSlash(folder);
  }
  std::vector<std::string> names;
  ScanFolder(dir, file_mask, false, 0, [&](const std::string& n) { names.push_back(n); });
  const std::string today = days != 0 ? TodayStr() : std::string();
  int visited = 0;
  for (const std::string& n : names) {
    try {
      const std::string path = dir + n;
      const bool keep = days != 0 && DateDiffDays(today, FileDateStr(path)) <= days;
      if (!keep) EraseFiles(path);
    } catch (...) {
      // One file that cannot be read or erased does not stop the purge.
    }
    // Re-entrant: the heartbeat and a stop request may run here; the purge
    // goes on over the names it listed (a missing one is skipped above).
    if (++visited % 101 == 0) PumpOnce();
  }
}

int CountFiles(const std::string& mask) {
  const std::string m = IsBlankText(mask) ? "*.*" : mask;
  if (!HasWildcard(m)) return IsOrdinaryFile(m) ? 1 : 0;
  int count = 0;
  ScanFolder(ExtractFolder(m), FileNameOf(m), false, 0, [&](const std::string&) { ++count; });
  return count;
}

bool FileInUse(const std::string& name) {
  if (IsBlankText(name)) return false;
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return false;
  // A folder, like a read-only file, could not be opened for writing.
  if (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR)) return true;
  int fd;
  do {
    fd = open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY ||
           errno == EBUSY;
  }
  FileHandle probe(fd, name);
  // Any lock another open file holds (our writers' OFD locks, other programs'
  // fcntl locks) conflicts with a whole-file write lock.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) return true;
  // flock(2) locks are separate from fcntl locks; a shared probe only meets
  // an exclusive holder and never blocks another probe.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return true;
  return false;
}

bool WaitWhileInUse(const std::string& name, int tries) {
  if (!FileFound(name)) return false;
  for (int rounds = 0;;) {
    if (!FileInUse(name)) return false;
    WaitTicks(18);
    if (++rounds >= tries) return true;
  }
}

void WaitTicks(int ticks) {
  if (ticks <= 0) return;
  // nearbyint rounds halves to even under the default rounding mode.
  const long pause = std::lrint(std::nearbyint(ticks * 1000.0 / 18.0));
  // Served in whole slices of at most 250 ms: 278 ms lasts two slices.
  const long slice = std::min<long>(pause, 250);
  const long slices = (pause + slice - 1) / slice;
  // Re-entrant: timers and posted calls run as they fall due during the wait;
  // the caller re-checks whatever it waited for (WaitWhileInUse tests the
  // file again).
  PumpFor(std::chrono::milliseconds(slices * slice));
}

std::string ReadFileText(const std::string& name) {
  FileHandle handle;
  if (OpenFile(name, O_RDONLY, false, handle) != 0) return "";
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

// --- file library ------------------------------------------------------------

bool ChangeDir(const std::string& folder) {
  if (IsBlank(folder)) return false;
  std::string dir = RemoveSlash(folder);
  if (dir.empty()) dir = "/";
  if (chdir(dir.c_str()) == 0) return true;
  if (errno != ENOENT) return false;
  if (!MakeDir(dir)) return false;
  if (chdir(dir.c_str()) != 0) {
    const int code = errno;
    throw EInOutError("I/O error " + CodeText(code) + " changing to folder " + dir, code);
  }
  return true;
}

std::string CurrentDir() {
  std::string buffer(4096, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.c_str();
}

void SaveCurrentDir() {
  SavedDirSlot() = CurrentDir();
}

void RestoreCurrentDir() {
  ChangeDir(SavedDirSlot());
}

bool IsZipFile(const std::string& name) {
  if (!FileFound(name)) return true;
  FileHandle handle = OpenBinRead(name);
  unsigned char head[4];
  size_t have = 0;
  while (have < sizeof head) {
    const size_t got = handle.Read(head + have, sizeof head - have);
    if (got == 0) break;
    have += got;
  }
  if (have < sizeof head) {
    throw EInOutError("I/O error reading " + name + ": shorter than 4 bytes", EIO);
  }
  return head[0] == 0x50 && head[1] == 0x4B && head[2] == 0x03 && head[3] == 0x04;
}

FileHandle OpenTextFile(const std::string& folder, const std::string& name, bool& created,
                        bool erase_first) {
  created = false;
  const std::string dir = AddSlash(folder);
  if (!MakeDir(dir)) throw EVelmError("OpenTextFile: Could not create directory- " + dir);
  const std::string path = dir + name;
  if (WaitWhileInUse(path, 20)) {
    throw EVelmError("OpenTextFile: File " + path + " in-use after 20 attempts");
  }
  if (erase_first) {
    if (!EraseFiles(path)) {
      PauseMs(1000);
      if (!EraseFiles(path)) throw EVelmError("OpenTextFile: Could not erase file " + path);
    }
    created = true;
  }
  for (int attempt = 1;; ++attempt) {
    FileHandle handle;
    const int code = OpenFile(path, O_WRONLY | O_APPEND, false, handle);
    if (code == 0) return handle;
    if (code == ENOENT && IsDirectory(dir)) {
      FileHandle made;
      if (const int create_code = OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, false, made)) {
        RaiseOpen(create_code, "append", path);
      }
      created = true;
      return made;
    }
    if (code == ENOENT) MakeDir(dir);
    if (attempt >= 5) break;
    WaitTicks(5);
  }
  throw EVelmError("OpenTextFile: Unable to open " + path + " after 5 attempts");
}

// --- environment --------------------------------------------------------------

std::string ProgramFile() {
  std::string buffer(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "";
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::string ProgramFolder() {
  return ExtractFolder(ProgramFile());
}

std::string TempFolder() {
  const std::string tmp = GetEnvVar("TMPDIR");
  return IsBlank(tmp) ? "/tmp/" : AddSlash(tmp);
}

std::string FindOnPath(const std::string& file_name) {
  const std::string name = TrimRight(file_name);
  if (name.empty()) return "";
  std::vector<std::string> candidates;
  if (name.find('/') != std::string::npos) {
    candidates.push_back(name[0] == '/' ? name : AddSlash(CurrentDir()) + name);
  } else {
    candidates.push_back(ProgramFolder() + name);
    candidates.push_back(AddSlash(CurrentDir()) + name);
    candidates.push_back("/etc/velmoria/" + name);
    const char* path_env = getenv("PATH");
    const std::string path = path_env ? path_env : "";
    size_t start = 0;
    for (;;) {
      const size_t colon = path.find(':', start);
      const std::string dir = path.substr(start, colon - start);
      // An empty PATH entry means the current folder.
      candidates.push_back(dir.empty() ? AddSlash(CurrentDir()) + name : AddSlash(dir) + name);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const std::string& candidate : candidates) {
    if (IsRegularFile(candidate)) {
      const std::string found = TrimRight(candidate);
      return found.size() <= 127 ? found : "";
    }
  }
  return "";
}

std::string AppDataFolder(const std::string& sub_folder, bool create) {
  std::string base = GetEnvVar("AppData");
  if (IsBlank(base)) base = GetEnvVar("XDG_CONFIG_HOME");
  if (IsBlank(base)) {
    const std::string home = GetEnvVar("HOME");
    if (!IsBlank(home)) base = AddSlash(home) + ".config";
  }
  std::string folder = IsBlank(base) ? TempFolder() : AddSlash(base);
  if (!IsBlank(sub_folder)) folder += TrimRight(sub_folder) + "/";
  if (create) ForceDir(folder);
  return folder;
}

std::string ComputerName() {
  std::string name = GetEnvVar("COMPUTERNAME");
  if (IsBlank(name)) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) name = host;
  }
  if (!IsBlank(name)) return UpperCase(name);
  std::string digits = NowTimeStr();
  digits.erase(std::remove(digits.begin(), digits.end(), ':'), digits.end());
  return "PC" + DateToYMD(TodayStr()) + digits;
}

std::string GetEnvVar(const std::string& name) {
  const char* value = getenv(name.c_str());
  if (value == nullptr) return "";
  const std::string text = value;
  return text.size() <= 255 ? text : "";
}

std::string WindowsFolder() {
  return "/";
}

int GetFontDpi() {
  // The value lived in the Windows registry, which this platform does not
  // have: the key counts as one that cannot be opened.
  return 0;
}

}  // namespace velm
