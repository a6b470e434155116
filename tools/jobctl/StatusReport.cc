#include "StatusReport.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "config/uGlobal.h"
#include "db/AdsFieldValue.h"
#include "db/CommLog0.h"
#include "db/JobCtrl0.h"
#include "db/TableEngine.h"
#include "util/uFileLib.h"
#include "util/zDate.h"
#include "util/zFunc.h"

namespace velm::jobctl {
namespace {

constexpr int kStaleIntervals = 3;

std::vector<std::string> SiteListOf(JobCtrl_Table& jobs) {
  jobs.SaveMemoToStrings("INIPARAMS");
  return ParseSiteList(jobs.MemoStr("sitelist", ""));
}

int CountInstructionFiles(const std::string& folder) {
  std::vector<std::string> names;
  ListFiles(folder, "*.ini", "NAME", false, names);
  return static_cast<int>(names.size());
}

std::string LogTableFile(const std::string& code, const std::string& date) {
  return Globals().LogsFolder + code + "/" + DateToYMD(date) + ".ADT";
}

std::vector<LogEntry> ReadDayLog(const std::string& code, const std::string& date) {
  std::vector<LogEntry> entries;
  // Opening a missing day would create it.
  if (!TableEngine().TableExists(LogTableFile(code, date))) return entries;
  CommLog_Table log;
  log.OpenCommLog(Globals().ServerType, Globals().LogsFolder + code + "/", DateToYMD(date));
  for (log.First(); !log.Eof(); log.Next()) {
    entries.push_back({log.vStr("DATE"), Trim(log.vStr("TIME")), Trim(log.vStr("LEVEL")),
                       Trim(log.vStr("SITE")), Trim(log.vStr("ROUTINE")), Trim(log.vStr("USER")),
                       log.vStr("MSG")});
  }
  log.CloseTable();
  return entries;
}

std::vector<LogEntry> Latest(const std::vector<LogEntry>& entries, const StatusOptions& options) {
  std::vector<LogEntry> latest;
  for (auto it = entries.rbegin(); it != entries.rend() && latest.size() < options.log_entries;
       ++it) {
    if (!it->level.empty() && it->level[0] >= options.min_level) latest.push_back(*it);
  }
  return {latest.rbegin(), latest.rend()};
}

void ReadSites(JobStatus& job, const std::vector<std::string>& sites,
               const StatusOptions& options) {
  const std::string today = TodayStr();
  const std::vector<LogEntry> entries = ReadDayLog(job.code, today);
  const std::map<std::string, SiteDay> days = CountDeliveries(entries);
  for (const std::string& site : sites) {
    SiteStatus status;
    status.site = site;
    const auto found = days.find(LoggedSite(site));
    if (found != days.end()) status.today = found->second;
    const std::string distrib = Globals().SitesFolder + site + "/Distrib/";
    status.waiting_distrib = CountInstructionFiles(distrib);
    status.waiting_sent = CountInstructionFiles(distrib + "sent/");
    job.sites.push_back(status);
  }
  job.log = Latest(entries, options);
}

}  // namespace

bool ProcessAlive(const std::string& pid_text) {
  long long pid = 0;
  if (!TryStrToInt(Trim(pid_text), pid) || pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<int64_t> EpochOf(const std::string& date, const std::string& time) {
  int year, month, day;
  if (IsBlank(date) || !ParseDate(Trim(date), "MM/DD/YYYY", year, month, day)) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  if (std::sscanf(Trim(time).c_str(), "%2d:%2d:%2d", &hour, &minute, &second) != 3)
    return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  const time_t t = std::mktime(&parts);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

JobStatus ReadJob(JobCtrl_Table& jobs, const StatusOptions& options) {
  JobStatus job;
  job.code = Trim(jobs.vStr("CODE"));
  job.status = Trim(jobs.vStr("STATUS"));
  job.server_name = Trim(jobs.vStr("SERVERNAME"));
  job.pid = Trim(jobs.vStr("PID"));
  job.running = ProcessAlive(job.pid);
  job.stop_requested = jobs.vBool("STOPFLAG");
  const long long run_secs = jobs.vInt("RUNSECS");
  job.run_secs = run_secs > 0 ? static_cast<int>(run_secs) : 10;
  job.active_date = jobs.vStr("ACTIVEDATE");
  job.active_time = Trim(jobs.vStr("ACTIVETIME"));
  job.start_date = jobs.vStr("STARTDATE");
  job.start_time = Trim(jobs.vStr("STARTTIME"));
  job.transaction_date = jobs.vStr("TRANDATE");
  job.transaction_time = Trim(jobs.vStr("TRANTIME"));
  job.transaction_text = Trim(jobs.vStr("TRANDESC"));
  job.transactions = jobs.vInt("TRANTOTAL");
  job.error_date = jobs.vStr("ERRORDATE");
  job.error_time = Trim(jobs.vStr("ERRORTIME"));
  job.error_text = Trim(jobs.vStr("ERRORDESC"));
  job.errors = jobs.vInt("ERRORTOTAL");

  const std::optional<int64_t> active = EpochOf(job.active_date, job.active_time);
  const std::optional<int64_t> now = EpochOf(TodayStr(), NowTimeStr());
  if (active && now) {
    job.heartbeat_age_secs = *now > *active ? *now - *active : 0;
    job.stale = *job.heartbeat_age_secs > int64_t{kStaleIntervals} * job.run_secs;
  }
  const std::vector<std::string> sites = SiteListOf(jobs);
  if (!sites.empty()) ReadSites(job, sites, options);
  return job;
}

StatusSnapshot ReadStatus(JobCtrl_Table& jobs, const StatusOptions& options) {
  StatusSnapshot snapshot;
  snapshot.date = TodayStr();
  snapshot.time = NowTimeStr();
  snapshot.table = jobs.DatabaseName() + jobs.TableName();
  for (jobs.First(); !jobs.Eof(); jobs.Next()) snapshot.jobs.push_back(ReadJob(jobs, options));
  return snapshot;
}

}  // namespace velm::jobctl
