// A copy that appears whole or not at all: the source's bytes under a fresh
// hidden name beside the target (AtomicFile, "." + name + "." + token + "." +
// pid + ".copy"), its data on disk, then renamed into place. The copy is made
// as any new file in its folder (the umask, or the folder's default ACL), as
// the platform copy took the target folder's security; from the source it
// keeps its last-write time, the read-only attribute (owner write bit) and
// the execute bits.
#pragma once

#include <string>

namespace velm {

struct CopyOptions {
  // The target folder's entry on disk before the copy returns. Off, the
  // caller flushes the folder once for several copies (FlushFolderEntries)
  // before anything relies on them.
  bool flush_folder = true;
};

// 0 or the errno: EINVAL for a source that is not a regular file, EISDIR for a
// target that is a folder, EACCES for a target without owner write permission
// (it stays as it was, whatever the source's size). A failed copy leaves an
// existing target as it was and no temporary behind.
int CopyWhole(const std::string& source, const std::string& target,
              const CopyOptions& options = {});

// The failure of a copy as the file library words it.
std::string CopyFailure(const std::string& source, const std::string& target, int code);

// The tag of the copies' temporaries (ProcessTempSuffix, EraseDeadProcessTemps).
constexpr const char* kCopyTempTag = ".copy";

}  // namespace velm
