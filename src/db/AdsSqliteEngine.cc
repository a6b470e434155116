/*
 * Implements the table engine on SQLite files. Each table is one database file holding a data
 * table named after the file's base name, plus two catalogue tables describing its fields and
 * indexes. AdsSqliteEngine creates, opens, lists, drops and replaces these files. Open checks the
 * file with stat and access before building a SqliteBackend, which takes an AdsTableLock, then
 * opens the connection; it closes the connection before releasing the lock. The backend serves the
 * table handle's reads, writes, orderings and index rebuilds with SQL built only from catalogued,
 * quoted names, and values always bound. SQLite and errno failures map to the codes tabled below.
 */
#include "db/AdsSqliteEngine.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "db/AdsSqlite.h"
#include "db/AdsTableLock.h"
#include "util/AtomicFile.h"
#include "util/VelmError.h"

namespace velm {

// ---------------------------------------------------------------------------
// Conditions and the codes they raise. This is the whole mapping.
//
//   condition                                                    code
//   ------------------------------------------------------------ ----
//   table file missing, or its folder (ENOENT, ENOTDIR)          7041
//   table file unusable: permission denied, not a regular file,
//     not a database (SQLITE_NOTADB), damaged (SQLITE_CORRUPT),
//     cannot be opened (SQLITE_CANTOPEN, SQLITE_PERM), or
//     lacking the data table, its field catalogue or a
//     catalogued column                                          7008
//   table file read-only: owner write permission clear, or a
//     read-only file system (EROFS, SQLITE_READONLY)             7013
//   damaged or missing index: a catalogued index absent from
//     the file or with other columns, order or uniqueness;
//     SQLITE_CORRUPT_INDEX                                       7038
//   record locked by another process or table object             5035
//   exclusive open while others have the table open, or any
//     open while it is held exclusive                            9001
//   write lock still busy after the busy timeout (SQLITE_BUSY,
//     SQLITE_LOCKED)                                             9002
//   edit or lock without a current record                        9003
//   current record deleted by another program before post        9004
//   unique index would hold a key twice (SQLITE_CONSTRAINT_*)    9005
//   field list, index expression or name refused                 9006
//   table encryption asked for                                   9008
//   find by key in natural order, or an unknown index            9009
//   progress callback answered "abort" (SQLITE_INTERRUPT)        9010
//   write outside edit or insert mode                            9011
//   device full (ENOSPC, EDQUOT, SQLITE_FULL)                    9012
//   device read or write failed (EIO, SQLITE_IOERR)              9013
//   anything else                                                9099
// ---------------------------------------------------------------------------
namespace {

struct SqliteCodeRow {
  // A primary code with `extended` false matches every extended code of that family; matching uses
  // the low byte of the result.
  int rc;         // extended result code, or a primary code for the whole family
  bool extended;  // match the full code, not its primary part
  int code;
};

// Rows are searched in order and the first match wins, so exact extended rows must precede family
// rows. SQLITE_CORRUPT_INDEX belongs to the SQLITE_CORRUPT family and would otherwise map to
// kCannotOpen. Constraint failures other than UNIQUE and PRIMARY KEY match no row and become
// kEngineFailure.
constexpr SqliteCodeRow kSqliteCodes[] = {
    {SQLITE_CORRUPT_INDEX, true, ads_code::kIndexDamaged},
    {SQLITE_CONSTRAINT_UNIQUE, true, ads_code::kKeyViolation},
    {SQLITE_CONSTRAINT_PRIMARYKEY, true, ads_code::kKeyViolation},
    {SQLITE_NOTADB, false, ads_code::kCannotOpen},
    {SQLITE_CORRUPT, false, ads_code::kCannotOpen},
    {SQLITE_CANTOPEN, false, ads_code::kCannotOpen},
    {SQLITE_PERM, false, ads_code::kCannotOpen},
    {SQLITE_AUTH, false, ads_code::kCannotOpen},
    {SQLITE_READONLY, false, ads_code::kReadOnly},
    {SQLITE_BUSY, false, ads_code::kBusy},
    {SQLITE_LOCKED, false, ads_code::kBusy},
    {SQLITE_INTERRUPT, false, ads_code::kAborted},
    {SQLITE_FULL, false, ads_code::kDiskFull},
    {SQLITE_IOERR, false, ads_code::kIOError},
};

// The busy timeout: short write contention (an operator's update, another
// job's heartbeat) waits instead of failing.
constexpr int kBusyTimeoutMs = 5000;

// Names of the catalogue tables that CreateTable puts in every table file beside the data table;
// LoadFields and LoadIndexes read them in `ord` order.
const char* const kFieldCatalogue = "_fielddefs";
const char* const kIndexCatalogue = "_indexdefs";

// What SQLite and the lock keep beside a table file.
const char* const kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// stat follows symbolic links. A directory, a device or a missing path all count as absent.
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Configure(SqliteDb& db) {
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // WAL lets readers keep reading while one writer writes, on every connection of a table.
  db.Exec("PRAGMA journal_mode=WAL");
  // FULL syncs at every commit. NORMAL in WAL mode may lose the latest commits on power loss, but
  // not the file's consistency.
  db.Exec(AdsSettings().durable_commits ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

void BindValue(SqliteStmt& stmt, int index, const AdsValue& value) {
  // Text and blob share the string `s`; only the kind decides the storage class SQLite records.
  switch (value.kind) {
    case AdsValue::Kind::kNull:
      stmt.BindNull(index);
      break;
    case AdsValue::Kind::kInteger:
      stmt.BindInt(index, value.i);
      break;
    case AdsValue::Kind::kReal:
      stmt.BindDouble(index, value.r);
      break;
    case AdsValue::Kind::kText:
      stmt.BindText(index, value.s);
      break;
    case AdsValue::Kind::kBlob:
      stmt.BindBlob(index, value.s);
      break;
  }
}

AdsValue ColumnValue(const SqliteStmt& stmt, int column) {
  // The storage class of the stored value decides the kind, not the column's declared type, so one
  // column can yield different kinds row by row. SQLITE_NULL falls to the default.
  switch (stmt.ColumnType(column)) {
    case SQLITE_INTEGER:
      return AdsValue::Integer(stmt.ColumnInt(column));
    case SQLITE_FLOAT:
      return AdsValue::Real(stmt.ColumnDouble(column));
    case SQLITE_TEXT:
      return AdsValue::Text(stmt.ColumnText(column));
    case SQLITE_BLOB:
      return AdsValue::Blob(stmt.ColumnBlob(column));
    default:
      return AdsValue::Null();
  }
}

void SyncFolder(const std::string& folder) {
  // An empty folder means the current directory. The directory fsync makes earlier renames in it
  // durable; a folder that cannot be opened is skipped silently.
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

std::string OrderBy(const AdsIndexDesc* index) {
  // The rowid comes last so the order is total: equal keys keep insertion order, reversed when
  // descending. For an expression of NAME;CITY, descending, the result is the quoted NAME DESC,
  // the quoted CITY DESC, rowid DESC. With no index the order is by rowid alone.
  if (!index) return "rowid";
  const std::string direction = index->descending ? " DESC" : "";
  std::string order;
  for (const std::string& segment : AdsSplit(index->expression, ';'))
    order += QuoteIdent(segment) + direction + ", ";
  return order + "rowid" + direction;
}

class SqliteBackend : public AdsTableBackend {
 public:
  // lock_ is declared before db_, so the table lock is held before the file is opened. The file is
  // opened without create, so a file removed after Open's checks fails here instead of coming back
  // empty.
  SqliteBackend(const std::string& path, bool exclusive)
      : path_(path),
        table_(AdsBaseNameOf(path)),
        lock_(std::make_unique<AdsTableLock>(
            path, exclusive ? AdsTableLock::Use::kExclusive : AdsTableLock::Use::kShared)),
        db_(path, false) {
    Configure(db_);
  }
  // Explicit order: the connection closes before the lock is released, so no other process gets
  // the lock while this one still has the file open.
  ~SqliteBackend() override {
    db_.Close();
    lock_.reset();
  }

  std::vector<AdsFieldDesc> LoadFields() override;
  std::vector<AdsIndexDesc> LoadIndexes() override;
  void CheckIndexesPresent(const std::vector<AdsIndexDesc>& indexes) override;
  bool SelectRow(int64_t rowid, std::vector<AdsValue>& row) override;
  std::vector<int64_t> Order(const AdsIndexDesc* index) override;
  bool FirstRowid(const AdsIndexDesc* index, int64_t& rowid) override;
  int64_t Count() override;
  bool FindRowid(const AdsIndexDesc& index, const std::vector<AdsValue>& keys, bool prefix_last,
                 int64_t& rowid) override;
  bool Update(int64_t rowid, const std::vector<size_t>& set, const std::vector<AdsValue>& values,
              std::vector<AdsValue>& row) override;
  int64_t Insert(const std::vector<size_t>& set, std::vector<AdsValue>& values,
                 std::vector<AdsValue>& row) override;
  bool TryLockRecord(int64_t rowid) override { return lock_->TryLockRecord(rowid); }
  void UnlockRecords() override { lock_->UnlockRecords(); }
  void RebuildIndexes(const std::vector<AdsIndexBuild>& builds, bool drop_others,
                      const AdsProgress& progress) override;
  void ScanRows(const std::function<void(int64_t, const std::vector<AdsValue>&)>& row) override;
  void ScanRowsAfter(
      int64_t after, int64_t limit,
      const std::function<void(int64_t, const std::vector<AdsValue>&)>& row) override;
  void InsertRows(const std::vector<size_t>& set,
                  const std::function<bool(std::vector<AdsValue>&)>& next) override;
  // BEGIN IMMEDIATE: the write lock is taken (or waited for) at the start,
  // so a commit never fails for a writer that came in between.
  void BeginTransaction() override { db_.Cached("BEGIN IMMEDIATE").Run(); }
  void CommitTransaction() override { db_.Cached("COMMIT").Run(); }
  // ROLLBACK is sent only while a transaction is open, because SQLite refuses it otherwise. Its
  // result is ignored to keep the call noexcept.
  void RollbackTransaction() noexcept override {
    if (sqlite3_get_autocommit(db_.get()) == 0)
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  const std::string& InsertSql(const std::vector<size_t>& set);
  const std::string& UpdateSql(const std::vector<size_t>& set);
  void WriteIndex(const AdsIndexBuild& build);

  std::string path_;
  std::string table_;  // SQL table name: the file's base name
  std::unique_ptr<AdsTableLock> lock_;
  SqliteDb db_;
  // The fields in catalogue order. Every `set` vector holds indexes into this list, and every
  // `values` vector is indexed by field number.
  std::vector<AdsFieldDesc> fields_;
  // Built by LoadFields: rowid as column 0, then field i as column i+1, filtered by `rowid = ?1`.
  // SelectRow, ScanRows and ScanRowsAfter need LoadFields to have run first.
  std::string select_row_sql_;
  // A table is written with a few field sets again and again (the heartbeat,
  // a log row): their statements' text is built once per set.
  std::map<std::vector<size_t>, std::string> insert_sql_, update_sql_;
};

std::vector<AdsFieldDesc> SqliteBackend::LoadFields() {
  // The data table takes the file's name, also after the file was renamed
  // (a restructured table is built under another name).
  std::vector<std::string> tables;
  {
    // Underscore is a LIKE wildcard, so it is escaped to match literally; only SQLite's own
    // sqlite_ tables are left out here.
    SqliteStmt list = db_.Prepare(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
        "ESCAPE '\\'");
    while (list.Step()) {
      const std::string name = list.ColumnText(0);
      if (!AdsIsReservedName(name)) tables.push_back(name);
    }
  }
  const bool present = std::any_of(tables.begin(), tables.end(),
                                   [&](const std::string& n) { return AdsSameText(n, table_); });
  if (!present) {
    // Renaming is attempted only when exactly one candidate table exists and its name can be
    // quoted; no table, or several, cannot be resolved.
    if (tables.size() != 1 || !IsPlainIdentifier(tables[0]))
      AdsFail(ads_code::kCannotOpen, "The file holds no table " + table_ + ": " + path_);
    // Runs outside any transaction and is kept in the file, so later opens find the data table
    // under the file's name.
    db_.Exec("ALTER TABLE " + QuoteIdent(tables[0]) + " RENAME TO " + QuoteIdent(table_));
  }

  // Field numbers may now stand for other columns, so statement text cached per field set is
  // dropped too.
  fields_.clear();
  insert_sql_.clear();
  update_sql_.clear();
  // A missing or malformed catalogue surfaces as EAdsDatabaseError, either from SQLite or thrown
  // on purpose below, and all such failures end as kCannotOpen.
  try {
    SqliteStmt list = db_.Prepare(std::string("SELECT name, type, length, decimals FROM ") +
                                  QuoteIdent(kFieldCatalogue) + " ORDER BY ord");
    while (list.Step()) {
      AdsFieldDesc field;
      field.name = AdsUpper(list.ColumnText(0));
      field.type = LetterOfTypeName(list.ColumnText(1));
      field.length = static_cast<int>(list.ColumnInt(2));
      field.decimals = static_cast<int>(list.ColumnInt(3));
      // A type name LetterOfTypeName does not know (0), or a name that cannot be quoted, rejects
      // the whole catalogue.
      if (field.type == 0 || !IsPlainIdentifier(field.name)) throw EAdsDatabaseError("", 0);
      fields_.push_back(field);
    }
  } catch (const EAdsDatabaseError&) {
    AdsFail(ads_code::kCannotOpen, "The table has no valid field catalogue: " + path_);
  }

  std::vector<std::string> columns;
  {
    SqliteStmt info = db_.Prepare("SELECT name FROM pragma_table_info(?1)");
    info.BindText(1, table_);
    while (info.Step()) columns.push_back(info.ColumnText(0));
  }
  select_row_sql_ = "SELECT rowid";
  for (const AdsFieldDesc& field : fields_) {
    // Every catalogued field must exist as a column. Extra columns are allowed and are never read.
    if (std::none_of(columns.begin(), columns.end(),
                     [&](const std::string& c) { return AdsSameText(c, field.name); }))
      AdsFail(ads_code::kCannotOpen, "The table lacks its field " + field.name + ": " + path_);
    select_row_sql_ += ", " + QuoteIdent(field.name);
  }
  select_row_sql_ += " FROM " + QuoteIdent(table_) + " WHERE rowid = ?1";
  return fields_;
}

std::vector<AdsIndexDesc> SqliteBackend::LoadIndexes() {
  std::vector<AdsIndexDesc> indexes;
  SqliteStmt list =
      db_.Prepare(std::string("SELECT name, expression, condition, is_unique, descending FROM ") +
                  QuoteIdent(kIndexCatalogue) + " ORDER BY ord");
  while (list.Step()) {
    AdsIndexDesc index;
    index.name = AdsUpper(list.ColumnText(0));
    index.expression = AdsUpper(list.ColumnText(1));
    index.condition = list.ColumnText(2);
    index.unique = list.ColumnInt(3) != 0;
    index.descending = list.ColumnInt(4) != 0;
    indexes.push_back(index);
  }
  return indexes;
}

// Each catalogued index is compared with SQLite's own record: presence by name, uniqueness, key
// columns in order, and direction. For an expression of NAME;CITY, descending, SQLite must have
// exactly the key columns NAME then CITY, both DESC. Any difference raises kIndexDamaged.
void SqliteBackend::CheckIndexesPresent(const std::vector<AdsIndexDesc>& indexes) {
  for (const AdsIndexDesc& index : indexes) {
    bool found = false, unique = false;
    {
      SqliteStmt list = db_.Cached("SELECT name, \"unique\" FROM pragma_index_list(?1)");
      list.BindText(1, table_);
      // The list is read to its end; the last matching name decides `unique`.
      while (list.Step()) {
        if (AdsSameText(list.ColumnText(0), index.name)) {
          found = true;
          unique = list.ColumnInt(1) != 0;
        }
      }
    }
    std::vector<std::string> columns;
    bool order_matches = true;
    if (found) {
      SqliteStmt info = db_.Cached(
          "SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
      info.BindText(1, index.name);
      while (info.Step()) {
        columns.push_back(AdsUpper(info.ColumnText(0)));
        // Each key column's direction must equal the index's one flag, so an index with mixed
        // directions never matches.
        if ((info.ColumnInt(1) != 0) != index.descending) order_matches = false;
      }
    }
    if (!found || unique != index.unique || !order_matches ||
        columns != AdsSplit(index.expression, ';'))
      AdsFail(ads_code::kIndexDamaged,
              "Index " + index.name + " of " + path_ + " is missing or damaged");
  }
}

bool SqliteBackend::SelectRow(int64_t rowid, std::vector<AdsValue>& row) {
  SqliteStmt select = db_.Cached(select_row_sql_);
  select.BindInt(1, rowid);
  // False when no row has this rowid. Otherwise `row` is resized to one value per field.
  if (!select.Step()) return false;
  row.resize(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) row[i] = ColumnValue(select, static_cast<int>(i + 1));
  return true;
}

// Reads every rowid in index order into memory. Each ordering is a different SQL text, so it gets
// its own cache entry.
std::vector<int64_t> SqliteBackend::Order(const AdsIndexDesc* index) {
  std::vector<int64_t> order;
  SqliteStmt select =
      db_.Cached("SELECT rowid FROM " + QuoteIdent(table_) + " ORDER BY " + OrderBy(index));
  while (select.Step()) order.push_back(select.ColumnInt(0));
  return order;
}

bool SqliteBackend::FirstRowid(const AdsIndexDesc* index, int64_t& rowid) {
  SqliteStmt select = db_.Cached("SELECT rowid FROM " + QuoteIdent(table_) + " ORDER BY " +
                                 OrderBy(index) + " LIMIT 1");
  if (!select.Step()) return false;
  rowid = select.ColumnInt(0);
  return true;
}

int64_t SqliteBackend::Count() {
  SqliteStmt count = db_.Cached("SELECT count(*) FROM " + QuoteIdent(table_));
  // count(*) always returns one row, so the result of Step is not checked.
  count.Step();
  return count.ColumnInt(0);
}

// Keys match the index's leading segments one by one; there must be no more keys than segments.
// For index NAME;CITY with keys Smith, Lo and prefix_last, the WHERE is NAME IS ?1 AND
// substr(CITY, 1, length(?2)) = ?2, taking the first such row in index order. IS makes a null key
// match NULL. With no keys it returns the index's first row.
bool SqliteBackend::FindRowid(const AdsIndexDesc& index, const std::vector<AdsValue>& keys,
                              bool prefix_last, int64_t& rowid) {
  const std::vector<std::string> segments = AdsSplit(index.expression, ';');
  std::string sql = "SELECT rowid FROM " + QuoteIdent(table_);
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string column = QuoteIdent(segments[i]);
    const std::string param = "?" + std::to_string(i + 1);
    sql += i == 0 ? " WHERE " : " AND ";
    if (prefix_last && i + 1 == keys.size())
      sql += "substr(" + column + ", 1, length(" + param + ")) = " + param;
    else
      sql += column + " IS " + param;
  }
  sql += " ORDER BY " + OrderBy(&index) + " LIMIT 1";
  SqliteStmt select = db_.Cached(sql);
  for (size_t i = 0; i < keys.size(); ++i) BindValue(select, static_cast<int>(i + 1), keys[i]);
  if (!select.Step()) return false;
  rowid = select.ColumnInt(0);
  return true;
}

// Fields keep the order given. Set {2, 0} gives SET f2 = ?1, f0 = ?2 WHERE rowid = ?3, and {0, 2}
// is a separate entry. The returned reference stays valid because std::map never moves its
// elements.
const std::string& SqliteBackend::UpdateSql(const std::vector<size_t>& set) {
  auto made = update_sql_.find(set);
  if (made != update_sql_.end()) return made->second;
  std::string sql = "UPDATE " + QuoteIdent(table_) + " SET ";
  for (size_t k = 0; k < set.size(); ++k) {
    if (k) sql += ", ";
    sql += QuoteIdent(fields_[set[k]].name) + " = ?" + std::to_string(k + 1);
  }
  sql += " WHERE rowid = ?" + std::to_string(set.size() + 1);
  return update_sql_.emplace(set, std::move(sql)).first->second;
}

bool SqliteBackend::Update(int64_t rowid, const std::vector<size_t>& set,
                           const std::vector<AdsValue>& values, std::vector<AdsValue>& row) {
  {
    SqliteStmt update = db_.Cached(UpdateSql(set));
    // Parameter k+1 takes the value of field set[k], so `values` is indexed by field number, not
    // by position in `set`.
    for (size_t k = 0; k < set.size(); ++k)
      BindValue(update, static_cast<int>(k + 1), values[set[k]]);
    update.BindInt(static_cast<int>(set.size() + 1), rowid);
    update.Run();
  }
  // The handle reads the record when it is asked for, as after an insert: most
  // edits (the heartbeat, a status) are never read back.
  row.clear();
  // True only when the UPDATE changed a row, that is when a row with this rowid exists.
  return db_.Changes() != 0;
}

// An empty set becomes DEFAULT VALUES, since SQL has no empty column list. Set {0, 3} gives (f0,
// f3) VALUES (?1, ?2).
const std::string& SqliteBackend::InsertSql(const std::vector<size_t>& set) {
  auto made = insert_sql_.find(set);
  if (made != insert_sql_.end()) return made->second;
  const std::string table = QuoteIdent(table_);
  std::string sql = "INSERT INTO " + table + " DEFAULT VALUES";
  if (!set.empty()) {
    std::string columns, params;
    for (size_t k = 0; k < set.size(); ++k) {
      if (k) {
        columns += ", ";
        params += ", ";
      }
      columns += QuoteIdent(fields_[set[k]].name);
      params += "?" + std::to_string(k + 1);
    }
    sql = "INSERT INTO " + table + " (" + columns + ") VALUES (" + params + ")";
  }
  return insert_sql_.emplace(set, std::move(sql)).first->second;
}

// An autonumber field (type 'A') that is not being set gets the column's maximum plus one: 42
// after 41, or 1 in an empty table. The maximum is read and the row inserted under one BEGIN
// IMMEDIATE, so two writers cannot draw the same number. Inside a caller's transaction this simply
// joins it. `values` must hold an entry for every field, since autonumbers are written into it.
int64_t SqliteBackend::Insert(const std::vector<size_t>& changed, std::vector<AdsValue>& values,
                              std::vector<AdsValue>& row) {
  std::vector<size_t> set = changed;
  std::unique_ptr<SqliteTransaction> tx;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].type != 'A' || std::find(set.begin(), set.end(), i) != set.end()) continue;
    if (!tx) tx = std::make_unique<SqliteTransaction>(db_);
    SqliteStmt next = db_.Cached("SELECT coalesce(max(" + QuoteIdent(fields_[i].name) +
                                 "), 0) + 1 FROM " + QuoteIdent(table_));
    next.Step();
    values[i] = AdsValue::Integer(next.ColumnInt(0));
    set.push_back(i);
  }
  // Sorting lets the same field combination, however the caller listed it, reuse one statement
  // text.
  std::sort(set.begin(), set.end());
  {
    SqliteStmt insert = db_.Cached(InsertSql(set));
    for (size_t k = 0; k < set.size(); ++k)
      BindValue(insert, static_cast<int>(k + 1), values[set[k]]);
    insert.Run();
  }
  const int64_t rowid = db_.LastInsertRowid();
  if (tx) tx->Commit();
  (void)row;  // read only when asked for: most appends are never read
  return rowid;
}

// Every 20000 SQLite virtual-machine instructions the progress callback is asked. A nonzero answer
// interrupts the running statement with SQLITE_INTERRUPT, which maps to kAborted, and the whole
// rebuild rolls back when `tx` goes. The guard is declared before `tx`, so it is destroyed after
// it: the handler stays in place until the rollback is done, and is removed on every exit.
void SqliteBackend::RebuildIndexes(const std::vector<AdsIndexBuild>& builds, bool drop_others,
                                   const AdsProgress& progress) {
  struct ProgressGuard {
    sqlite3* db;
    ~ProgressGuard() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
  } guard{db_.get()};
  sqlite3_progress_handler(
      db_.get(), 20000,
      [](void* p) { return (*static_cast<const AdsProgress*>(p))(50) != 0 ? 1 : 0; },
      const_cast<AdsProgress*>(&progress));
  SqliteTransaction tx(db_);
  if (drop_others) {
    // Catalogued or not: an index left by a half-done older rebuild goes too.
    std::vector<std::string> names;
    {
      // The UNION merges catalogued names with every index SQLite records as made by CREATE INDEX
      // (origin 'c'), without duplicates. Indexes that SQLite makes for UNIQUE or PRIMARY KEY
      // constraints cannot be dropped and are left out.
      SqliteStmt list = db_.Prepare(std::string("SELECT name FROM ") + QuoteIdent(kIndexCatalogue) +
                                    " UNION SELECT name FROM pragma_index_list(?1)"
                                    " WHERE origin = 'c'");
      list.BindText(1, table_);
      while (list.Step()) names.push_back(list.ColumnText(0));
    }
    for (const std::string& name : names) {
      // A name that cannot be quoted is skipped and its index stays.
      if (IsPlainIdentifier(name)) db_.Exec("DROP INDEX IF EXISTS " + QuoteIdent(name));
    }
    db_.Exec(std::string("DELETE FROM ") + QuoteIdent(kIndexCatalogue));
  }
  for (const AdsIndexBuild& build : builds) WriteIndex(build);
  tx.Commit();
}

// Inside the caller's transaction: (re)creates the index and its catalogue row.
void SqliteBackend::WriteIndex(const AdsIndexBuild& build) {
  const AdsIndexDesc& def = build.def;
  std::string column_list;
  for (const std::string& column : build.columns) {
    if (!column_list.empty()) column_list += ", ";
    column_list += QuoteIdent(column) + (def.descending ? " DESC" : "");
  }
  db_.Exec("DROP INDEX IF EXISTS " + QuoteIdent(def.name));
  db_.Exec(std::string("CREATE ") + (def.unique ? "UNIQUE " : "") + "INDEX " +
           QuoteIdent(def.name) + " ON " + QuoteIdent(table_) + " (" + column_list + ")");
  SqliteStmt drop =
      db_.Prepare(std::string("DELETE FROM ") + QuoteIdent(kIndexCatalogue) + " WHERE name = ?1");
  drop.BindText(1, def.name);
  drop.Run();
  SqliteStmt add = db_.Prepare(std::string("INSERT INTO ") + QuoteIdent(kIndexCatalogue) +
                               " (name, expression, condition, is_unique, descending)"
                               " VALUES (?1, ?2, ?3, ?4, ?5)");
  add.BindText(1, def.name);
  add.BindText(2, def.expression);
  add.BindText(3, def.condition);
  add.BindInt(4, def.unique ? 1 : 0);
  add.BindInt(5, def.descending ? 1 : 0);
  add.Run();
}

void SqliteBackend::ScanRows(
    const std::function<void(int64_t, const std::vector<AdsValue>&)>& row) {
  // select_row_sql_ with its rowid filter cut off, so every row is read in rowid order. `values`
  // is reused from row to row, so the callback must copy anything it keeps.
  SqliteStmt select =
      db_.Prepare(select_row_sql_.substr(0, select_row_sql_.find(" WHERE ")) + " ORDER BY rowid");
  std::vector<AdsValue> values(fields_.size());
  while (select.Step()) {
    for (size_t i = 0; i < fields_.size(); ++i)
      values[i] = ColumnValue(select, static_cast<int>(i + 1));
    row(select.ColumnInt(0), values);
  }
}

// Pages through the table by rowid. Passing the last rowid seen as `after` continues the scan;
// after = 100 with limit = 50 yields up to 50 rows with rowid 101 or more. A negative limit means
// no limit to SQLite. The statement is cached, so the callback must not start another
// ScanRowsAfter on this table.
void SqliteBackend::ScanRowsAfter(
    int64_t after, int64_t limit,
    const std::function<void(int64_t, const std::vector<AdsValue>&)>& row) {
  SqliteStmt select = db_.Cached(select_row_sql_.substr(0, select_row_sql_.find(" WHERE ")) +
                                 " WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
  select.BindInt(1, after);
  select.BindInt(2, limit);
  std::vector<AdsValue> values(fields_.size());
  while (select.Step()) {
    for (size_t i = 0; i < fields_.size(); ++i)
      values[i] = ColumnValue(select, static_cast<int>(i + 1));
    row(select.ColumnInt(0), values);
  }
}

// All rows go in under one transaction, and a failure on any of them undoes them all. `next` fills
// `values` by field number and returns false to stop. Fields outside `set` take their column
// default.
void SqliteBackend::InsertRows(const std::vector<size_t>& set,
                               const std::function<bool(std::vector<AdsValue>&)>& next) {
  SqliteTransaction tx(db_);
  SqliteStmt insert = db_.Prepare(InsertSql(set));
  std::vector<AdsValue> values;
  while (next(values)) {
    for (size_t k = 0; k < set.size(); ++k)
      BindValue(insert, static_cast<int>(k + 1), values[set[k]]);
    insert.Run();
  }
  tx.Commit();
}

// Holds the table with an AdsTableLock in kHold use for as long as it lives, with no database
// connection.
class SqliteHold : public AdsExclusiveHold {
 public:
  explicit SqliteHold(const std::string& path) : lock_(path, AdsTableLock::Use::kHold) {}

 private:
  AdsTableLock lock_;
};

// The table alone for the caller; null while another use holds it.
std::unique_ptr<AdsTableLock> TryExclusiveLock(const std::string& path) {
  try {
    return std::make_unique<AdsTableLock>(path, AdsTableLock::Use::kExclusive);
  } catch (const EAdsDatabaseError& e) {
    if (e.code() == ads_code::kTableInUse) return nullptr;
    throw;
  }
}

void RemoveWithCompanions(const std::string& path) {
  // Results are ignored, so missing companions, or a missing table, are not errors.
  unlink(path.c_str());
  for (const char* suffix : kCompanionSuffixes) unlink((path + suffix).c_str());
}

}  // namespace

// --- errors -------------------------------------------------------------------------

int AdsCodeForSqlite(int rc) {
  // SQLITE_CORRUPT_INDEX matches its exact row and gives kIndexDamaged. SQLITE_IOERR_WRITE has
  // SQLITE_IOERR as its low byte and gives kIOError. SQLITE_CONSTRAINT_NOTNULL matches no row and
  // gives kEngineFailure.
  for (const SqliteCodeRow& row : kSqliteCodes) {
    if (row.extended ? rc == row.rc : (rc & 0xff) == row.rc) return row.code;
  }
  return ads_code::kEngineFailure;
}

void AdsFailSqlite(int rc, const std::string& text) {
  AdsFail(AdsCodeForSqlite(rc), text);
}

// --- the engine -----------------------------------------------------------------------

bool AdsSqliteEngine::TableExists(const std::string& path) {
  // Only checks for a regular file at the path, not that it holds a table.
  return FileExists(path);
}

void AdsSqliteEngine::CreateTable(const std::string& path, const std::string& field_defs) {
  AdsClearLastError();
  // Parsing comes before any file is touched, so a bad definition leaves nothing behind.
  const std::vector<AdsFieldDesc> fields = AdsParseFieldDefs(field_defs);
  const std::string table = AdsBaseNameOf(path);
  if (!IsPlainIdentifier(table) || AdsIsReservedName(table))
    AdsFail(ads_code::kBadDefinition, "Invalid table name: " + AdsFileNameOf(path));

  // Built under a hidden name and linked into place whole, so no reader (nor
  // a crash) ever meets a half-made table, and a table made meanwhile by
  // another process is never overwritten.
  // The temporary is new (never a planted file or link) and carries the pid,
  // so what a killed creation left is swept by the next one.
  EraseDeadProcessTemps(path, ".new");
  // Temporaries with the ".new" suffix left by dead processes are cleared first. The new file's
  // name carries this process's id.
  std::unique_ptr<AtomicFile> file;
  try {
    file = std::make_unique<AtomicFile>(path, ProcessTempSuffix(".new"), 0644);
  } catch (const EInOutError& e) {
    AdsFail(AdsCodeForErrno(e.code()),
            "Cannot create table " + path + ": " + std::strerror(e.code()));
  }
  const std::string temp = file->temp_path();
  try {
    // Opened with create on the temporary path. FULL sync puts each commit on disk before the file
    // is linked into place.
    SqliteDb db(temp, true);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    db.Exec("PRAGMA synchronous=FULL");
    {
      // The catalogues and the data table are made in one transaction.
      SqliteTransaction tx(db);
      db.Exec(std::string("CREATE TABLE ") + QuoteIdent(kFieldCatalogue) +
              " (ord INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,"
              " length INTEGER NOT NULL, decimals INTEGER NOT NULL)");
      db.Exec(std::string("CREATE TABLE ") + QuoteIdent(kIndexCatalogue) +
              " (ord INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, expression TEXT NOT NULL,"
              " condition TEXT NOT NULL DEFAULT '', is_unique INTEGER NOT NULL,"
              " descending INTEGER NOT NULL)");
      std::string create = "CREATE TABLE " + QuoteIdent(table) + " (";
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i) create += ", ";
        create += QuoteIdent(fields[i].name) + " " + SqlTypeOf(fields[i].type);
        // Character fields default to '', so a row inserted without them holds '' and not NULL.
        if (fields[i].type == 'C') create += " DEFAULT ''";
      }
      db.Exec(create + ")");
      SqliteStmt insert = db.Prepare(std::string("INSERT INTO ") + QuoteIdent(kFieldCatalogue) +
                                     " (ord, name, type, length, decimals) VALUES (?, ?, ?, ?, ?)");
      for (size_t i = 0; i < fields.size(); ++i) {
        insert.BindInt(1, static_cast<int64_t>(i + 1));
        insert.BindText(2, fields[i].name);
        insert.BindText(3, TypeNameOfLetter(fields[i].type));
        insert.BindInt(4, fields[i].length);
        insert.BindInt(5, fields[i].decimals);
        // Run resets the statement, and each row binds all five parameters again.
        insert.Run();
      }
      tx.Commit();
    }
    // WAL is set only once the content is committed. Closing the last connection normally
    // checkpoints and removes the -wal file. A -wal file left behind would hold data that does not
    // follow the main file into place, so the creation fails instead.
    db.Exec("PRAGMA journal_mode=WAL");
    db.Close();
    if (FileExists(temp + "-wal"))
      AdsFail(ads_code::kEngineFailure, "The new table was not written whole: " + path);
    try {
      // kMustNotExist leaves a table made meanwhile by another process untouched. Its EEXIST is
      // swallowed, so this call returns normally in that case.
      file->Commit(AtomicFile::Policy::kMustNotExist);
    } catch (const EInOutError& e) {
      if (e.code() != EEXIST)
        AdsFail(AdsCodeForErrno(e.code()),
                "Cannot create table " + path + ": " + std::strerror(e.code()));
    }
  } catch (...) {
    // On any failure the temporary's journal files are removed before the error propagates.
    for (const char* suffix : kCompanionSuffixes) unlink((temp + suffix).c_str());
    throw;
  }
}

bool AdsSqliteEngine::DropIndexes(const std::string& path) {
  AdsClearLastError();
  // False while another use holds the table. A missing file counts as having no indexes, so the
  // result is true.
  const std::unique_ptr<AdsTableLock> lock = TryExclusiveLock(path);
  if (!lock) return false;
  if (!FileExists(path)) return true;
  SqliteDb db(path, false);
  Configure(db);
  std::vector<std::string> names;
  {
    SqliteStmt list = db.Prepare(std::string("SELECT name FROM ") + QuoteIdent(kIndexCatalogue) +
                                 " ORDER BY ord");
    while (list.Step()) names.push_back(list.ColumnText(0));
  }
  // Names are read first; all drops and the catalogue delete then commit together or not at all.
  SqliteTransaction tx(db);
  for (const std::string& name : names) {
    if (IsPlainIdentifier(name)) db.Exec("DROP INDEX IF EXISTS " + QuoteIdent(name));
  }
  db.Exec(std::string("DELETE FROM ") + QuoteIdent(kIndexCatalogue));
  tx.Commit();
  return true;
}

std::unique_ptr<AdsExclusiveHold> AdsSqliteEngine::HoldExclusive(const std::string& path) {
  return std::make_unique<SqliteHold>(path);
}

std::unique_ptr<AdsTableHandle> AdsSqliteEngine::Open(const std::string& path, bool exclusive,
                                                      bool check_indexes) {
  struct stat st;
  // The order of checks decides the code. A missing path maps through errno (7041). A non-regular
  // file gives kCannotOpen. A clear owner write bit or no write access gives kReadOnly, checked
  // before readability; no read access gives kCannotOpen. Only then is a backend built, which
  // locks and opens.
  if (stat(path.c_str(), &st) != 0) {
    const int err = errno;
    AdsFail(AdsCodeForErrno(err), "Cannot open table " + path + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) AdsFail(ads_code::kCannotOpen, "Not a table file: " + path);
  if ((st.st_mode & S_IWUSR) == 0 || access(path.c_str(), W_OK) != 0)
    AdsFail(ads_code::kReadOnly, "The table file is read-only: " + path);
  if (access(path.c_str(), R_OK) != 0)
    AdsFail(ads_code::kCannotOpen, "The table file cannot be read: " + path);
  const std::string table = AdsBaseNameOf(path);
  if (!IsPlainIdentifier(table) || AdsIsReservedName(table))
    AdsFail(ads_code::kCannotOpen, "Not a table name: " + AdsFileNameOf(path));
  return std::make_unique<AdsTableHandle>(
      path, exclusive, std::make_unique<SqliteBackend>(path, exclusive), check_indexes);
}

std::vector<AdsTableInfo> AdsSqliteEngine::ListTables(const std::string& folder,
                                                      const std::string& mask) {
  std::vector<AdsTableInfo> tables;
  std::error_code ec;
  // The error_code form yields an empty list for a missing or unreadable folder instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder.empty() ? "." : folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    // Hidden names are skipped first. The mask then matches without regard to case, and stat keeps
    // only regular files, through symbolic links. No file is opened, so any matching file is
    // listed.
    if (fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
    struct stat st;
    if (stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    tables.push_back({name, st.st_mtime});
  }
  // Sorted by name in byte order, so upper-case names come before lower-case ones.
  std::sort(tables.begin(), tables.end(),
            [](const AdsTableInfo& a, const AdsTableInfo& b) { return a.name < b.name; });
  return tables;
}

bool AdsSqliteEngine::DropTable(const std::string& path) {
  // False while another use holds the table. The file and its journals are removed while the
  // exclusive lock is held.
  const std::unique_ptr<AdsTableLock> lock = TryExclusiveLock(path);
  if (!lock) return false;
  // The journal files go with the table; the lock file goes with the last
  // lock on it (this one).
  RemoveWithCompanions(path);
  return true;
}

void AdsSqliteEngine::ReplaceTable(const std::string& path, const std::string& rebuilt) {
  // A rename over the old file puts the new table in place in one step; the
  // old table's journal must go first so it is never applied to the new one.
  for (const char* suffix : kCompanionSuffixes) unlink((path + suffix).c_str());
  // The rebuilt table's journals move under the old name first. Rename results are ignored, since
  // a missing companion is normal.
  for (const char* suffix : kCompanionSuffixes)
    rename((rebuilt + suffix).c_str(), (path + suffix).c_str());
  // One rename swaps the main file in place; only its failure raises.
  if (rename(rebuilt.c_str(), path.c_str()) != 0) {
    const int err = errno;
    AdsFail(AdsCodeForErrno(err),
            "Cannot put the rebuilt table in place of " + path + ": " + std::strerror(err));
  }
  // The rebuilt file's own lock file is no longer needed. The folder sync makes the renames
  // survive a crash.
  unlink(AdsTableLock::LockPathFor(rebuilt).c_str());
  SyncFolder(AdsFolderOf(path));
}

}  // namespace velm
