/*
 * Reads and writes a job's health record as a small text file: a fixed first line, then one
 * "key=value" line per field. EncodeJobHealth always writes all four keys. DecodeJobHealth checks
 * the first line, takes the keys it knows and skips anything else, so keys that are missing keep
 * their defaults. LoadJobHealth reads the whole file and decodes it. SaveJobHealth writes through
 * an AtomicFile that replaces the old file whole.
 */
#include "log/JobHealth.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "util/AtomicFile.h"
#include "util/FileOps.h"
#include "util/Paths.h"

namespace velm {
namespace {

// The format marker: DecodeJobHealth rejects any text whose first line is not exactly this.
constexpr const char* kFirstLine = "job-health 1";
constexpr const char* kTempTag = "-health";

// The reason is one line: server answers may hold line breaks.
std::string OneLine(const std::string& text) {
  std::string out;
  // The decoder splits on line breaks, so a break left inside a value would end it early and start
  // a bogus key line.
  for (const char c : text) out += c == '\n' || c == '\r' ? ' ' : c;
  return out;
}

// Gives 0 for text with no leading digits and for zero or negative numbers: "abc" gives 0, "-5"
// gives 0, and "17x" gives 17 because strtoll stops at the "x".
int64_t Number(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && value > 0 ? value : 0;
}

}  // namespace

std::string JobHealthFile(const std::string& logs_folder, const std::string& job_code) {
  return logs_folder + job_code + ".health";
}

std::string EncodeJobHealth(const JobHealth& h) {
  return std::string(kFirstLine) + "\npid=" + OneLine(h.pid) +
         "\nfailing_since=" + std::to_string(h.failing_since) + "\nreason=" + OneLine(h.reason) +
         "\nlast_good_run=" + std::to_string(h.last_good_run) + "\n";
}

bool DecodeJobHealth(const std::string& text, JobHealth& health) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kFirstLine) return false;
  // Starts from defaults rather than the caller's struct, so a key absent from the file does not
  // keep the caller's old value.
  JobHealth h;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    // Everything after the first "=", so a reason that contains "=" is kept whole.
    const std::string value = line.substr(eq + 1);
    if (key == "pid") h.pid = value;
    if (key == "failing_since") h.failing_since = Number(value);
    if (key == "reason") h.reason = value;
    if (key == "last_good_run") h.last_good_run = Number(value);
  }
  health = h;
  return true;
}

bool LoadJobHealth(const std::string& path, JobHealth& health) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !in.bad() && DecodeJobHealth(text, health);
}

void SaveJobHealth(const std::string& path, const JobHealth& health) {
  ForceDir(ExtractFolder(path));  // the logs of the remote server type are not here
  // Temp files with this tag that other processes left behind are cleared before a new temp is
  // made.
  EraseDeadProcessTemps(path, kTempTag);
  AtomicFile file(path, ProcessTempSuffix(kTempTag), 0644);
  file.Write(EncodeJobHealth(health));
  file.Commit(AtomicFile::Policy::kReplace, AtomicFile::Durability::kUnsynced);
}

}  // namespace velm
