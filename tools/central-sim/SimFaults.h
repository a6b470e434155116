// Faults the simulator is told to show: options given at start plus a control
// file that tests rewrite while it runs.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velm::sim {

// The faults in force for one request. Keys are upper case.
class FaultSet {
 public:
  bool Has(const std::string& key) const;
  std::string Get(const std::string& key) const;  // empty when absent
  // A file fault whose value is "*" or a comma list naming `file_name`.
  bool AppliesTo(const std::string& key, const std::string& file_name) const;
  double Seconds(const std::string& key) const;  // 0 when absent or not a number
  // A request fault whose value is "get", "ack" or "all" (or "1") and takes
  // in this kind of request.
  bool AppliesToRequest(const std::string& key, bool is_get, bool is_ack) const;

  std::map<std::string, std::string> values;
};

class FaultControl {
 public:
  FaultControl(std::string control_file, const std::vector<std::string>& initial);

  // Re-reads the control file and returns what is in force now.
  FaultSet Current();
  // True when an acknowledgement must fail because of ACK_FAIL; uses one up.
  bool TakeAckFailure();

 private:
  void Reload();  // mutex_ held

  const std::string control_file_;
  std::map<std::string, std::string> initial_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::string last_content_;
  FaultSet current_;
  long ack_failures_left_ = 0;
};

// Parses "KEY=VALUE" lines; blank lines and lines starting with "#" are skipped.
std::map<std::string, std::string> ParseFaultLines(const std::string& text);

}  // namespace velm::sim
