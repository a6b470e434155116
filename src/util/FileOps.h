// Operations on single files and folders (was uFileLib).
//
// Make, erase, copy, rename, in use, read, and the shared text log's open,
// with the system's exact failure messages; error codes in them are errno.
//
// Not on a live path: the system's library defines these, tests pin them, but
// neither the service nor jobctl calls them: FileSizeOf, IsZipFile.
#pragma once

#include <cstdint>
#include <string>

#include "util/FileHandle.h"

namespace velm {

int64_t FileSizeOf(const std::string& name);  // -1 when it cannot be opened
void EraseFileEx(const std::string& name);
bool MakeDir(const std::string& folder);
// Raises EInOutError ("Unable to create directory: " + folder) with the errno.
void ForceDir(const std::string& folder);
// The copies write a fresh hidden temporary file beside the target (AtomicFile,
// "." + name + "." + token + "." + pid + ".copy") and rename it into place.
// The copy's mode is a new file's here (the umask), keeping the source's
// read-only attribute and execute bits; its last-write time is the source's.
// A target without owner write permission is refused (EACCES), whatever the
// source's size.
// Temporaries of killed copies to the same target are removed first.
void CopyFileEx(const std::string& source, const std::string& target);
bool CopyFileOk(const std::string& source, const std::string& target);
bool CopyFileOrb(const std::string& source, const std::string& target);
bool RenameExt(const std::string& name, const std::string& extension);
// Never replaces an existing file (RENAME_NOREPLACE): "Unable to rename " + old + " to " + new.
void RenameFileEx(const std::string& old_name, const std::string& new_name);
void RenameFiles(const std::string& folder, const std::string& old_base,
                 const std::string& new_base);
// In use: the file exists and could not be opened for writing alone now: a
// folder, a read-only file (no owner write permission), an open refused by the
// system, or a lock held through another open file (our writers' OFD locks,
// another program's fcntl or flock lock). A missing file is not in use.
// Note: like any open and close in this process, the probe drops POSIX record
// locks this process holds on the same file through other descriptors.
bool FileInUse(const std::string& name);
bool WaitWhileInUse(const std::string& name, int tries);
std::string ReadFileText(const std::string& name);
std::string XorFileText(const std::string& name, const std::string& key);
bool IsZipFile(const std::string& name);
// Opens a shared text log file for appending (see the retry rules).
FileHandle OpenTextFile(const std::string& folder, const std::string& name, bool& created,
                        bool erase_first);

}  // namespace velm
