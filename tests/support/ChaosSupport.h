// Pieces shared by the fault and crash tests of the whole service: a workload
// of distribution instructions with known bytes and known destinations, a
// reader that follows the simulator's journal as it grows, and the checks
// every fault test ends with (what is left on disk, whether the tables open).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/CentralSim.h"
#include "support/E2EInstallation.h"

namespace velm::test {

// One instruction of a workload and everything needed to tell whether it was
// carried out: its data bytes and, for interface files, the paths below the
// installation root where they must land.
struct ChaosInstruction {
  int index = 0;
  std::string site;
  std::string ini;              // instruction file name
  std::string data, data2;      // data file names (data2 may be empty)
  std::string bytes, bytes2;    // their content
  bool print = false;           // "P" to the workload's printer, else "O"
  int copies = 1;               // print copies (at least 1)
  bool encrypted = false;       // served enciphered (instruction and data)
  std::string target, target2;  // interface outputs, relative to the root
};

struct WorkloadOptions {
  int instructions = 10;
  int per_site = 3;     // instructions per site: sites = ceil(n / per_site)
  std::string printer;  // queue for print instructions; empty: interface only
  size_t max_bytes = 64 * 1024;
  unsigned seed = 1;
};

std::vector<ChaosInstruction> MakeWorkload(const WorkloadOptions& options);
// "C01,C02,..." for the sites the workload uses, in order.
std::string SiteListOf(const std::vector<ChaosInstruction>& workload);
// The instruction file's text as the server would send it.
std::string ChaosInstructionText(const ChaosInstruction& c, const std::string& printer);
// Puts one instruction into the simulator's pending folder of its site, its
// data files first (without them when `with_data` is false: data that never
// comes).
void PlaceInstruction(const CentralSim& sim, const ChaosInstruction& c, const std::string& printer,
                      bool with_data = true);
// Puts every instruction and its data files into the simulator's pending folders.
void PlaceWorkload(const CentralSim& sim, const std::vector<ChaosInstruction>& workload,
                   const std::string& printer);

// Instruction files the simulator still offers for `site` (not yet acknowledged).
std::vector<std::string> PendingInstructions(const CentralSim& sim, const std::string& site);

// Follows the journal file: each call returns the complete lines written since
// the previous call.
class JournalTail {
 public:
  explicit JournalTail(std::string path) : path_(std::move(path)) {}
  std::vector<JournalEntry> NewEntries();

 private:
  std::string path_;
  size_t offset_ = 0;
};

// Hidden names ("." first) in `folder` and every folder below it, as paths.
std::vector<std::string> HiddenFilesBelow(const std::string& folder);
// Files of `folder` (not below it) whose names end in `suffix`, ignoring case.
std::vector<std::string> FilesEndingIn(const std::string& folder, const std::string& suffix);

// "ok" when SQLite finds the table file sound, otherwise what it reports.
std::string TableIntegrity(const std::string& table_file);
// Opens the job-control table of `shared_folder` through the table layer and
// finds the VMREMDIST row; empty when that works, otherwise the error.
std::string OpenJobRowThroughTableLayer(const std::string& shared_folder);

// A small tmpfs mounted on `folder` (created when missing) while it lives:
// a file system that fills up or turns read-only under the service. Needs
// root; `error()` says why when the mount was refused.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& folder, const std::string& size);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Remounts read-only or writable again, or with another size; throws on failure.
  void SetReadOnly(bool read_only);
  void Resize(const std::string& size);

 private:
  void Remount(unsigned long flags, const std::string& data);

  std::string folder_, size_, error_;
  bool mounted_ = false;
  bool read_only_ = false;
};

// An integer from the environment, or `fallback` when unset or not a number.
long EnvNumber(const char* name, long fallback);

}  // namespace velm::test
