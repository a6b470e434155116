/*
 * Holds the simulated faults as upper-case KEY to VALUE maps built from text lines. The start-up
 * options are parsed once into initial_, and the control file is re-read on every Current() call,
 * with its keys laid over the initial ones. Each request gets its own FaultSet copy taken under
 * the mutex, so a rewrite of the file partway through a request does not change what that request
 * sees. The ACK_FAIL counter is reset whenever the file's content changes and is used up by
 * TakeAckFailure under the same mutex.
 */
#include "SimFaults.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "util/Text.h"

namespace velm::sim {
namespace {

// Trims every byte at or below a blank from both ends, control characters included: "  a\t"
// becomes "a", and an all-blank line becomes empty.
std::string Strip(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Built once on first use. A line whose key is not in this set is reported on stderr and dropped,
// never rejected.
const std::set<std::string>& KnownKeys() {
  static const std::set<std::string> keys = {
      "GET_ERROR",     "ACK_ERROR",  "INACTIVE",    "EXCLUDED",      "ERASE_REMOTE_INIFILE",
      "ACK_FAIL",      "EMPTY_BODY", "POST_STATUS", "SLOW_POST",     "SLOW_GET",
      "SIZE_PLUS_ONE", "SIZE_ZERO",  "SHORT_FILE",  "CUT_ENCRYPTED", "CUT_BODY",
      "MISSING",       "MALFORMED",  "BAD_TAG",     "THROTTLE_GET",  "LIST_ALL",
      "LIST_ORDER",    "PAD_ANSWER"};
  return keys;
}

}  // namespace

// A later line with the same key replaces an earlier one. A line is split only at its first '=',
// so values may contain '='. Lines without '=' are skipped without a warning.
std::map<std::string, std::string> ParseFaultLines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string stripped = Strip(line);
    // The comment test comes after stripping, so an indented "#" line is still a comment.
    if (stripped.empty() || stripped[0] == '#') continue;
    const size_t eq = stripped.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = UpperCase(Strip(stripped.substr(0, eq)));
    if (!KnownKeys().count(key)) {
      std::fprintf(stderr, "central-sim: unknown fault key ignored: %s\n", key.c_str());
      continue;
    }
    // Example: "Size_Zero = a.dat, b.dat" is stored as key "SIZE_ZERO" with value "a.dat, b.dat".
    out[key] = Strip(stripped.substr(eq + 1));
  }
  return out;
}

bool FaultSet::Has(const std::string& key) const {
  return values.count(key) != 0;
}

std::string FaultSet::Get(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// Each comma item is trimmed and compared exactly, case included. "a.ini, *" matches every file,
// and an absent key matches none.
bool FaultSet::AppliesTo(const std::string& key, const std::string& file_name) const {
  auto it = values.find(key);
  if (it == values.end()) return false;
  std::istringstream in(it->second);
  std::string item;
  while (std::getline(in, item, ',')) {
    item = Strip(item);
    if (item == "*" || item == file_name) return true;
  }
  return false;
}

// The value ignores case: "GET" takes only in listings, "1" or "all" in every request, and any
// other value in none.
bool FaultSet::AppliesToRequest(const std::string& key, bool is_get, bool is_ack) const {
  if (!Has(key)) return false;
  const std::string which = LowerCase(Strip(Get(key)));
  return which == "all" || which == "1" || (which == "get" && is_get) || (which == "ack" && is_ack);
}

// The whole value must be a positive number: "2.5" gives 2.5, while "2s", "0" and "-1" give 0. The
// server also reads byte counts and rates through this.
double FaultSet::Seconds(const std::string& key) const {
  const std::string v = Get(key);
  if (v.empty()) return 0;
  char* end = nullptr;
  const double s = std::strtod(v.c_str(), &end);
  return (*end == '\0' && s > 0) ? s : 0;
}

// Start-up pairs go through the same parser as the file, so unknown keys are warned about and
// dropped in the same way.
FaultControl::FaultControl(std::string control_file, const std::vector<std::string>& initial)
    : control_file_(std::move(control_file)) {
  std::string lines;
  for (const std::string& kv : initial) lines += kv + "\n";
  initial_ = ParseFaultLines(lines);
}

// A missing or unreadable control file counts as empty content, which leaves only the initial
// faults in force.
void FaultControl::Reload() {
  std::string content;
  {
    std::ifstream in(control_file_, std::ios::binary);
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      content = s.str();
    }
  }
  // loaded_ makes the first call build current_ even when the file is absent, because empty
  // content would otherwise equal the empty last_content_. An unchanged file returns early, so the
  // ACK_FAIL countdown is not reset.
  if (loaded_ && content == last_content_) return;
  loaded_ = true;
  last_content_ = content;
  // Rebuilt from the initial faults each time, so a key removed from the file falls back to its
  // start-up value.
  current_.values = initial_;
  for (const auto& [key, value] : ParseFaultLines(content)) current_.values[key] = value;
  // strtol reads leading digits only: "" and "x" give 0, "3" and "3x" give 3.
  ack_failures_left_ = std::strtol(current_.Get("ACK_FAIL").c_str(), nullptr, 10);
}

FaultSet FaultControl::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  Reload();
  return current_;
}

// With ACK_FAIL=2, the first two calls return true and later ones false, until the file's content
// changes and reloads the count.
bool FaultControl::TakeAckFailure() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ack_failures_left_ <= 0) return false;
  --ack_failures_left_;
  return true;
}

}  // namespace velm::sim
