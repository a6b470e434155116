/*
 * Builds deterministic chaos workloads, places them in the simulator, and provides probes used
 * around a campaign: journal tailing, file listings, table integrity, opening the job row through
 * the table layer, tmpfs mounts and environment numbers. MakeWorkload spreads instructions over
 * sites. ChaosInstructionText renders one instruction as ini text, and PlaceInstruction writes its
 * data files before the ini.
 */
#include "support/ChaosSupport.h"

#include <sys/mount.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "config/uGlobal.h"
#include "db/JobCtrl0.h"

namespace velm::test {
namespace {

// Pads with leading zeros: Padded(7, 4) is "0007". Wider values come back unchanged.
std::string Padded(int value, int width) {
  std::string text = std::to_string(value);
  return std::string(text.size() < static_cast<size_t>(width) ? width - text.size() : 0, '0') +
         text;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Bytes that name their instruction in a header, so any document or file can
// be traced back to it, followed by every byte value.
std::string InstructionBytes(const std::string& label, size_t size, unsigned seed) {
  std::string bytes = "CHAOS " + label + "\r\n";
  // When size does not exceed the header, only the header is returned.
  if (size > bytes.size()) bytes += TestBytes(size - bytes.size(), seed);
  return bytes;
}

}  // namespace

std::vector<ChaosInstruction> MakeWorkload(const WorkloadOptions& options) {
  const int per_site = std::max(1, options.per_site);
  // Rounds up. For example, 10 instructions at 3 per site give 4 sites, named C01 to C04.
  const int sites = (options.instructions + per_site - 1) / per_site;
  const int site_width = sites >= 100 ? 3 : 2;
  std::vector<ChaosInstruction> workload;
  // Small xorshift generator seeded from options.seed, so the same seed always gives the same
  // workload.
  unsigned x = options.seed * 2654435761u + 12345u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int i = 0; i < options.instructions; ++i) {
    ChaosInstruction c;
    c.index = i;
    const std::string id = "c" + Padded(i, 4);
    // Consecutive instructions go to different sites, so every site holds a mix.
    c.site = "C" + Padded(i % sites + 1, site_width);
    c.ini = id + ".ini";
    c.data = id + ".dat";
    // Every fourth instruction prints, but only when a printer is named. Every third is encrypted.
    c.print = !options.printer.empty() && i % 4 == 3;
    c.encrypted = i % 3 == 0;
    // Data sizes run from 500 to just under max(max_bytes, 600). max_bytes 2000 gives 500 to 1999.
    const size_t span = std::max<size_t>(options.max_bytes, 600) - 500;
    c.bytes = InstructionBytes(id, 500 + next() % span, options.seed * 7919u + i);
    if (c.print) {
      // i = 3 gives 1 copy and i = 7 gives 2.
      c.copies = 1 + (i / 4) % 5;  // 1 to 5: a kill may land between copies
    } else {
      c.target = "OUT/" + c.site + "/" + E2EInstallation::kDay + "/R" + id + ".txt";
      // Interface instructions with i % 5 == 1 carry a second data file and target.
      if (i % 5 == 1) {
        c.data2 = id + "b.dat";
        c.bytes2 = InstructionBytes(id + "b", 200 + next() % 4000, options.seed * 104729u + i);
        c.target2 = "OUT/" + c.site + "/" + E2EInstallation::kDay + "/R" + id + "b.pdf";
      }
    }
    workload.push_back(std::move(c));
  }
  return workload;
}

std::string SiteListOf(const std::vector<ChaosInstruction>& workload) {
  std::vector<std::string> sites;
  for (const ChaosInstruction& c : workload) {
    if (std::find(sites.begin(), sites.end(), c.site) == sites.end()) sites.push_back(c.site);
  }
  // Sorted and without duplicates, joined by commas.
  std::sort(sites.begin(), sites.end());
  std::string list;
  for (const std::string& s : sites) list += (list.empty() ? "" : ",") + s;
  return list;
}

std::string ChaosInstructionText(const ChaosInstruction& c, const std::string& printer) {
  std::vector<std::pair<std::string, std::string>> keys = {
      {"site", c.site}, {"datafilename", c.data}, {"devcode", c.print ? "PRN" : "IF"}};
  if (c.print) {
    keys.push_back({"devtype", "P"});
    keys.push_back({"copies", std::to_string(c.copies)});
    keys.push_back({"remoteprintername", printer});
  } else {
    keys.push_back({"devtype", "O"});
    keys.push_back({"remotepath", "%ROOT%\\OUT\\" + c.site + "\\%YYMMDD%"});
    // The remote file name is the part of the target after its last '/'.
    keys.push_back({"remotefilename", c.target.substr(c.target.rfind('/') + 1)});
    if (!c.data2.empty()) {
      keys.push_back({"datafilename2", c.data2});
      keys.push_back({"remotefilename2", c.target2.substr(c.target2.rfind('/') + 1)});
    }
  }
  return InstructionText(keys);
}

void PlaceInstruction(const CentralSim& sim, const ChaosInstruction& c, const std::string& printer,
                      bool with_data) {
  // Data goes in before the ini, so a listing that shows the ini also shows its data. Without
  // data, only the ini is placed.
  if (with_data) {
    sim.PutFile(c.site, c.data, c.bytes, c.encrypted);
    if (!c.data2.empty()) sim.PutFile(c.site, c.data2, c.bytes2, c.encrypted);
  }
  sim.PutFile(c.site, c.ini, ChaosInstructionText(c, printer), c.encrypted);
}

void PlaceWorkload(const CentralSim& sim, const std::vector<ChaosInstruction>& workload,
                   const std::string& printer) {
  for (const ChaosInstruction& c : workload) PlaceInstruction(sim, c, printer);
}

std::vector<std::string> PendingInstructions(const CentralSim& sim, const std::string& site) {
  return FilesEndingIn(sim.SiteFolder(site), ".ini");
}

// offset_ advances only past complete lines, so a line without its newline is read again on the
// next call. A missing file gives no entries.
std::vector<JournalEntry> JournalTail::NewEntries() {
  std::vector<JournalEntry> entries;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return entries;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no newline yet: the simulator is still writing it
    offset_ += line.size() + 1;
    if (!line.empty()) entries.push_back(ParseJournalLine(line));
  }
  return entries;
}

std::vector<std::string> HiddenFilesBelow(const std::string& folder) {
  std::vector<std::string> hidden;
  std::error_code ec;
  // An error ends the walk quietly; what was found so far is still returned, sorted.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') hidden.push_back(it->path().string());
  }
  std::sort(hidden.begin(), hidden.end());
  return hidden;
}

std::vector<std::string> FilesEndingIn(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> names;
  // The suffix is compared case-insensitively, so ".ini" also matches "R1.INI".
  const std::string tail = Lower(suffix);
  for (const std::string& name : E2EInstallation::FilesIn(folder)) {
    const std::string lower = Lower(name);
    if (lower.size() >= tail.size() &&
        lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0) {
      names.push_back(name);
    }
  }
  return names;
}

std::string TableIntegrity(const std::string& table_file) {
  if (!Exists(table_file)) return "missing: " + table_file;
  try {
    // SQLite answers a single "ok" for a sound file. Everything returned is joined with "; ", and
    // errors come back as their text.
    const std::vector<TableRow> rows = QueryTableFile(table_file, "PRAGMA integrity_check");
    std::string result;
    for (const TableRow& row : rows) {
      for (const auto& [column, value] : row) result += (result.empty() ? "" : "; ") + value;
    }
    return result;
  } catch (const std::exception& e) {
    return e.what();
  }
}

// An empty result means the VMREMDIST row was found.
std::string OpenJobRowThroughTableLayer(const std::string& shared_folder) {
  GlobalSettings& g = Globals();
  const std::string saved_source = g.Source;
  g.Source = "2";
  std::string error;
  try {
    JobCtrl_Table table;
    table.OpenJobCtrl(0, shared_folder);
    if (!table.FindKey({"VMREMDIST"})) error = "no VMREMDIST row";
    table.CloseTable();
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Restored on every path, since exceptions are caught above.
  g.Source = saved_source;
  return error;
}

ScopedTmpfs::ScopedTmpfs(const std::string& folder, const std::string& size)
    : folder_(folder), size_(size) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  // A refused mount is kept in error_ rather than thrown, so callers can check it and skip.
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size_).c_str()) !=
      0) {
    error_ = "mount -t tmpfs on " + folder_ + " refused: " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

ScopedTmpfs::~ScopedTmpfs() {
  // A lazy detach, so files still held open do not stop the unmount.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void ScopedTmpfs::Remount(unsigned long flags, const std::string& data) {
  // A remount resets unlisted flags, so nosuid and nodev are given again each time.
  if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV | flags,
              data.c_str()) != 0) {
    throw std::runtime_error("remount of " + folder_ + " failed: " + std::strerror(errno));
  }
}

void ScopedTmpfs::SetReadOnly(bool read_only) {
  read_only_ = read_only;
  Remount(read_only ? MS_RDONLY : 0, "size=" + size_);
}

void ScopedTmpfs::Resize(const std::string& size) {
  size_ = size;
  // Keeps the read-only state chosen earlier; SetReadOnly likewise keeps the size.
  Remount(read_only_ ? MS_RDONLY : 0, "size=" + size_);
}

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Unset, empty or trailing-garbage text gives the fallback. "12x" falls back, and "-3" gives -3.
  return end && *end == '\0' ? value : fallback;
}

}  // namespace velm::test
