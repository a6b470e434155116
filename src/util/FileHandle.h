// The RAII file handle and the routines that open files (was uFileLib).
//
// Failures carry the system's messages; error codes in them are errno.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace velm {

// An open file descriptor with buffered text/binary helpers; closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Reads up to `size` bytes; 0 at end of file. Raises EInOutError on failure.
  size_t Read(void* buffer, size_t size);
  // Writes all bytes (retrying short writes); returns the count written, which is
  // less than `size` only when the device accepts no more (e.g. disk full).
  size_t Write(const void* data, size_t size);
  void WriteText(const std::string& text);  // raises EInOutError when not all was written
  void WriteLine(const std::string& line);  // text + CR LF
  bool ReadLine(std::string& line);         // false at end; strips CR LF
  void Close();                             // raises EInOutError when close fails

 private:
  size_t RawRead(void* buffer, size_t size);

  int fd_ = -1;
  std::string name_;
  std::string read_buffer_;  // read ahead by ReadLine
  bool at_end_ = false;
};

// "Error " + code + " opening file for read: " + name, and the like.
// Share modes do not exist here. Instead the writers (OpenForWrite,
// OpenForAppend, OpenBinWrite and OpenTextFile) hold a whole-file open-file-
// description write lock (F_OFD_SETLK) while the handle is open; a writer
// that meets another's lock for more than ~100 ms fails with EAGAIN (11), as a
// sharing violation did. Readers take no lock. Every descriptor is close-on-exec.
FileHandle OpenForRead(const std::string& name);
FileHandle OpenForWrite(const std::string& name);
FileHandle OpenForAppend(const std::string& name);
FileHandle OpenBinRead(const std::string& name);
FileHandle OpenBinWrite(const std::string& name);
// The open behind those routines, for callers that handle a failure
// themselves: 0 or the errno. Writers take the write lock, then truncate when
// `truncate` is set.
int OpenFileCode(const std::string& name, int flags, bool truncate, FileHandle& out);

}  // namespace velm
