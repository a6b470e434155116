// File and folder helpers with the system's exact failure messages; the file
// opening routines; environment folders. Error codes in messages are errno.
//
// Not on a live path: the system's library defines these, tests pin them, but
// neither the service nor jobctl calls them: FileSizeOf, IsZipFile,
// SaveCurrentDir, RestoreCurrentDir, WindowsFolder, GetFontDpi.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velm {

// --- RAII file handles -------------------------------------------------------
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

// --- files -------------------------------------------------------------------
// "Ordinary" files: regular, not hidden (name not starting with "."). Masks
// match ignoring case; names keep their case.
bool FileFound(const std::string& name_or_mask);
int64_t FileSizeOf(const std::string& name);  // -1 when it cannot be opened
std::string FileDateStr(const std::string& name);
bool EraseFiles(const std::string& name_or_mask);
void EraseFileEx(const std::string& name);
void EraseFilesEx(const std::string& folder, const std::string& mask);
bool EraseFolderFiles(const std::string& folder, const std::string& mask);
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
// Names as on disk, sorted ignoring case (sort key "NAME" or empty).
void ListFiles(const std::string& folder, const std::string& mask, const std::string& sort_key,
               bool include_hidden, std::vector<std::string>& list);
void PurgeFiles(const std::string& folder, const std::string& mask, int days);
int CountFiles(const std::string& mask);
// In use: the file exists and could not be opened for writing alone now: a
// folder, a read-only file (no owner write permission), an open refused by the
// system, or a lock held through another open file (our writers' OFD locks,
// another program's fcntl or flock lock). A missing file is not in use.
// Note: like any open and close in this process, the probe drops POSIX record
// locks this process holds on the same file through other descriptors.
bool FileInUse(const std::string& name);
bool WaitWhileInUse(const std::string& name, int tries);
void WaitTicks(int ticks);  // ticks of 1/18 s in whole slices of at most 250 ms, pumping the loop
std::string ReadFileText(const std::string& name);
std::string XorFileText(const std::string& name, const std::string& key);

// --- file library ------------------------------------------------------------
bool ChangeDir(const std::string& folder);
std::string CurrentDir();  // without a trailing "/" (except the root "/")
void SaveCurrentDir();
void RestoreCurrentDir();
bool IsZipFile(const std::string& name);
// Opens a shared text log file for appending (see the retry rules).
FileHandle OpenTextFile(const std::string& folder, const std::string& name, bool& created,
                        bool erase_first);

// --- environment --------------------------------------------------------------
// Program folder, current folder, /etc/velmoria/, then each folder of PATH.
std::string FindOnPath(const std::string& file_name);
std::string ProgramFile();    // full path of the running program
std::string ProgramFolder();  // its folder, with "/"
std::string TempFolder();     // $TMPDIR or "/tmp/", with "/"
// Created with ForceDir unless `create` is false.
std::string AppDataFolder(const std::string& sub_folder, bool create = true);
std::string ComputerName();
std::string GetEnvVar(const std::string& name);  // at most 255 chars, else empty
std::string WindowsFolder();                     // "/" here
int GetFontDpi();

}  // namespace velm
