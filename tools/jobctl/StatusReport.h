// A snapshot of an installation's jobs for the operator: every job row, and
// for a job with a site list, what it did today per site and its latest log
// entries. Read in one go through the table layer; nothing stays open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeliveryCounts.h"

namespace velm {
class JobCtrl_Table;
}

namespace velm::jobctl {

struct SiteStatus {
  std::string site;
  SiteDay today;
  // Instruction files ("*.ini", hidden ones not counted) still to be carried
  // out, and handled ones still to be acknowledged again (0 without the folder).
  int waiting_distrib = 0;
  int waiting_sent = 0;
};

struct JobStatus {
  std::string code, status, server_name, pid;
  bool running = false;  // the pid names a live process on this machine
  bool stop_requested = false;
  int run_secs = 10;  // RUNSECS, 0 meaning 10
  std::string active_date, active_time;
  std::optional<int64_t> heartbeat_age_secs;  // none when the row has no heartbeat
  bool stale = false;                         // heartbeat older than 3 run intervals
  std::string start_date, start_time;
  std::string transaction_date, transaction_time, transaction_text;
  int64_t transactions = 0;
  std::string error_date, error_time, error_text;
  int64_t errors = 0;
  std::vector<SiteStatus> sites;  // in site-list order; empty for a job without one
  std::vector<LogEntry> log;      // the day's latest entries, oldest first
};

struct StatusSnapshot {
  std::string date, time;  // when it was read
  std::string table;       // where the job rows live
  std::vector<JobStatus> jobs;
};

struct StatusOptions {
  size_t log_entries = 50;
  char min_level = '0';  // log entries of this level and above
};

// Reads every row of `jobs` (positioned anywhere), then the site folders and
// today's log table of each job with a site list. A missing log table is
// never created.
StatusSnapshot ReadStatus(JobCtrl_Table& jobs, const StatusOptions& options);

// The row `jobs` is positioned on.
JobStatus ReadJob(JobCtrl_Table& jobs, const StatusOptions& options);

// Seconds since the epoch of a table's date ("MM/DD/YYYY") and time
// ("hh:nn:ss"), in local time; none when either is blank or malformed.
std::optional<int64_t> EpochOf(const std::string& date, const std::string& time);

// Whether the pid a job row names is a process on this machine.
bool ProcessAlive(const std::string& pid_text);

}  // namespace velm::jobctl
