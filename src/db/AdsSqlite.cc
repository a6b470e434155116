/*
 * Wraps the SQLite C API in move-only owners. SqliteDb opens one connection and keeps a map from
 * SQL text to persistent prepared statements. SqliteStmt either owns a statement (from Prepare,
 * finalized when it goes) or borrows a cached one (from Cached, reset and unbound when it goes).
 * Every failing call raises through AdsFailSqlite, with the database file's path added to SQLite's
 * message. SqliteTransaction begins only when the connection is in autocommit, so an inner use
 * joins the caller's transaction. A borrowed SqliteStmt must go before its SqliteDb closes,
 * because Close finalizes every cached statement.
 */
#include "db/AdsSqlite.h"

#include <utility>

#include "db/AdsSqliteEngine.h"

namespace velm {

// --- SqliteStmt ---------------------------------------------------------------

SqliteStmt::SqliteStmt(SqliteStmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      owned_(other.owned_) {}

SqliteStmt& SqliteStmt::operator=(SqliteStmt&& other) noexcept {
  if (this != &other) {
    // The statement held so far is released first (finalized if owned, reset if borrowed) so it is
    // not lost when the new one replaces it.
    Release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    // owned_ is copied, not exchanged: the source keeps its flag, but with stmt_ now null its
    // Release returns at once.
    owned_ = other.owned_;
  }
  return *this;
}

SqliteStmt::~SqliteStmt() {
  Release();
}

// Runs more than once without harm, since stmt_ is nulled at the end and a null statement returns
// early.
void SqliteStmt::Release() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    // A statement left stepping would keep its read snapshot open.
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps bindings, so a cached statement is also unbound here; a later user
    // binding fewer parameters would otherwise run with the old values.
    sqlite3_clear_bindings(stmt_);
  }
  stmt_ = nullptr;
}

// SQLite's own text says nothing of which file failed: the table's path is added.
static std::string NamingTable(sqlite3* db, const std::string& message) {
  // With no connection, or no file name for the main database, the message is returned unchanged;
  // otherwise "database is locked" becomes "database is locked: /data/jobs" for a file at that
  // path.
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  return file && *file ? message + ": " + file : message;
}

void SqliteStmt::Check(int rc) const {
  // Used after each bind: any result other than SQLITE_OK raises, with the connection's current
  // message.
  if (rc != SQLITE_OK) AdsFailSqlite(rc, NamingTable(db_, sqlite3_errmsg(db_)));
}

void SqliteStmt::BindNull(int index) {
  Check(sqlite3_bind_null(stmt_, index));
}
void SqliteStmt::BindInt(int index, int64_t value) {
  Check(sqlite3_bind_int64(stmt_, index, value));
}
void SqliteStmt::BindDouble(int index, double value) {
  Check(sqlite3_bind_double(stmt_, index, value));
}
void SqliteStmt::BindText(int index, const std::string& value) {
  // The size is passed explicitly, so embedded NUL bytes are kept. SQLITE_TRANSIENT makes SQLite
  // copy the bytes, so `value` may go as soon as the call returns.
  Check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT));
}
void SqliteStmt::BindBlob(int index, const std::string& value) {
  Check(sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT));
}

bool SqliteStmt::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset. The reset then ends the failed run, so a cached
  // statement holds no read snapshot or lock when the error propagates.
  const std::string message = NamingTable(db_, sqlite3_errmsg(db_));
  sqlite3_reset(stmt_);
  AdsFailSqlite(rc, message);
}

void SqliteStmt::Run() {
  while (Step()) {
  }
  // The reset lets the same statement be run again, with the bindings it already has.
  sqlite3_reset(stmt_);
}

void SqliteStmt::Reset() {
  sqlite3_reset(stmt_);
}

int SqliteStmt::ColumnCount() const {
  return sqlite3_column_count(stmt_);
}
int SqliteStmt::ColumnType(int column) const {
  return sqlite3_column_type(stmt_, column);
}
int64_t SqliteStmt::ColumnInt(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
double SqliteStmt::ColumnDouble(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string SqliteStmt::ColumnText(int column) const {
  // The text pointer is fetched before the byte count, so the count is the length of that text. A
  // NULL column yields a null pointer and so an empty string; only ColumnType tells NULL from ''.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : "";
}

std::string SqliteStmt::ColumnBlob(int column) const {
  const void* blob = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  // A NULL column and a zero-length blob both come back as an empty string.
  return blob ? std::string(static_cast<const char*>(blob), static_cast<size_t>(size)) : "";
}

// --- SqliteDb -----------------------------------------------------------------

SqliteDb::SqliteDb(const std::string& path, bool create) : path_(path) {
  // NOMUTEX leaves thread serialization to the caller. NOFOLLOW refuses a path that is a symbolic
  // link. Without `create`, a missing file fails to open instead of becoming an empty database.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW |
                    (create ? SQLITE_OPEN_CREATE : 0);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a connection even on failure. Its message is preferred when
    // there is one, and the connection is closed either way.
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    AdsFailSqlite(rc, message + ": " + path);
  }
  db_ = db;
  // Extended codes let AdsCodeForSqlite tell SQLITE_CONSTRAINT_UNIQUE from other constraint
  // failures, and SQLITE_CORRUPT_INDEX from plain corruption.
  sqlite3_extended_result_codes(db_, 1);
  // A double-quoted name that is not a column must be an error, never a string.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      cache_(std::move(other.cache_)) {
  // A moved-from map is only valid-but-unspecified, so it is cleared. The source's Close then
  // cannot finalize statements this object now owns.
  other.cache_.clear();
}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

SqliteDb::~SqliteDb() {
  Close();
}

void SqliteDb::Close() {
  // Cached statements are finalized before the connection closes; each borrowed SqliteStmt must
  // already be gone.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void SqliteDb::Fail(int rc) const {
  AdsFailSqlite(rc, NamingTable(db_, sqlite3_errmsg(db_)));
}

SqliteStmt SqliteDb::Prepare(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) Fail(rc);
  return SqliteStmt(db_, stmt, true);
}

// Keyed by the exact SQL text, so two spellings of one query get two entries. Two live borrows of
// the same text share one statement, and the first to go resets it under the other.
SqliteStmt SqliteDb::Cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) Fail(rc);
    it = cache_.emplace(sql, stmt).first;
  }
  return SqliteStmt(db_, it->second, false);
}

void SqliteDb::Exec(const std::string& sql) {
  // Only the first statement in `sql` is prepared (no tail pointer is asked for), so any text
  // after it does not run.
  Prepare(sql).Run();
}

int64_t SqliteDb::LastInsertRowid() const {
  return sqlite3_last_insert_rowid(db_);
}
int SqliteDb::Changes() const {
  return sqlite3_changes(db_);
}

// --- SqliteTransaction ------------------------------------------------------

// Inside a transaction already open (the caller's), it is part of that one:
// the outer one commits or rolls back.
SqliteTransaction::SqliteTransaction(SqliteDb& db)
    : db_(db), nested_(sqlite3_get_autocommit(db.get()) == 0) {
  // Nesting is read from the connection: autocommit off means a transaction is already open.
  // IMMEDIATE takes the write lock at once, waiting up to the busy timeout.
  if (!nested_) db_.Cached("BEGIN IMMEDIATE").Run();
}

SqliteTransaction::~SqliteTransaction() {
  // The result is ignored because a destructor must not throw. A nested object never rolls back;
  // the outer one decides.
  if (!done_ && !nested_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::Commit() {
  // A failing COMMIT throws from Run before done_ is set, so the destructor then rolls the
  // transaction back.
  if (!nested_) db_.Cached("COMMIT").Run();
  done_ = true;
}

}  // namespace velm
