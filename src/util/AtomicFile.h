// A file that appears whole or not at all. The content is written under a
// fresh hidden name in the target's folder, made on disk, then renamed onto
// the target's name; a reader or a crash meets the old file or the new one,
// never half of one.
//
// The temporary name is "." + file name + "." + random token + suffix. It is
// always created new (O_EXCL|O_NOFOLLOW): whatever already lies at a name the
// writer picks, a file or a symbolic link, is never followed, truncated or
// reused. A symbolic link at the target's name is replaced, not followed.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace velm {

class AtomicFile {
 public:
  enum class Policy {
    kReplace,       // an existing target is replaced
    kMustNotExist,  // an existing target stays and Commit fails with EEXIST
  };
  // What Commit makes durable before it returns.
  enum class Durability {
    kWithFolder,  // the data and the folder's entry: survives a power cut
    kDataOnly,    // the data; the caller flushes the folder (FlushFolderEntries)
    kUnsynced,    // whole or absent after a crash, possibly the old content (a status)
  };

  // Creates the temporary file with `mode`. Raises EInOutError (errno as code)
  // when the folder takes no new file.
  explicit AtomicFile(const std::string& target, const std::string& suffix = "",
                      mode_t mode = 0600);
  // Discards the temporary file unless committed.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  int fd() const { return fd_; }
  const std::string& temp_path() const { return temp_path_; }
  const std::string& target() const { return target_; }

  // All bytes or EInOutError (ENOSPC when the device takes no more).
  void Write(const void* data, size_t size);
  void Write(const std::string& text) { Write(text.data(), text.size()); }

  // Data to disk, close, rename by `policy`, folder entry to disk (as
  // `durability` says). On failure raises EInOutError naming the target, and the
  // temporary file is gone.
  void Commit(Policy policy = Policy::kReplace, Durability durability = Durability::kWithFolder);
  // Removes the temporary file now; true when nothing is left of it.
  bool Discard();

 private:
  std::string target_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Suffix "." + this process's id + tag: lets a later writer tell what a killed
// writer left from the temporary of one still running.
std::string ProcessTempSuffix(const std::string& tag);
// Removes the temporaries "." + name + "." + token + "." + pid + tag of
// `target` (and their companions: the same name continued by "-" and more)
// whose process no longer runs.
void EraseDeadProcessTemps(const std::string& target, const std::string& tag);
// The same for every name in `folder` at once. Returns the names "." + name +
// tag (no token and no pid: the one fixed name earlier versions used), which
// only the next copy to `name` may remove.
std::set<std::string> EraseDeadProcessTempsIn(const std::string& folder, const std::string& tag);

// Flushes a folder's entries (new, renamed or removed names) to disk.
// Best effort: a file system that cannot sync a folder is not an error.
void FlushFolderEntries(const std::string& folder);
// The same, saying how it went: 0, or the errno of a folder that cannot be
// opened or a flush that failed (EINVAL, a file system that cannot flush a
// folder, is no failure).
int SyncFolderEntries(const std::string& folder);

}  // namespace velm
