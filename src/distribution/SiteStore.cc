/*
 * Keeps one site's folder of waiting instructions, its "sent/" subfolder and the interface folders
 * output is copied into, and remembers per-cycle facts so repeated calls skip disk work. Waiting
 * starts a cycle: it forgets which folders were prepared, their leftover temporaries and whether
 * the sent folder exists, and it sweeps state files whose instruction is gone. WriteInterfaceFile
 * and MoveToSent leave their folder flushes pending. Sync must run before anything relies on them
 * being durable, and it flushes the interface folders first, then the sent folder.
 */
#include "distribution/SiteStore.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "distribution/InstructionRecords.h"
#include "util/AtomicFile.h"
#include "util/FileCopy.h"
#include "util/FileOps.h"
#include "util/FolderWalk.h"
#include "util/Text.h"
#include "util/VelmError.h"

namespace velm {

SiteStore::SiteStore(std::string site_folder, std::string web_sent_folder)
    : site_folder_(std::move(site_folder)), web_sent_folder_(std::move(web_sent_folder)) {}

std::vector<std::string> SiteStore::Waiting() {
  // The returned names become recorded_, so LoadRecord reads and erasing unlinks only for
  // instructions this sweep found with records.
  recorded_ = EraseStrayInstructionState(site_folder_);
  prepared_.clear();
  old_temps_.clear();
  sent_made_ = false;
  std::vector<std::string> names;
  // Only *.ini names are instructions; any other file here is data, listed by LooseFiles.
  ListFiles(site_folder_, "*.ini", "NAME", false, names);
  return names;
}

std::vector<std::string> SiteStore::Sent() {
  // The sweep's result is not kept: Outcome and EraseSent act on the sent folder without
  // consulting recorded_.
  EraseStrayInstructionState(sent_folder());
  std::vector<std::string> names;
  ListFiles(sent_folder(), "*.ini", "NAME", false, names);
  return names;
}

bool SiteStore::WebSent(const std::string& name) {
  // web_sent_folder_ has no trailing "/", unlike site_folder_, so one is added here.
  return FileFound(web_sent_folder_ + "/" + name);
}

namespace {

// Readability is checked first because LoadFromFile turns a missing file into blank fields and
// Copies 1, which would pass for a real instruction.
TRemDist LoadInstruction(const std::string& folder, const std::string& name) {
  // folder ends in "/", so the name is joined directly.
  const std::string path = folder + name;
  if (::access(path.c_str(), R_OK) != 0) {
    const int code = errno;
    throw EInOutError("Error " + IntToStr(code) + " opening file for read: " + path, code);
  }
  TRemDist instruction;
  instruction.LoadFromFile(folder, name);
  return instruction;
}

}  // namespace

TRemDist SiteStore::Load(const std::string& name) {
  return LoadInstruction(site_folder_, name);
}

TRemDist SiteStore::LoadSent(const std::string& name) {
  return LoadInstruction(sent_folder(), name);
}

// An empty name gives empty; a name present exactly as given is returned unchanged.
std::string SiteStore::FindData(const std::string& file) {
  if (file.empty()) return "";
  if (FileFound(site_folder_ + file)) return file;
  // Names come from a server whose file system ignores case.
  std::vector<std::string> matches;
  ListFiles(site_folder_, file, "NAME", false, matches);
  // Two files differing only in case make the name ambiguous, so it gives empty rather than a
  // guess.
  return matches.size() == 1 ? matches[0] : "";
}

InstructionRecord SiteStore::LoadRecord(const std::string& name) {
  // An instruction not in recorded_ has no record file, so a default record is returned without
  // touching the disk.
  if (recorded_.count(name) == 0) return {};
  return LoadInstructionRecord(site_folder_, name);
}

void SiteStore::SaveRecord(const std::string& name, const InstructionRecord& record) {
  // Recorded here so that later LoadRecord, MoveToSent and EraseWaiting calls in this cycle know a
  // record file exists.
  recorded_.insert(name);
  SaveInstructionRecord(site_folder_, name, record);
}

void SiteStore::Prepare(const std::string& folder) {
  // Each interface folder is made and swept once per cycle; prepared_ is cleared by Waiting.
  if (prepared_.count(folder) != 0) return;
  ForceDir(folder);
  // Kept per folder so WriteInterfaceFile can unlink a target's old temporary just before copying
  // to it.
  old_temps_[folder] = EraseDeadProcessTempsIn(folder, kCopyTempTag);
  prepared_.insert(folder);
}

// CopyFileEx's copy, with the folder's flush left to Sync.
void SiteStore::WriteInterfaceFile(const std::string& data_file, const std::string& folder,
                                   const std::string& target_name) {
  Prepare(folder);
  // The temporary name as old_temps_ holds it: target "a.pdf" gives "." + "a.pdf" + kCopyTempTag,
  // with the target cut to 200 characters.
  const std::string old_temp = "." + target_name.substr(0, 200) + kCopyTempTag;
  // Erased from the set first, so each leftover is unlinked at most once a cycle.
  if (old_temps_[folder].erase(old_temp) != 0) ::unlink((folder + old_temp).c_str());
  const std::string source = site_folder_ + data_file, target = folder + target_name;
  // The folder flush is deferred to Sync, which flushes each touched folder once.
  int code = CopyWhole(source, target, {.flush_folder = false});
  if (code == ENOENT && !FileFound(source)) return;  // as CopyFileEx: nothing to copy
  // ENOENT with the source present means the target folder vanished; forgetting it lets Prepare
  // recreate it before the single retry.
  if (code == ENOENT) {
    // The folder went since this cycle made it.
    prepared_.erase(folder);
    Prepare(folder);
    code = CopyWhole(source, target, {.flush_folder = false});
  }
  if (code != 0) throw EInOutError(CopyFailure(source, target, code), code);
  // Queued so Sync flushes this folder's entries.
  unsynced_.insert(folder);
}

// The sent folder's entry is the record that the output was made: the outcome
// of a failure goes first, then the instruction by a rename, which needs no
// space on a full disk; Sync makes both durable before the acknowledgement leaves.
void SiteStore::MoveToSent(const std::string& name, const std::string& outcome) {
  // Made once a cycle; sent_made_ spares a ForceDir on every move.
  const std::string sent = sent_folder();
  if (!sent_made_) {
    ForceDir(sent);
    sent_made_ = true;
  }
  if (!outcome.empty()) SaveOutcome(sent, name, outcome);
  if (::rename((site_folder_ + name).c_str(), (sent + name).c_str()) != 0) {
    const int code = errno;
    // The sent folder may have been removed, so the next move forces it again.
    if (code == ENOENT) sent_made_ = false;
    throw EInOutError("Unable to rename " + site_folder_ + name + " to " + sent + name +
                          " Error=" + IntToStr(code),
                      code);
  }
  // The instruction's site-folder state goes once it has moved; instructions without a record skip
  // the unlinks.
  if (recorded_.erase(name) != 0) EraseInstructionState(site_folder_, name);
}

// The interface folders first: an instruction in the sent folder says its
// output is made.
void SiteStore::Sync() {
  // A folder leaves unsynced_ only after its flush succeeds, so a throw leaves it and the rest for
  // the next Sync.
  for (auto it = unsynced_.begin(); it != unsynced_.end();) {
    if (const int code = SyncFolderEntries(*it))
      throw EInOutError("Error " + IntToStr(code) + " flushing folder " + *it, code);
    it = unsynced_.erase(it);
  }
  // A sent folder that is missing or not a folder took no move to flush.
  const int code = SyncFolderEntries(sent_folder());
  if (code != 0 && code != ENOENT && code != ENOTDIR)
    throw EInOutError("Error " + IntToStr(code) + " flushing folder " + sent_folder(), code);
}

// Empty both when the instruction succeeded and when no outcome was saved.
std::string SiteStore::Outcome(const std::string& name) {
  return LoadOutcome(sent_folder(), name);
}

// Its state files go with it, but only when recorded_ says they exist.
void SiteStore::EraseWaiting(const std::string& name) {
  EraseFileEx(site_folder_ + name);
  if (recorded_.erase(name) != 0) EraseInstructionState(site_folder_, name);
}

void SiteStore::EraseData(const std::string& file) {
  EraseFileEx(site_folder_ + file);
}

// recorded_ covers only the site folder, so the sent folder's state is always erased.
void SiteStore::EraseSent(const std::string& name) {
  EraseFileEx(sent_folder() + name);
  EraseInstructionState(sent_folder(), name);
}

// Non-instruction regular files with their modification time in seconds; "REPORT.INI" is skipped,
// "scan.pdf" listed.
std::vector<std::pair<std::string, int64_t>> SiteStore::LooseFiles() {
  std::vector<std::string> names;
  ListFiles(site_folder_, "*", "NAME", false, names);
  std::vector<std::pair<std::string, int64_t>> files;
  for (const std::string& name : names) {
    if (name.size() >= 4 && SameText(name.substr(name.size() - 4), ".ini")) continue;
    struct stat st;
    // lstat, so symbolic links and subfolders such as sent/ are not regular files and are skipped.
    if (::lstat((site_folder_ + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.emplace_back(name, static_cast<int64_t>(st.st_mtime));
  }
  return files;
}

// The counts are kept in the site folder, so they outlive the process.
std::map<std::string, int> SiteStore::LoadOrphans() {
  return LoadOrphanDrops(site_folder_);
}

void SiteStore::SaveOrphans(const std::map<std::string, int>& drops) {
  SaveOrphanDrops(site_folder_, drops);
}

}  // namespace velm
