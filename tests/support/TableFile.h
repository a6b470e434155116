// Reading table files straight with SQLite, as an operator's sqlite3 session
// would: the one row reader of the tests.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velm::test {

// Column name as stored -> value as text; NULL reads as "". Dates and time
// stamps read as the table layer gives them ("MM/DD/YYYY[ hh:mm:ss]").
using TableRow = std::map<std::string, std::string>;

// Runs `sql` on an open connection and calls `row` for each result row;
// throws std::runtime_error naming `where` when the query cannot run or fails.
void ForEachRow(sqlite3* db, const std::string& where, const std::string& sql,
                const std::function<void(sqlite3_stmt*)>& row);

// Every row `sql` returns from a table file opened read-only.
std::vector<TableRow> QueryTableFile(const std::string& file, const std::string& sql);

// The entries of a daily log table file ("<folder>/<TABLE>.adt"), in the order written.
std::vector<TableRow> LogTableRows(const std::string& file);

}  // namespace velm::test
