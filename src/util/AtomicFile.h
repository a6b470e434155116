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

#include <string>

namespace velm {

class AtomicFile {
 public:
  enum class Policy {
    kReplace,       // an existing target is replaced
    kMustNotExist,  // an existing target stays and Commit fails with EEXIST
  };
  enum class Durability {
    kSynced,    // on disk before Commit returns: survives a power cut
    kUnsynced,  // whole or absent after a crash, possibly the old content (a status)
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

  // Data to disk, close, rename by `policy`, folder entry to disk (the two
  // flushes only when kSynced). On failure raises EInOutError naming the
  // target, and the temporary file is gone.
  void Commit(Policy policy = Policy::kReplace, Durability durability = Durability::kSynced);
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

// Flushes a folder's entries (new, renamed or removed names) to disk.
// Best effort: a file system that cannot sync a folder is not an error.
void FlushFolderEntries(const std::string& folder);

}  // namespace velm
