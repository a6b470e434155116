#include "db/AdsTableLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "db/AdsError.h"

namespace velm {

struct AdsTableLock::File {
  std::string path;
  int fd = -1;
  pid_t pid = 0;
  int shared = 0;
  int exclusive = 0;
  int holds = 0;
  short byte0 = F_UNLCK;  // our lock on byte 0
  std::map<int64_t, const AdsTableLock*> records;

  int Users() const { return shared + exclusive + holds; }
};

namespace {

// How long an open waits for a lock file that its last user is removing.
constexpr int kOpenTries = 25;
constexpr auto kOpenPause = std::chrono::milliseconds(8);

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Lock files by process and path. A child made by fork finds its parent's
// entries under the parent's id and opens descriptions of its own.
using RegistryKey = std::pair<pid_t, std::string>;

std::map<RegistryKey, std::unique_ptr<AdsTableLock::File>>& Registry() {
  static auto* registry = new std::map<RegistryKey, std::unique_ptr<AdsTableLock::File>>();
  return *registry;
}

// 0, or the errno of a lock that could not be had (EAGAIN: held elsewhere).
int SetLock(int fd, short type, int64_t start, int64_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = static_cast<off_t>(length);
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  return errno == EACCES ? EAGAIN : errno;
}

bool SameFile(int fd, const std::string& path) {
  struct stat open_st, path_st;
  return fstat(fd, &open_st) == 0 && stat(path.c_str(), &path_st) == 0 &&
         open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

[[noreturn]] void FailInUse(const std::string& table_path) {
  AdsFail(ads_code::kTableInUse, "The table is open elsewhere: " + table_path);
}

// Opens the lock file and takes byte 0 as asked.
int OpenLockFile(const std::string& lock_path, const std::string& table_path, short type) {
  for (int attempt = 0;; ++attempt) {
    const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      const int err = errno;
      AdsFail(AdsCodeForErrno(err),
              "Cannot open the lock file " + lock_path + ": " + std::strerror(err));
    }
    const int err = SetLock(fd, type, 0, 1);
    if (err == 0 && SameFile(fd, lock_path)) return fd;
    close(fd);
    if (err != 0 && err != EAGAIN)
      AdsFail(ads_code::kEngineFailure,
              "Cannot lock the lock file " + lock_path + ": " + std::strerror(err));
    // Held elsewhere, or removed by its last user while we locked it.
    if (attempt + 1 >= kOpenTries) FailInUse(table_path);
    std::this_thread::sleep_for(kOpenPause);
  }
}

void CloseLockFile(AdsTableLock::File& file) {
  // Only a user that can lock the whole file is the last one anywhere.
  if (getpid() == file.pid && SetLock(file.fd, F_WRLCK, 0, 0) == 0 && SameFile(file.fd, file.path))
    unlink(file.path.c_str());
  close(file.fd);
  file.fd = -1;
}

}  // namespace

std::string AdsTableLock::LockPathFor(const std::string& table_path) {
  const size_t slash = table_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : table_path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? table_path : table_path.substr(slash + 1);
  return folder + "." + name + ".lock";
}

AdsTableLock::AdsTableLock(const std::string& table_path, Use use) : use_(use) {
  const std::string lock_path = LockPathFor(table_path);
  std::lock_guard<std::mutex> guard(RegistryMutex());
  auto& registry = Registry();
  const RegistryKey key(getpid(), lock_path);
  auto it = registry.find(key);
  if (it == registry.end()) {
    auto file = std::make_unique<File>();
    file->path = lock_path;
    file->pid = getpid();
    file->byte0 = use == Use::kShared ? F_RDLCK : F_WRLCK;
    file->fd = OpenLockFile(lock_path, table_path, file->byte0);
    it = registry.emplace(key, std::move(file)).first;
  } else {
    File& file = *it->second;
    // Under a hold every open of this process goes through; otherwise an
    // exclusive use needs the table to itself and a shared one needs no
    // exclusive user.
    if (file.holds == 0) {
      if (use != Use::kShared || file.exclusive > 0) FailInUse(table_path);
    }
  }
  file_ = it->second.get();
  switch (use) {
    case Use::kShared:
      ++file_->shared;
      break;
    case Use::kExclusive:
      ++file_->exclusive;
      break;
    case Use::kHold:
      ++file_->holds;
      break;
  }
}

AdsTableLock::~AdsTableLock() {
  std::lock_guard<std::mutex> guard(RegistryMutex());
  UnlockRecordsLocked();
  switch (use_) {
    case Use::kShared:
      --file_->shared;
      break;
    case Use::kExclusive:
      --file_->exclusive;
      break;
    case Use::kHold:
      --file_->holds;
      break;
  }
  if (file_->Users() == 0) {
    const RegistryKey key(file_->pid, file_->path);
    CloseLockFile(*file_);
    Registry().erase(key);
  } else if (file_->exclusive == 0 && file_->holds == 0 && file_->byte0 == F_WRLCK) {
    // Converting our own lock never waits on anyone.
    if (SetLock(file_->fd, F_RDLCK, 0, 1) == 0) file_->byte0 = F_RDLCK;
  }
}

bool AdsTableLock::TryLockRecord(int64_t rowid) {
  if (rowid < 1)
    AdsFail(ads_code::kEngineFailure, "Record " + std::to_string(rowid) + " cannot be locked");
  std::lock_guard<std::mutex> guard(RegistryMutex());
  auto it = file_->records.find(rowid);
  if (it != file_->records.end()) return it->second == this;
  const int err = SetLock(file_->fd, F_WRLCK, rowid, 1);
  if (err == EAGAIN) return false;
  if (err != 0)
    AdsFail(ads_code::kEngineFailure,
            "Cannot lock record " + std::to_string(rowid) + ": " + std::strerror(err));
  file_->records[rowid] = this;
  records_.insert(rowid);
  return true;
}

void AdsTableLock::UnlockRecords() {
  std::lock_guard<std::mutex> guard(RegistryMutex());
  UnlockRecordsLocked();
}

void AdsTableLock::UnlockRecordsLocked() {
  for (int64_t rowid : records_) {
    SetLock(file_->fd, F_UNLCK, rowid, 1);
    file_->records.erase(rowid);
  }
  records_.clear();
}

}  // namespace velm
