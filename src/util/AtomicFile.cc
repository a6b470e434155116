/*
 * Writes a file by creating a uniquely named hidden temporary beside the target, filling it
 * through Write, then renaming it onto the target in Commit. If Commit never succeeds, Discard or
 * the destructor removes the temporary. Temporary names join the target's name, a per-process
 * random token and a caller's suffix. ProcessTempSuffix adds the writer's pid to that suffix, so
 * the two Erase functions can read the pid back through TempOwner and remove only temporaries
 * whose process is gone. Errors surface as EInOutError carrying the errno.
 */
#include "util/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "util/Paths.h"
#include "util/VelmError.h"

namespace velm {
namespace {

// Each attempt draws a fresh token; after this many name collisions the constructor gives up with
// EEXIST.
constexpr int kNameAttempts = 100;

// The process's pid, asked once; a forked child asks again.
pid_t OwnPid() {
  // Zero means the pid has not been asked yet. The child handler registered below resets it, so a
  // forked child never reports its parent's pid.
  static std::atomic<pid_t> pid{0};
  // A function-local static initializer runs once per process, so the fork handler is registered
  // only once.
  static const bool forks_reset = [] {
    pthread_atfork(nullptr, nullptr, [] { pid.store(0); });
    return true;
  }();
  (void)forks_reset;
  pid_t now = pid.load();
  if (now == 0) pid.store(now = getpid());
  return now;
}

// Fresh names without a system call each: a random seed drawn once per
// process, then splitmix64 over a counter. Only the name's freshness depends
// on it; O_EXCL keeps it safe anyway.
std::string RandomToken() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> counter{0};
  static std::atomic<pid_t> seeded_for{0};
  static std::atomic<uint64_t> seed{0};
  // Reseeds whenever the pid changes, so a forked child that inherited the parent's seed and
  // counter does not repeat the parent's tokens.
  if (seeded_for.load() != OwnPid()) {
    uint64_t fresh = 0;
    // When getrandom yields fewer bytes, the seed is mixed from the pid and a stack address
    // instead.
    if (getrandom(&fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh))
      fresh = static_cast<uint64_t>(OwnPid()) * 0x9E3779B97F4A7C15ull ^
              static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&fresh));
    seed.store(fresh);
    seeded_for.store(OwnPid());
  }
  // fetch_add gives each call, on any thread, a distinct counter value.
  uint64_t z = seed.load() + (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  std::string token;
  // Each of the eight characters comes from one byte of z; sizeof minus one leaves out the array's
  // terminating NUL.
  for (int i = 0; i < 8; ++i, z >>= 8) token += kChars[(z & 0xFF) % (sizeof kChars - 1)];
  return token;
}

// Builds a message such as "Error 17 creating a temporary file for: /d/a.txt (File exists)" and
// keeps the code on the exception.
[[noreturn]] void RaiseCode(int code, const std::string& what, const std::string& name) {
  throw EInOutError(
      "Error " + std::to_string(code) + " " + what + ": " + name + " (" + std::strerror(code) + ")",
      code);
}

// The pid of a name "." + name + "." + token + "." + pid + tag [+ "-" ...]
// under `stem` ("." + name + "."); 0 when the name has another form.
pid_t TempOwner(const std::string& name, const std::string& stem, const std::string& tag) {
  // With tag ".part", the name ".a.txt.K7pQ2xZb.4321.part-2" under stem ".a.txt." yields 4321.
  if (name.compare(0, stem.size(), stem) != 0) return 0;
  // The tag must end the name or be followed by "-"; earlier occurrences are skipped by searching
  // on.
  size_t end = name.find(tag, stem.size());
  while (end != std::string::npos &&
         !(end + tag.size() == name.size() || name[end + tag.size()] == '-'))
    end = name.find(tag, end + 1);
  if (end == std::string::npos) return 0;
  // The pid is the text between the last dot before the tag and the tag. A dot inside the stem
  // means there is no token segment, so the name is rejected.
  const size_t dot = name.rfind('.', end - 1);
  if (dot == std::string::npos || dot < stem.size()) return 0;
  const std::string digits = name.substr(dot + 1, end - dot - 1);
  // A limit of nine digits keeps stol's result within a 32-bit pid_t.
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return static_cast<pid_t>(std::stol(digits));
}

}  // namespace

std::string ProcessTempSuffix(const std::string& tag) {
  return "." + std::to_string(OwnPid()) + tag;
}

void EraseDeadProcessTemps(const std::string& target, const std::string& tag) {
  const std::string folder = ExtractFolder(target);
  // Truncated like the constructor's stem, so the names found are the ones AtomicFile creates.
  const std::string stem = "." + FileNameOf(target).substr(0, 200) + ".";
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  std::vector<std::string> leftovers;
  while (const dirent* entry = readdir(dir)) {
    const pid_t pid = TempOwner(entry->d_name, stem, tag);
    // Signal 0 only probes. ESRCH means no such process; EPERM, a live process of another user,
    // keeps the file.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) leftovers.push_back(entry->d_name);
  }
  closedir(dir);
  // Names are removed only after closedir, so the folder is not changed while readdir walks it.
  for (const std::string& name : leftovers) unlink((folder + name).c_str());
}

std::set<std::string> EraseDeadProcessTempsIn(const std::string& folder, const std::string& tag) {
  std::set<std::string> legacy;
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return legacy;
  std::vector<std::string> leftovers;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() < 2 || name[0] != '.') continue;
    // "." + name + "." + token + "." + pid + tag: the stem is what comes
    // before the token.
    const size_t end = name.rfind(tag);
    const size_t pid_dot =
        end == std::string::npos || end == 0 ? std::string::npos : name.rfind('.', end - 1);
    const size_t token_dot = pid_dot == std::string::npos || pid_dot == 0
                                 ? std::string::npos
                                 : name.rfind('.', pid_dot - 1);
    if (token_dot != std::string::npos && token_dot > 1) {
      const pid_t pid = TempOwner(name, name.substr(0, token_dot + 1), tag);
      if (pid > 0) {
        if (kill(pid, 0) != 0 && errno == ESRCH) leftovers.push_back(name);
        // A live process's temporary is neither removed nor reported as legacy.
        continue;
      }
    }
    // In ".a.txt.part" the token dot falls on 0, so it lands here as legacy. A companion that ends
    // in "-..." does not.
    if (end != std::string::npos && end + tag.size() == name.size() && end > 1) legacy.insert(name);
  }
  closedir(dir);
  for (const std::string& name : leftovers) unlink((folder + name).c_str());
  return legacy;
}

void FlushFolderEntries(const std::string& folder) {
  SyncFolderEntries(folder);
}

int SyncFolderEntries(const std::string& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int code = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  close(fd);
  return code;
}

AtomicFile::AtomicFile(const std::string& target, const std::string& suffix, mode_t mode)
    : target_(target) {
  // The temporary stays in the target's folder because rename cannot move a file across file
  // systems.
  const std::string stem = ExtractFolder(target) + "." + FileNameOf(target).substr(0, 200) + ".";
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = stem + RandomToken() + suffix;
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_ = fd;
      temp_path_ = name;
      return;
    }
    // Only a name collision is retried; any other error is raised at once.
    if (errno != EEXIST) RaiseCode(errno, "creating a temporary file for", target);
  }
  RaiseCode(EEXIST, "creating a temporary file for", target);
}

AtomicFile::~AtomicFile() {
  Discard();
}

void AtomicFile::Write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseCode(errno, "writing", temp_path_);
    }
    // A zero-byte write is treated as a full device, so the loop cannot spin.
    if (n == 0) RaiseCode(ENOSPC, "writing", temp_path_);
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void AtomicFile::Commit(Policy policy, Durability durability) {
  // RaiseCode never returns, so each fail call ends Commit after the temporary is removed.
  auto fail = [this](int code) {
    Discard();
    RaiseCode(code, "writing", target_);
  };
  if (fd_ < 0) fail(EBADF);
  const bool synced = durability != Durability::kUnsynced;
  // The data reaches disk before the rename, so the name never points at content still held in
  // cache.
  if (synced && fdatasync(fd_) != 0) fail(errno);
  // fd_ is cleared before close, so Discard inside fail does not close the descriptor again.
  const int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) fail(errno);
  if (policy == Policy::kReplace) {
    if (rename(temp_path_.c_str(), target_.c_str()) != 0) fail(errno);
  } else {
    // RENAME_NOREPLACE checks and renames in one step, so a target that appears meanwhile still
    // fails with EEXIST.
    int rc = renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a hard link never replaces a name.
      rc = link(temp_path_.c_str(), target_.c_str());
      if (rc == 0) unlink(temp_path_.c_str());
    }
    if (rc != 0) fail(errno);
  }
  // From here Discard leaves the temporary's name alone, since the file now lives under the
  // target's name.
  committed_ = true;
  if (durability == Durability::kWithFolder) FlushFolderEntries(ExtractFolder(target_));
}

bool AtomicFile::Discard() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  if (committed_ || temp_path_.empty()) return true;
  // On a failed unlink the path is kept so a later Discard can retry; ENOENT counts as already
  // gone.
  if (unlink(temp_path_.c_str()) != 0 && errno != ENOENT) return false;
  temp_path_.clear();
  return true;
}

}  // namespace velm
