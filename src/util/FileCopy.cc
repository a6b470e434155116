#include "util/FileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/AtomicFile.h"
#include "util/VelmError.h"

namespace velm {
namespace {

// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// `size` bytes (and whatever follows them) from `in` to `out`: inside the
// kernel where the file systems allow it, else by reads and writes. 0 or the errno.
int CopyBytes(int in, int out, off_t size) {
  off_t left = size;
  while (left > 0) {
    const ssize_t moved = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (moved > 0) {
      left -= moved;
      continue;
    }
    if (moved == 0) return 0;  // the source got shorter
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EBADF)
      return errno;
    break;  // not between these file systems: the plain way, from where it stopped
  }
  if (left == 0) return 0;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (put == 0) return ENOSPC;
      done += put;
    }
  }
}

}  // namespace

int CopyWhole(const std::string& source, const std::string& target, const CopyOptions& options) {
  int fd;
  do {
    fd = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  const Descriptor in(fd);
  struct stat src_st;
  if (fstat(in.get(), &src_st) != 0) return errno;
  if (!S_ISREG(src_st.st_mode)) return EINVAL;
  struct stat tgt_st;
  if (stat(target.c_str(), &tgt_st) == 0) {
    if (S_ISDIR(tgt_st.st_mode)) return EISDIR;
    if (!(tgt_st.st_mode & S_IWUSR)) return EACCES;  // a read-only target stays
  }
  try {
    AtomicFile out(target, ProcessTempSuffix(kCopyTempTag), 0666 | (src_st.st_mode & 0111));
    if (const int code = CopyBytes(in.get(), out.fd(), src_st.st_size)) return code;
    if (!(src_st.st_mode & S_IWUSR)) {
      struct stat made;
      if (fstat(out.fd(), &made) != 0 || fchmod(out.fd(), made.st_mode & 07555) != 0) return errno;
    }
    const struct timespec times[2] = {{0, UTIME_NOW}, src_st.st_mtim};
    if (futimens(out.fd(), times) != 0) return errno;
    // On disk before the name appears: callers erase the source right after.
    out.Commit(AtomicFile::Policy::kReplace, options.flush_folder
                                                 ? AtomicFile::Durability::kWithFolder
                                                 : AtomicFile::Durability::kDataOnly);
  } catch (const EInOutError& e) {
    return e.code();
  }
  return 0;
}

std::string CopyFailure(const std::string& source, const std::string& target, int code) {
  return "CopyFileEx failed. Source=" + source + " Target=" + target +
         " Error=" + std::to_string(code);
}

}  // namespace velm
