// What one site's delivery looks like to an operator, as the job last saw it:
// the day's ends, the instructions held up and why, the last listing, delivery
// and failure. The job replaces it after each cycle in which it changed, in a
// file beside its log folder (SiteStatusFile); jobctl reads it there.
//
// It is a status, not a guarantee: written whole by a rename but without a
// sync, so a crash may leave the one before. Texts are kept as the bytes the
// server or the operator gave (a site code or a file name in a Windows code
// page stays as it came).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "distribution/InstructionLife.h"
#include "distribution/SiteDelivery.h"

namespace velm {

// An instruction that cannot move on now.
struct HeldInstruction {
  enum class Kind {
    kPostponed,  // a passing failure before its output; tried again later
    kFailing,    // ended, but its acknowledgement is refused or unanswered
    kDropped,    // its data did not arrive: dropped and fetched again
  };
  Kind kind = Kind::kPostponed;
  std::string name;
  std::string reason;
  int64_t since = 0;         // seconds since the epoch
  int64_t next_attempt = 0;  // 0: not known
  int attempts = 0;          // failures (or drops) so far
};

const char* HeldKindName(HeldInstruction::Kind kind);  // "postponed", "failing", "dropped"

struct SiteStatus {
  std::string site;
  std::string day;  // "YYYY-MM-DD" (local) the counts belong to; empty: none yet
  int delivered = 0;
  int failed = 0;
  int waiting = 0;  // to be carried out, none of them held
  int in_sent = 0;  // ended, their acknowledgement still owed
  std::vector<HeldInstruction> held;
  int64_t listing_at = 0;             // the last answered listing; 0: none yet
  int64_t listing_failing_since = 0;  // 0 while listings are answered
  std::string listing_error;
  int64_t delivery_at = 0;  // the last instruction carried out
  std::string delivery_instruction;
  int64_t failure_at = 0;  // the last instruction that ended failed
  std::string failure_instruction;
  std::string failure_text;
};

// The local day ("YYYY-MM-DD") of an instant, as `day` names it.
std::string StatusDayOf(int64_t seconds);

// The status after a cycle: `report` is the cycle's, `lives` what the site's
// delivery knows now, `now` seconds since the epoch. Counts start again on a
// new local day. A dropped instruction is known from the reports only: it
// keeps its first "since" and counts its drops from one status to the next.
SiteStatus NextSiteStatus(const SiteStatus& before, const std::string& site,
                          const SiteDelivery::Report& report,
                          const std::map<std::string, InstructionLife>& lives, int64_t now);

// Where job `job_code` keeps the status of `site`: "<logs>/<JOB>.sites/<site>.status"
// (`logs_folder` ends in "/"), out of the site's folders, which hold the
// delivery's files only.
std::string SiteStatusFile(const std::string& logs_folder, const std::string& job_code,
                           const std::string& site);

std::string EncodeSiteStatus(const SiteStatus& status);
// False when `text` is not a status (nothing of it is then used).
bool DecodeSiteStatus(const std::string& text, SiteStatus& status);

// The status in file `path`; false when there is none or it cannot be read.
bool LoadSiteStatus(const std::string& path, SiteStatus& status);

// Keeps one site's status file: replaces it only when the status changed.
class SiteStatusWriter {
 public:
  // Reads back what an earlier run left in `path`, so the day's counts go on.
  SiteStatusWriter(std::string site, std::string path);

  // Raises EInOutError when the file (or its folder) cannot be written.
  void Record(const SiteDelivery::Report& report,
              const std::map<std::string, InstructionLife>& lives, int64_t now);
  const SiteStatus& status() const { return status_; }

 private:
  std::string site_;
  std::string path_;
  SiteStatus status_;
  std::string written_;  // the file's content as last written or read
};

}  // namespace velm
