// Helpers of the service tests: reading table files straight with SQLite (as
// an operator would), running the sqlite3 command, job rows and dates.
#pragma once

#include <sqlite3.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/uGlobal.h"
#include "db/JobCtrl0.h"

namespace velm::test {

using Row = std::map<std::string, std::string>;

// Every row the query returns; column names as stored, NULL as "".
inline std::vector<Row> QueryRows(const std::string& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + db_file + ": " + msg);
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error("bad query on " + db_file + ": " + msg);
  }
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row[sqlite3_column_name(stmt, i)] = text ? reinterpret_cast<const char*>(text) : "";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (rc != SQLITE_DONE) throw std::runtime_error("query failed on " + db_file);
  return rows;
}

inline std::string JobCtrlFile(const std::string& shared_folder) {
  return shared_folder + "JOBCTRL.ADT";
}

// The JobCtrl row of `code`; empty when there is none.
inline Row JobRow(const std::string& shared_folder, const std::string& code = "VMREMDIST") {
  auto rows =
      QueryRows(JobCtrlFile(shared_folder), "SELECT * FROM JOBCTRL WHERE CODE='" + code + "'");
  return rows.empty() ? Row() : rows.front();
}

// The entries of a daily log table, in the order written.
inline std::vector<Row> LogRows(const std::string& table_file) {
  std::string name = table_file.substr(table_file.rfind('/') + 1);
  name = name.substr(0, name.find('.'));
  return QueryRows(table_file, "SELECT * FROM \"" + name + "\" ORDER BY rowid");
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
