// What the distribution job did with its instructions on one day, read back
// from the day's log table: the job writes no counters per site, so the
// entries of each instruction it carried out are read as the job wrote them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velm::jobctl {

// One entry of a day's log table, as stored (message upper-cased).
struct LogEntry {
  std::string date;     // MM/DD/YYYY
  std::string time;     // hh:nn:ss
  std::string level;    // "0" information, "1" warning, "2" error
  std::string site;     // at most 6 characters; empty after a site message
  std::string process;  // the writer's process id
  std::string user;
  std::string message;
};

struct Failure {
  std::string instruction;  // file name, as logged (upper-cased)
  std::string date, time;
  std::string text;
};

// The day's outcome for one site; each instruction counts once, with the
// outcome of its last attempt (a failed copy carried out again later counts
// as delivered).
struct SiteDay {
  int delivered = 0;
  int failed = 0;
  std::string last_delivery_date, last_delivery_time;  // empty: none today
  std::string last_listing_date, last_listing_time;    // last answered listing
  Failure last_failure;                                // instruction empty: none
};

// Per site code as logged (the log keeps the first 6 characters).
std::map<std::string, SiteDay> CountDeliveries(const std::vector<LogEntry>& entries);

// The key under which CountDeliveries files `site` of a site list.
std::string LoggedSite(const std::string& site);

}  // namespace velm::jobctl
