// Report status codes: the two-letter codes a report or dictation moves
// through, their display descriptions, and the process-wide list offered for
// choosing and filtering.
//
// Not on a live path: the system creates these process-wide objects at start,
// but the distribution job never consults them; only tests do.
#pragma once

#include <string>
#include <vector>

namespace velm {

// Sets `result` to the description of a known code (exact, case-sensitive);
// leaves it as passed for any other code.
void StatusDescription(const std::string& code, std::string& result);

// The codes offered for choosing and filtering, as "CODE=DESCRIPTION"; it
// adds the group codes "AL", "AU" and "UD".
class TReportStatus {
 public:
  TReportStatus();
  const std::vector<std::string>& StatusList() const { return list_; }
  // The description after "=" for a code of the list; empty when absent.
  std::string ValueOf(const std::string& code) const;

 private:
  std::vector<std::string> list_;
};

// Per-site file overrides: a list and a flag, empty and false at creation.
class TSiteFileOverrides {
 public:
  std::vector<std::string>& Overrides() { return overrides_; }
  const std::vector<std::string>& Overrides() const { return overrides_; }
  bool Active() const { return active_; }
  void SetActive(bool active) { active_ = active; }

 private:
  std::vector<std::string> overrides_;
  bool active_ = false;
};

// The process-wide objects, created at start-up and freed at the end.
TReportStatus& ReportStatus();
TSiteFileOverrides& SiteFileOverrides();

}  // namespace velm
