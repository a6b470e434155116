// RAII over the SQLite C API for the table engine: one connection, its
// statements (owned or cached), transactions, and identifier quoting. Values
// reach SQL only through bound parameters; identifiers only from the program's
// own definitions, checked by IsPlainIdentifier and quoted by QuoteIdent
// (AdsEngine.h).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>

#include "db/AdsEngine.h"

namespace velm {

class SqliteStmt {
 public:
  SqliteStmt() = default;
  // `owned`: finalized on destruction; otherwise (a cached statement) reset
  // and its bindings cleared, ready for the next user.
  SqliteStmt(sqlite3* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}
  SqliteStmt(SqliteStmt&& other) noexcept;
  SqliteStmt& operator=(SqliteStmt&& other) noexcept;
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;
  ~SqliteStmt();

  void BindNull(int index);
  void BindInt(int index, int64_t value);
  void BindDouble(int index, double value);
  void BindText(int index, const std::string& value);
  void BindBlob(int index, const std::string& value);

  // True when a row is ready; false when the statement is done. Raises the
  // engine error mapped from the SQLite result.
  bool Step();
  // Runs to completion, ignoring rows.
  void Run();
  void Reset();

  int ColumnCount() const;
  int ColumnType(int column) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, ...
  int64_t ColumnInt(int column) const;
  double ColumnDouble(int column) const;
  std::string ColumnText(int column) const;
  std::string ColumnBlob(int column) const;

 private:
  void Check(int rc) const;
  void Release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;
};

class SqliteDb {
 public:
  SqliteDb() = default;
  // Opens an existing file (or creates one when `create`); raises the engine
  // error mapped from the SQLite result.
  SqliteDb(const std::string& path, bool create);
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  bool IsOpen() const { return db_ != nullptr; }
  sqlite3* get() const { return db_; }
  const std::string& path() const { return path_; }

  // A statement of its own (finalized when it goes).
  SqliteStmt Prepare(const std::string& sql);
  // A statement kept for the life of the connection; the returned object
  // resets it when it goes.
  SqliteStmt Cached(const std::string& sql);
  // One statement, run to completion.
  void Exec(const std::string& sql);
  int64_t LastInsertRowid() const;
  int Changes() const;
  void Close();

  [[noreturn]] void Fail(int rc) const;

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when it goes uncommitted.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDb& db);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  void Commit();

 private:
  SqliteDb& db_;
  bool nested_ = false;
  bool done_ = false;
};

}  // namespace velm
