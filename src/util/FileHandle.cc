/*
 * Wraps a POSIX descriptor in a move-only handle that closes it on destruction, and opens files
 * into it. OpenFileCode opens with close-on-exec, and for any write access it takes a whole-file
 * OFD write lock before truncating; the Open* routines turn its nonzero errno into EInOutError.
 * ReadLine reads ahead into read_buffer_, and Read drains that buffer first, so mixing line and
 * byte reads loses no data. Writes loop until every byte is accepted, and only Write reports a
 * short count instead of throwing.
 */
#include "util/FileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "util/VelmError.h"

namespace velm {

namespace {

std::string CodeText(int code) {
  return std::to_string(code);
}

void PauseMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Files this system holds open for writing carry a whole-file open-file-
// description write lock, so FileInUse in any process sees them as in use (the
// counterpart of the original's share-deny-write opens). A brief conflict
// (another writer appending one line) is waited out for up to ~100 ms; a longer
// one fails the open with EAGAIN, as a sharing violation did. File systems
// without lock support are written without the lock.
int TakeWriteLock(int fd) {
  // l_start 0 with l_len 0 locks from the start to beyond any end, so lines appended later stay
  // covered.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  // With 2 ms between tries, attempts 0 to 49 each pause after failing and attempt 50 gives up,
  // about 100 ms in all.
  for (int attempt = 0;; ++attempt) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    const int code = errno;
    if (code == EINTR) continue;
    // Any other failure, such as a file system without lock support, leaves the file open without
    // the lock instead of failing.
    if (code != EAGAIN && code != EACCES) return 0;
    if (attempt >= 50) return EAGAIN;
    PauseMs(2);
  }
}

[[noreturn]] void RaiseOpen(int code, const char* purpose, const std::string& name) {
  throw EInOutError("Error " + CodeText(code) + " opening file for " + purpose + ": " + name, code);
}

// An existing file is opened without O_CREAT, and only ENOENT leads to a second open that may
// create it.
int OpenAppendCode(const std::string& name, FileHandle& out) {
  int code = OpenFileCode(name, O_WRONLY | O_APPEND, false, out);
  if (code == ENOENT) code = OpenFileCode(name, O_WRONLY | O_APPEND | O_CREAT, false, out);
  return code;
}

}  // namespace

// The source is left at -1, so its destructor does not close the descriptor this handle now owns.
FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      read_buffer_(std::move(other.read_buffer_)),
      at_end_(other.at_end_) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The current descriptor is closed before the other one is taken, so assigning to an open
    // handle does not leak it.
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

// EINTR is retried, and 0 means end of file; any other failure throws with errno.
size_t FileHandle::RawRead(void* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    const int code = errno;
    throw EInOutError("I/O error " + CodeText(code) + " reading " + name_, code);
  }
}

// Bytes that ReadLine read ahead come first, and the call may return fewer than `size` before end
// of file: with 10 bytes buffered and size 100, it returns 10 without reading the descriptor.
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
  // Cleared so that a stale errno from an earlier call is not reported for this write.
  errno = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, p + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // write returning 0 sets no errno, so ENOSPC is set for WriteText to report.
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
  // Lines are written with CR LF on every platform.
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
    // A last line without a terminator is still returned, and the next call returns false.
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
  // fd_ is reset before close can throw, so the destructor never closes the descriptor a second
  // time.
  const int fd = std::exchange(fd_, -1);
  read_buffer_.clear();
  // The descriptor is released even when close reports an error; no retry.
  if (::close(fd) != 0 && errno != EINTR) {
    const int code = errno;
    throw EInOutError("I/O error " + CodeText(code) + " closing " + name_, code);
  }
}

int OpenFileCode(const std::string& name, int flags, bool truncate, FileHandle& out) {
  int fd;
  do {
    // Mode 0666 applies only with O_CREAT and is reduced by the umask.
    fd = open(name.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // The handle owns fd at once, so every early return below closes it, and `out` changes only on
  // success.
  FileHandle handle(fd, name);
  if ((flags & O_ACCMODE) != O_RDONLY) {
    // The lock comes before the truncation, so a file another writer holds is refused with EAGAIN
    // instead of being emptied under it.
    if (const int code = TakeWriteLock(fd)) return code;
    if (truncate && ftruncate(fd, 0) != 0) return errno;
  }
  out = std::move(handle);
  return 0;
}

FileHandle OpenForRead(const std::string& name) {
  FileHandle handle;
  if (const int code = OpenFileCode(name, O_RDONLY, false, handle)) RaiseOpen(code, "read", name);
  return handle;
}

FileHandle OpenForWrite(const std::string& name) {
  FileHandle handle;
  if (const int code = OpenFileCode(name, O_WRONLY | O_CREAT, true, handle)) {
    RaiseOpen(code, "write", name);
  }
  return handle;
}

FileHandle OpenForAppend(const std::string& name) {
  FileHandle handle;
  if (const int code = OpenAppendCode(name, handle)) RaiseOpen(code, "append", name);
  return handle;
}

// Binary and text opens are the same, since descriptors have no text mode.
FileHandle OpenBinRead(const std::string& name) {
  return OpenForRead(name);
}

FileHandle OpenBinWrite(const std::string& name) {
  return OpenForWrite(name);
}

}  // namespace velm
