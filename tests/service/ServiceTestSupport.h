// Helpers of the service tests: the job row read straight from its file (as
// an operator would), running the sqlite3 command, job rows and dates.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/uGlobal.h"
#include "db/JobCtrl0.h"
#include "support/TableFile.h"

namespace velm::test {

using Row = TableRow;

inline std::string JobCtrlFile(const std::string& shared_folder) {
  return shared_folder + "JOBCTRL.ADT";
}

// The JobCtrl row of `code`; empty when there is none.
inline Row JobRow(const std::string& shared_folder, const std::string& code = "VMREMDIST") {
  auto rows =
      QueryTableFile(JobCtrlFile(shared_folder), "SELECT * FROM JOBCTRL WHERE CODE='" + code + "'");
  return rows.empty() ? Row() : rows.front();
}

// Runs the operator's sqlite3 command on a table file; its exit status.
inline int Sqlite3Command(const std::string& db_file, const std::string& sql) {
  std::string cmd = "sqlite3 -cmd '.timeout 5000' '" + db_file + "' \"" + sql + "\" 2>&1";
  return std::system(cmd.c_str());
}

// Adds a JobCtrl row through the table layer (creating the table when missing).
// `fields` are set as text, except those ending in "#" (integers) or "?" (logical).
inline void AddJobRow(const std::string& shared_folder, const std::string& code,
                      const std::map<std::string, std::string>& fields) {
  Globals().Source = "2";
  JobCtrl_Table table;
  table.OpenJobCtrl(0, shared_folder);
  table.Append();
  table.sStr("CODE", code);
  for (const auto& [name, value] : fields) {
    if (name.back() == '#') {
      table.sInt(name.substr(0, name.size() - 1), std::stoll(value));
    } else if (name.back() == '?') {
      table.sBool(name.substr(0, name.size() - 1), value == "1");
    } else {
      table.sStr(name, value);
    }
  }
  table.PostRec();
  table.CloseTable();
}

// Local calendar date `days_from_today` away, as "YYYY-MM-DD", "MM/DD/YYYY",
// "YYMMDD" and the Unix time of that day's noon.
struct DayText {
  std::string iso;
  std::string mdy;
  std::string ymd6;
  time_t noon;
};

inline DayText Day(int days_from_today) {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  t.tm_hour = 12;
  t.tm_min = t.tm_sec = 0;
  t.tm_mday += days_from_today;
  t.tm_isdst = -1;
  time_t noon = mktime(&t);
  localtime_r(&noon, &t);
  char iso[48], mdy[48], ymd6[48];
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  std::snprintf(mdy, sizeof mdy, "%02d/%02d/%04d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900);
  std::snprintf(ymd6, sizeof ymd6, "%02d%02d%02d", (t.tm_year + 1900) % 100, t.tm_mon + 1,
                t.tm_mday);
  return {iso, mdy, ymd6, noon};
}

// Sets a file's access and modification time.
inline void SetFileTime(const std::string& path, time_t when) {
  struct timeval times[2] = {{when, 0}, {when, 0}};
  if (utimes(path.c_str(), times) != 0) throw std::runtime_error("utimes failed for " + path);
}

}  // namespace velm::test
