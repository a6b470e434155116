/*
 * Reads SQLite table files read-only and hands rows back as maps from column name to text.
 * ForEachRow is the shared step loop. QueryTableFile first asks the file's _fielddefs catalogue
 * which fields are dates or time stamps, then rewrites those values from stored year-first order
 * into month/day/year. LogTableRows reads the table named after the file.
 */
#include "support/TableFile.h"

#include <memory>
#include <set>
#include <stdexcept>

namespace velm::test {

void ForEachRow(sqlite3* db, const std::string& where, const std::string& sql,
                const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error("bad query on " + where + ": " + sqlite3_errmsg(db));
  // Finalizes the statement on every way out, including an exception thrown by row.
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) row(raw);
  if (rc != SQLITE_DONE)
    throw std::runtime_error("query failed on " + where + ": " + sqlite3_errmsg(db));
}

namespace {

// The fields a table declares as dates or time stamps (none for a file
// without the table layer's catalogue).
std::set<std::string> DatedFields(sqlite3* db, const std::string& file) {
  std::set<std::string> names;
  sqlite3_stmt* raw = nullptr;
  // A failed prepare means the file has no _fielddefs table, so no field is treated as a date and
  // nothing is thrown.
  if (sqlite3_prepare_v2(db, "SELECT name FROM _fielddefs WHERE type IN ('Date', 'TimeStamp')", -1,
                         &raw, nullptr) != SQLITE_OK)
    return names;
  sqlite3_finalize(raw);
  ForEachRow(db, file, "SELECT name FROM _fielddefs WHERE type IN ('Date', 'TimeStamp')",
             [&](sqlite3_stmt* stmt) {
               names.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
             });
  return names;
}

// A stored "YYYY-MM-DD[ hh:mm:ss]" in the form the table layer gives it,
// "MM/DD/YYYY[ hh:mm:ss]", so that tests compare one form whichever way they read.
std::string TableLayerDate(const std::string& stored) {
  // Shorter or differently shaped text passes through unchanged; otherwise characters 5-6, 8-9 and
  // 0-3 become month, day and year, and anything from index 10 on, such as a time, is kept as it
  // is.
  if (stored.size() < 10 || stored[4] != '-' || stored[7] != '-') return stored;
  return stored.substr(5, 2) + "/" + stored.substr(8, 2) + "/" + stored.substr(0, 4) +
         stored.substr(10);
}

}  // namespace

std::vector<TableRow> QueryTableFile(const std::string& file, const std::string& sql) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Owns the handle even when the open failed, since SQLite can hand one back along with its error
  // message; a null handle at that point means memory ran out.
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  if (opened != SQLITE_OK)
    throw std::runtime_error("cannot open " + file + ": " +
                             (raw ? sqlite3_errmsg(raw) : "out of memory"));
  // Waits up to 5 seconds for another connection's lock instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 5000);
  const std::set<std::string> dated = DatedFields(raw, file);
  std::vector<TableRow> rows;
  ForEachRow(raw, file, sql, [&](sqlite3_stmt* stmt) {
    TableRow row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      const std::string name = sqlite3_column_name(stmt, i);
      std::string value = text ? reinterpret_cast<const char*>(text) : "";
      if (dated.count(name)) value = TableLayerDate(value);
      row[name] = value;
    }
    rows.push_back(std::move(row));
  });
  return rows;
}

std::vector<TableRow> LogTableRows(const std::string& file) {
  // "/x/LOG.adt" gives table "LOG"; a name without '/' is used whole, because rfind's npos plus
  // one wraps to 0.
  std::string table = file.substr(file.rfind('/') + 1);
  table = table.substr(0, table.find('.'));
  return QueryTableFile(file, "SELECT * FROM \"" + table + "\" ORDER BY rowid");
}

}  // namespace velm::test
