// Small helpers for the table-layer tests: a raw SQLite connection standing
// in for an operator's sqlite3 session, a table class of the tests' own, and
// forked children that use the table layer in another process.
#pragma once

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/uGlobal.h"
#include "db/zADS.h"
#include "support/TableFile.h"
#include "support/TestSupport.h"
#include "util/uLogFile.h"

namespace velm::test {

// A plain SQLite connection, as an operator's sqlite3 command would have.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + message);
    }
  }
  // Every row of the result, columns joined by "|", NULL as "<null>".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    ForEachRow(db_, sql, sql, [&](sqlite3_stmt* stmt) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += "|";
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "<null>";
      }
      rows.push_back(row);
    });
    return rows;
  }
  std::string Value(const std::string& sql) {
    const std::vector<std::string> rows = Rows(sql);
    return rows.empty() ? "<none>" : rows.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// A small table of the tests: every kind of field the services use, keyed by
// CODE, with a second index on NAME.
class PeopleTable : public TOrbAdsTable {
 public:
  std::vector<std::string> extra_fields;  // "NAME,letter,length" added at the end

  void DefineFields() override {
    FieldDefList.clear();
    AddField("CODE", 'C', 10, 0);
    AddField("NAME", 'C', 20, 0);
    AddField("COUNT", 'N', 5, 0);
    AddField("RATE", 'N', 8, 2);
    AddField("FLAG", 'L', 1, 0);
    AddField("DAY", 'D', 8, 0);
    AddField("NOTES", 'M', 10, 0);
    for (const std::string& extra : extra_fields)
      AddField(extra.substr(0, extra.find(',')), extra[extra.find(',') + 1],
               std::stoi(extra.substr(extra.rfind(',') + 1)), 0);
  }
  std::string ClassName() const override { return "PeopleTable"; }
  void Open(const std::string& folder, bool with_indexes = true) {
    SetupTable(0, 1, 512, "People", folder);
    if (with_indexes) {
      AddIndex("PRIMARY", "CODE", "", true);
      AddIndex("BYNAME", "NAME", "", false);
    }
    OpenDB();
  }
  void Add(const std::string& code, const std::string& name, int count = 0) {
    Append();
    sStr("CODE", code);
    sStr("NAME", name);
    sInt("COUNT", count);
    PostRec();
  }
};

// Each test writes its error files into its own folder, never "/".
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetErrorLogFolder(dir.path());
    Globals().Source = "1";
    Globals().ExeName = "VMREMDIST";
  }
  TempDir dir;
};

// Runs `body` in a forked child, which ends with its result as exit code.
inline pid_t ForkChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    _exit(code);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

inline int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velm::test
