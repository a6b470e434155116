#include "platform/InstanceLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velm {

namespace {

long ReadPid(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(text, nullptr, 10);
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the flock
}

InstanceLock::Result InstanceLock::Take(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_code_ = errno;
    error_ = "cannot open the lock file " + path + ": " + std::strerror(error_code_);
    return Result::kFailed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK) {
      holder_pid_ = ReadPid(fd);
      close(fd);
      return Result::kHeldByOther;
    }
    error_code_ = code;
    error_ = "cannot lock " + path + ": " + std::strerror(code);
    close(fd);
    return Result::kFailed;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds all the same; only the pid in the message of a second
    // start would be missing.
  }
  fd_ = fd;
  return Result::kTaken;
}

}  // namespace velm
