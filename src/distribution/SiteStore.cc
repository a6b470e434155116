#include "distribution/SiteStore.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "distribution/InstructionRecords.h"
#include "util/AtomicFile.h"
#include "util/VelmError.h"
#include "util/uFileLib.h"
#include "util/zFunc.h"

namespace velm {

SiteStore::SiteStore(std::string site_folder, std::string web_sent_folder)
    : site_folder_(std::move(site_folder)), web_sent_folder_(std::move(web_sent_folder)) {}

std::vector<std::string> SiteStore::Waiting() {
  EraseStrayInstructionState(site_folder_);
  std::vector<std::string> names;
  ListFiles(site_folder_, "*.ini", "NAME", false, names);
  return names;
}

std::vector<std::string> SiteStore::Sent() {
  EraseStrayInstructionState(sent_folder());
  std::vector<std::string> names;
  ListFiles(sent_folder(), "*.ini", "NAME", false, names);
  return names;
}

bool SiteStore::WebSent(const std::string& name) {
  return FileFound(web_sent_folder_ + "/" + name);
}

namespace {

TRemDist LoadInstruction(const std::string& folder, const std::string& name) {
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

std::string SiteStore::FindData(const std::string& file) {
  if (file.empty()) return "";
  if (FileFound(site_folder_ + file)) return file;
  // Names come from a server whose file system ignores case.
  std::vector<std::string> matches;
  ListFiles(site_folder_, file, "NAME", false, matches);
  return matches.size() == 1 ? matches[0] : "";
}

InstructionRecord SiteStore::LoadRecord(const std::string& name) {
  return LoadInstructionRecord(site_folder_, name);
}

void SiteStore::SaveRecord(const std::string& name, const InstructionRecord& record) {
  SaveInstructionRecord(site_folder_, name, record);
}

void SiteStore::WriteInterfaceFile(const std::string& data_file, const std::string& folder,
                                   const std::string& target_name) {
  ForceDir(folder);
  CopyFileEx(site_folder_ + data_file, folder + target_name);
}

// The sent folder's entry is the record that the output was made: the outcome
// of a failure goes first, then the instruction by a rename, which needs no
// space on a full disk; both are on disk before the acknowledgement leaves.
void SiteStore::MoveToSent(const std::string& name, const std::string& outcome) {
  const std::string sent = sent_folder();
  ForceDir(sent);
  if (!outcome.empty()) SaveOutcome(sent, name, outcome);
  if (::rename((site_folder_ + name).c_str(), (sent + name).c_str()) != 0) {
    const int code = errno;
    throw EInOutError("Unable to rename " + site_folder_ + name + " to " + sent + name +
                          " Error=" + IntToStr(code),
                      code);
  }
  FlushFolderEntries(sent);
  EraseInstructionState(site_folder_, name);
}

std::string SiteStore::Outcome(const std::string& name) {
  return LoadOutcome(sent_folder(), name);
}

void SiteStore::EraseWaiting(const std::string& name) {
  EraseFileEx(site_folder_ + name);
  EraseInstructionState(site_folder_, name);
}

void SiteStore::EraseData(const std::string& file) {
  EraseFileEx(site_folder_ + file);
}

void SiteStore::EraseSent(const std::string& name) {
  EraseFileEx(sent_folder() + name);
  EraseInstructionState(sent_folder(), name);
}

std::vector<std::pair<std::string, int64_t>> SiteStore::LooseFiles() {
  std::vector<std::string> names;
  ListFiles(site_folder_, "*", "NAME", false, names);
  std::vector<std::pair<std::string, int64_t>> files;
  for (const std::string& name : names) {
    if (name.size() >= 4 && SameText(name.substr(name.size() - 4), ".ini")) continue;
    struct stat st;
    if (::lstat((site_folder_ + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.emplace_back(name, static_cast<int64_t>(st.st_mtime));
  }
  return files;
}

std::map<std::string, int> SiteStore::LoadOrphans() {
  return LoadOrphanDrops(site_folder_);
}

void SiteStore::SaveOrphans(const std::map<std::string, int>& drops) {
  SaveOrphanDrops(site_folder_, drops);
}

}  // namespace velm
