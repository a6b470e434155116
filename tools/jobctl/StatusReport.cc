/*
 * Builds the operator's status snapshot from job-control rows. Each row's fields are copied into a
 * JobStatus. CompleteJob then adds the heartbeat age, a SiteView for each site in the row's site
 * list (read from status files and Distrib folders) and the job's health file, and Judge picks one
 * verdict from these. StatusReader keeps one LogTail per job code in tails_, so repeated reads
 * with the same reader continue each day log. Every time comparison goes through EpochOf,
 * DateOfEpoch and TimeOfEpoch in local time, with one `now` per snapshot.
 */
#include "StatusReport.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "config/SiteFolders.h"
#include "config/uGlobal.h"
#include "db/AdsFieldValue.h"
#include "db/JobCtrl0.h"
#include "log/JobHealth.h"
#include "util/CommandLine.h"
#include "util/FolderWalk.h"
#include "util/Text.h"
#include "util/zDate.h"

namespace velm::jobctl {
namespace {

// A heartbeat older than this many run intervals counts as stale: with run_secs 10, an age of 31 s
// is stale and 30 s is not.
constexpr int kStaleIntervals = 3;

std::vector<std::string> SiteListOf(JobCtrl_Table& jobs) {
  // The current row's INIPARAMS memo is loaded before its "sitelist" value is read, with an empty
  // text when that value is absent.
  jobs.SaveMemoToStrings("INIPARAMS");
  return ParseSiteList(jobs.MemoStr("sitelist", ""));
}

int CountInstructionFiles(const std::string& folder) {
  std::vector<std::string> names;
  // Only the count is used; the names are listed just to count the "*.ini" files.
  ListFiles(folder, "*.ini", "NAME", false, names);
  return static_cast<int>(names.size());
}

std::string AgeWords(int64_t secs) {
  // Integer division truncates: 119 gives "119 s", 150 gives "2 min", 7300 gives "2 h".
  if (secs < 120) return std::to_string(secs) + " s";
  if (secs < 7200) return std::to_string(secs / 60) + " min";
  return std::to_string(secs / 3600) + " h";
}

// "10:02", with the date when it is not today.
std::string SinceText(int64_t since, int64_t now) {
  // substr(0, 5) keeps "hh:mm" of "hh:mm:ss". A time of 10:02:33 today gives "10:02"; the same
  // time on an earlier day gives the date, then " 10:02".
  const std::string time = TimeOfEpoch(since).substr(0, 5);
  return StatusDayOf(since) == StatusDayOf(now) ? time : DateOfEpoch(since) + " " + time;
}

// The earliest failure the job or its sites report now.
struct Failing {
  // A value of 0 means no failure has been taken yet.
  int64_t since = 0;
  std::string reason;
  void Take(int64_t at, const std::string& why) {
    // Zero or negative times mean "not failing" and are ignored.
    if (at <= 0) return;
    // Keeps the earliest time. Take(100, "a") then Take(50, "b") leaves 50/"b". On equal times the
    // first one taken stays, so a site's reason beats the health reason at the same second.
    if (since == 0 || at < since) {
      since = at;
      reason = why;
    }
  }
};

// A site's own account comes first: it names the site and the instruction.
Failing FailingOf(const JobStatus& job, const JobHealth* health) {
  Failing failing;
  for (const SiteView& site : job.sites) {
    const SiteStatus& s = site.status;
    failing.Take(s.listing_failing_since, site.site + ": the listing fails: " + s.listing_error);
    for (const HeldInstruction& h : s.held) {
      failing.Take(h.since,
                   site.site + " " + h.name + " " + HeldKindName(h.kind) + ": " + h.reason);
    }
  }
  // `health` is non-null only when the health file belongs to the running pid (see CompleteJob).
  if (health && health->failing_since > 0) failing.Take(health->failing_since, health->reason);
  return failing;
}

// The order of the checks sets precedence, and the first match returns: stopped, not running,
// heartbeat stale, failing, then OK.
void Judge(JobStatus& job, const JobHealth* health, int64_t now) {
  // This is reached only when the row has no pid and its status is "Stopped". A "Stopped" row that
  // still names a pid goes on to the liveness check.
  if (job.pid.empty() && job.status == "Stopped") {
    job.verdict = Verdict::kStopped;
    job.verdict_text = "stopped";
    if (!job.stop_date.empty())
      job.verdict_text += " at " + Trim(job.stop_date) + " " + job.stop_time;
    return;
  }
  if (!job.running) {
    job.verdict = Verdict::kNotRunning;
    job.verdict_text =
        job.pid.empty() ? "not running" : "not running: process " + job.pid + " is gone";
    return;
  }
  if (job.stale) {
    job.verdict = Verdict::kHeartbeatStale;
    job.verdict_text =
        "heartbeat stale: no sign of life for " + AgeWords(job.heartbeat_age_secs.value_or(0));
    return;
  }
  const Failing failing = FailingOf(job, health);
  if (failing.since > 0) {
    job.verdict = Verdict::kFailing;
    job.failing_since = failing.since;
    job.failing_reason = failing.reason;
    // For example: "failing since 10:02: site1: the listing fails: timeout".
    job.verdict_text = "failing since " + SinceText(failing.since, now) + ": " + failing.reason;
    return;
  }
  job.verdict = Verdict::kOk;
  job.verdict_text = "OK";
}

// "261214", as the day logs are named.
std::string LogDayOfEpoch(int64_t seconds) {
  return DateToYMD(DateOfEpoch(seconds));
}

}  // namespace

StatusFolders InstallationFolders() {
  return {Globals().LogsFolder, Globals().SitesFolder};
}

int64_t NowEpoch() {
  // The clock is read as the date and time strings the job writes, then parsed back. It gives 0 if
  // they do not parse, and CompleteJob then computes no heartbeat age.
  return EpochOf(TodayStr(), NowTimeStr()).value_or(0);
}

SiteView ReadSite(const StatusFolders& folders, const std::string& job_code,
                  const std::string& site, int64_t now) {
  SiteView view;
  view.site = site;
  view.known = LoadSiteStatus(SiteStatusFile(folders.logs, job_code, site), view.status);
  // The counts apply only to the status's own day. A status written yesterday leaves delivered and
  // failed at 0.
  if (view.known && view.status.day == StatusDayOf(now)) {
    view.delivered = view.status.delivered;
    view.failed = view.status.failed;
  }
  const std::string folder = SiteDistribFolderIn(folders.sites, site);
  // Pending files are counted in the Distrib folder and sent ones in its "sent/" subfolder.
  view.files_distrib = CountInstructionFiles(folder);
  view.files_sent = CountInstructionFiles(folder + "sent/");
  return view;
}

void CompleteJob(JobStatus& job, const std::vector<std::string>& site_list,
                 const StatusFolders& folders, int64_t now) {
  const std::optional<int64_t> active = EpochOf(job.active_date, job.active_time);
  if (active && now > 0) {
    // A heartbeat stamped later than `now` (clock skew) gives age 0 rather than a negative age.
    job.heartbeat_age_secs = now > *active ? now - *active : 0;
    job.stale = *job.heartbeat_age_secs > int64_t{kStaleIntervals} * job.run_secs;
  }
  job.sites.clear();
  for (const std::string& site : site_list)
    job.sites.push_back(ReadSite(folders, job.code, site, now));
  JobHealth health;
  const bool loaded = LoadJobHealth(JobHealthFile(folders.logs, job.code), health);
  // last_good_run is taken even when the health file is from an earlier pid.
  if (loaded) job.last_good_run = health.last_good_run;
  // Failing is the running process's word only, not one ended before.
  Judge(job, loaded && health.pid == job.pid ? &health : nullptr, now);
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kNotRunning:
      return "not running";
    case Verdict::kHeartbeatStale:
      return "heartbeat stale";
    case Verdict::kFailing:
      return "failing";
    case Verdict::kStopped:
      return "stopped";
    case Verdict::kOk:
      return "OK";
  }
  // This is reached only for a value outside the listed enumerators.
  return "";
}

bool ProcessAlive(const std::string& pid_text) {
  long long pid = 0;
  // A blank, non-numeric, zero or negative pid counts as dead before kill is called. This matters
  // because kill with 0 or a negative pid addresses process groups.
  if (!TryStrToInt(Trim(pid_text), pid) || pid <= 0) return false;
  // Signal 0 only checks the target. EPERM means the process exists but belongs to another user,
  // so it counts as alive.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<int64_t> EpochOf(const std::string& date, const std::string& time) {
  int year, month, day;
  if (IsBlank(date) || !ParseDate(Trim(date), "MM/DD/YYYY", year, month, day)) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  // All three fields are required, so "10:02" alone gives none.
  if (std::sscanf(Trim(time).c_str(), "%2d:%2d:%2d", &hour, &minute, &second) != 3)
    return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // -1 lets mktime decide daylight saving for the local zone.
  parts.tm_isdst = -1;
  const time_t t = std::mktime(&parts);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::string DateOfEpoch(int64_t seconds) {
  return DateStrOfUnixTime(seconds);
}

std::string TimeOfEpoch(int64_t seconds) {
  return LocalTimeText(seconds, "%H:%M:%S");
}

JobStatus StatusReader::ReadJob(JobCtrl_Table& jobs, const LogView& view) {
  return ReadJob(jobs, view, InstallationFolders(), NowEpoch());
}

JobStatus StatusReader::ReadJob(JobCtrl_Table& jobs, const LogView& view,
                                const StatusFolders& folders, int64_t now) {
  JobStatus job;
  job.code = Trim(jobs.vStr("CODE"));
  job.status = Trim(jobs.vStr("STATUS"));
  job.server_name = Trim(jobs.vStr("SERVERNAME"));
  job.pid = Trim(jobs.vStr("PID"));
  job.running = ProcessAlive(job.pid);
  job.stop_requested = jobs.vBool("STOPFLAG");
  const long long run_secs = jobs.vInt("RUNSECS");
  // A RUNSECS of zero or below becomes 10, the same as the JobStatus default.
  job.run_secs = run_secs > 0 ? static_cast<int>(run_secs) : 10;
  job.active_date = jobs.vStr("ACTIVEDATE");
  job.active_time = Trim(jobs.vStr("ACTIVETIME"));
  job.start_date = jobs.vStr("STARTDATE");
  job.start_time = Trim(jobs.vStr("STARTTIME"));
  job.stop_date = jobs.vStr("STOPDATE");
  job.stop_time = Trim(jobs.vStr("STOPTIME"));
  job.transaction_date = jobs.vStr("TRANDATE");
  job.transaction_time = Trim(jobs.vStr("TRANTIME"));
  job.transaction_text = Trim(jobs.vStr("TRANDESC"));
  job.transactions = jobs.vInt("TRANTOTAL");
  job.error_date = jobs.vStr("ERRORDATE");
  job.error_time = Trim(jobs.vStr("ERRORTIME"));
  job.error_text = Trim(jobs.vStr("ERRORDESC"));
  job.errors = jobs.vInt("ERRORTOTAL");

  // This runs after every row field is copied, because Judge reads pid, status and the stop date.
  // The log below is read only if `sites` is non-empty.
  CompleteJob(job, SiteListOf(jobs), folders, now);
  if (!job.sites.empty() && log_entries_ > 0) {
    // A LogTail is constructed only for a job code not seen before. An existing tail is kept, so
    // Update continues from where this reader last stopped.
    auto [tail, added] = tails_.try_emplace(job.code, log_entries_);
    tail->second.Update(folders.logs, job.code, LogDayOfEpoch(now));
    job.log = tail->second.Latest(view);
    // The count is set only when the view excludes routine entries and its min_level is '0';
    // otherwise it stays 0.
    if (!view.routine && view.min_level == '0') job.routine_hidden = tail->second.routine_count();
  }
  return job;
}

StatusSnapshot StatusReader::Read(JobCtrl_Table& jobs, const LogView& view) {
  return Read(jobs, view, InstallationFolders(), NowEpoch());
}

StatusSnapshot StatusReader::Read(JobCtrl_Table& jobs, const LogView& view,
                                  const StatusFolders& folders, int64_t now) {
  StatusSnapshot snapshot;
  snapshot.date = DateOfEpoch(now);
  snapshot.time = TimeOfEpoch(now);
  snapshot.now = now;
  snapshot.table = jobs.DatabaseName() + jobs.TableName();
  // First() repositions the table, so its prior position does not matter. Every row is judged
  // against the same `now`.
  for (jobs.First(); !jobs.Eof(); jobs.Next()) {
    snapshot.jobs.push_back(ReadJob(jobs, view, folders, now));
  }
  return snapshot;
}

StatusSnapshot ReadStatus(JobCtrl_Table& jobs, const StatusOptions& options) {
  // A fresh reader has no tails, so the day log is read from its start.
  StatusReader reader(options.log_entries);
  return reader.Read(jobs, options.log_view);
}

JobStatus ReadJob(JobCtrl_Table& jobs, const StatusOptions& options) {
  StatusReader reader(options.log_entries);
  return reader.ReadJob(jobs, options.log_view);
}

}  // namespace velm::jobctl
