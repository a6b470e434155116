// A snapshot of an installation's jobs for the operator: every job row with
// one verdict on it, and for a job with a site list, the state the job keeps
// of each site and its latest log entries. Read in one go; nothing stays open.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LogTail.h"
#include "distribution/SiteStatus.h"

namespace velm {
class JobCtrl_Table;
}

namespace velm::jobctl {

struct SiteView {
  std::string site;    // as the site list names it
  bool known = false;  // the job has written the site's status
  SiteStatus status;   // as the job last wrote it (held instructions, last events)
  int delivered = 0;   // today's, from the status: 0 when it is of another day
  int failed = 0;
  int files_distrib = 0;  // instruction files in the site folder now ("*.ini", not hidden)
  int files_sent = 0;     // ... and in its sent folder
};

// What an operator must know first, worst first.
enum class Verdict { kNotRunning, kHeartbeatStale, kFailing, kStopped, kOk };
const char* VerdictName(Verdict verdict);  // "not running", "heartbeat stale", ...

struct JobStatus {
  std::string code, status, server_name, pid;
  bool running = false;  // the pid names a live process on this machine
  bool stop_requested = false;
  int run_secs = 10;  // RUNSECS, 0 meaning 10
  std::string active_date, active_time;
  std::optional<int64_t> heartbeat_age_secs;  // none when the row has no heartbeat
  bool stale = false;                         // heartbeat older than 3 run intervals
  std::string start_date, start_time;
  std::string stop_date, stop_time;
  std::string transaction_date, transaction_time, transaction_text;
  int64_t transactions = 0;
  std::string error_date, error_time, error_text;
  int64_t errors = 0;

  Verdict verdict = Verdict::kOk;
  std::string verdict_text;    // "OK", "failing since 10:02: <reason>", ...
  int64_t failing_since = 0;   // with kFailing: seconds since the epoch
  std::string failing_reason;  // with kFailing
  int64_t last_good_run = 0;   // the last run without an error (0: not known)

  std::vector<SiteView> sites;  // in site-list order; empty for a job without one
  std::vector<LogEntry> log;    // the day's latest entries, newest first
  int64_t routine_hidden = 0;   // routine entries of the day left out of `log`
};

struct StatusSnapshot {
  std::string date, time;  // when it was read
  int64_t now = 0;         // the same, seconds since the epoch
  std::string table;       // where the job rows live
  std::vector<JobStatus> jobs;
};

struct StatusOptions {
  size_t log_entries = 50;
  LogView log_view;
};

// Where jobctl finds what a job keeps besides its row. Both end in "/".
struct StatusFolders {
  std::string logs;   // day logs, the job's health, its sites' statuses
  std::string sites;  // a site's folder: sites + site + "/Distrib/"
};
StatusFolders InstallationFolders();  // the installation's, as the job sees them
int64_t NowEpoch();                   // seconds since the epoch, as the job reads the clock

// One site of job `job_code` as of `now` (seconds since the epoch).
SiteView ReadSite(const StatusFolders& folders, const std::string& job_code,
                  const std::string& site, int64_t now);

// Completes `job`, whose row fields are read, from the folders as of `now`:
// the heartbeat's age, each site of `site_list`, the job's health and the
// verdict. The day log is not read.
void CompleteJob(JobStatus& job, const std::vector<std::string>& site_list,
                 const StatusFolders& folders, int64_t now);

// Reads snapshots again and again: each job's day log is read only from
// where the last read ended.
class StatusReader {
 public:
  // `log_entries` 0: no log entries are read.
  explicit StatusReader(size_t log_entries = 50) : log_entries_(log_entries) {}

  // Every row of `jobs` (positioned anywhere), with the site states and the
  // day log of each job with a site list. A missing log table is not created.
  StatusSnapshot Read(JobCtrl_Table& jobs, const LogView& view);
  StatusSnapshot Read(JobCtrl_Table& jobs, const LogView& view, const StatusFolders& folders,
                      int64_t now);
  // The row `jobs` is positioned on.
  JobStatus ReadJob(JobCtrl_Table& jobs, const LogView& view);
  JobStatus ReadJob(JobCtrl_Table& jobs, const LogView& view, const StatusFolders& folders,
                    int64_t now);

 private:
  size_t log_entries_;
  std::map<std::string, LogTail> tails_;  // by job code
};

// One snapshot, read whole.
StatusSnapshot ReadStatus(JobCtrl_Table& jobs, const StatusOptions& options);
JobStatus ReadJob(JobCtrl_Table& jobs, const StatusOptions& options);

// Seconds since the epoch of a table's date ("MM/DD/YYYY") and time
// ("hh:nn:ss"), in local time; none when either is blank or malformed.
std::optional<int64_t> EpochOf(const std::string& date, const std::string& time);
// The date ("MM/DD/YYYY") and time ("hh:nn:ss") of seconds since the epoch, local.
std::string DateOfEpoch(int64_t seconds);
std::string TimeOfEpoch(int64_t seconds);

// Whether the pid a job row names is a process on this machine.
bool ProcessAlive(const std::string& pid_text);

}  // namespace velm::jobctl
