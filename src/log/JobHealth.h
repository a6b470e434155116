// How a job's runs are going, as the job itself sees them: since when they
// fail and why (what systemd's status line says), and when a run last went
// through. The job publishes it beside its log folder ("<logs>/<JOB>.health")
// whenever it changes; jobctl reads it for its verdict. Like the status line
// it is a status, not a record: replaced whole, without a sync.
#pragma once

#include <cstdint>
#include <string>

namespace velm {

struct JobHealth {
  std::string pid;            // the process that wrote it
  int64_t failing_since = 0;  // seconds since the epoch; 0 while runs go through
  std::string reason;         // the last failure, in words
  int64_t last_good_run = 0;  // the end of the last run without an error; 0: none yet
};

// `logs_folder` ends in "/": logs_folder + job code + ".health".
std::string JobHealthFile(const std::string& logs_folder, const std::string& job_code);

std::string EncodeJobHealth(const JobHealth& health);
// False when `text` is not a job's health (nothing of it is then used).
bool DecodeJobHealth(const std::string& text, JobHealth& health);

// False when there is none or it cannot be read.
bool LoadJobHealth(const std::string& path, JobHealth& health);
// Raises EInOutError when it (or its folder) cannot be written.
void SaveJobHealth(const std::string& path, const JobHealth& health);

}  // namespace velm
