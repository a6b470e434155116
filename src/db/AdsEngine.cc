#include "db/AdsEngine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "db/AdsTableLock.h"
#include "db/zADS.h"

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
//   device full (ENOSPC, SQLITE_FULL)                            9012
//   anything else                                                9099
// ---------------------------------------------------------------------------
namespace {

struct SqliteCodeRow {
  int rc;         // extended result code, or a primary code for the whole family
  bool extended;  // match the full code, not its primary part
  int code;
};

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
};

struct ErrnoRow {
  int err;
  int code;
};

constexpr ErrnoRow kErrnoCodes[] = {
    {ENOENT, ads_code::kFileNotFound}, {ENOTDIR, ads_code::kFileNotFound},
    {EACCES, ads_code::kCannotOpen},   {EPERM, ads_code::kCannotOpen},
    {EISDIR, ads_code::kCannotOpen},   {ELOOP, ads_code::kCannotOpen},
    {EROFS, ads_code::kReadOnly},      {ENOSPC, ads_code::kDiskFull},
};

// The busy timeout: short write contention (an operator's update, another
// job's heartbeat) waits instead of failing.
constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kMaxKeyBytes = 4082;

const char* const kFieldCatalogue = "_fielddefs";
const char* const kIndexCatalogue = "_indexdefs";

thread_local AdsError t_last_error;

std::string UpperAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool SameTextAscii(const std::string& a, const std::string& b) {
  return a.size() == b.size() && UpperAscii(a) == UpperAscii(b);
}

std::vector<std::string> Split(const std::string& text, char delim) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(delim, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string FileNameOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOfPathSlash(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The SQL table of a file: the file name without its extension.
std::string BaseNameOf(const std::string& path) {
  const std::string name = FileNameOfPath(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool IsCatalogueName(const std::string& name) {
  return SameTextAscii(name, kFieldCatalogue) || SameTextAscii(name, kIndexCatalogue);
}

// "rowid" and its aliases would hide the row id the engine navigates by.
bool IsRowidName(const std::string& name) {
  return SameTextAscii(name, "ROWID") || SameTextAscii(name, "OID") ||
         SameTextAscii(name, "_ROWID_");
}

void Configure(SqliteDb& db) {
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  db.Exec("PRAGMA journal_mode=WAL");
  db.Exec(AdsSettings().durable_commits ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

void BindValue(SqliteStmt& stmt, int index, const AdsValue& value) {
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

std::vector<AdsFieldDesc> ParseFieldDefs(const std::string& field_defs) {
  std::vector<AdsFieldDesc> fields;
  if (field_defs.empty()) AdsFail(ads_code::kBadDefinition, "The field list is empty");
  for (const std::string& item : Split(field_defs, ';')) {
    const std::vector<std::string> parts = Split(item, ',');
    if (parts.size() != 4) AdsFail(ads_code::kBadDefinition, "Invalid field definition: " + item);
    AdsFieldDesc field;
    field.name = UpperAscii(parts[0]);
    field.type = LetterOfTypeName(parts[1]);
    if (!IsPlainIdentifier(field.name) || IsRowidName(field.name))
      AdsFail(ads_code::kBadDefinition, "Invalid field name: " + parts[0]);
    if (field.type == 0)
      AdsFail(ads_code::kBadDefinition,
              "Invalid field type \"" + parts[1] + "\" for field " + field.name);
    try {
      size_t used = 0;
      field.length = std::stoi(parts[2], &used);
      if (used != parts[2].size()) throw std::invalid_argument(parts[2]);
      field.decimals = std::stoi(parts[3], &used);
      if (used != parts[3].size()) throw std::invalid_argument(parts[3]);
    } catch (const std::exception&) {
      AdsFail(ads_code::kBadDefinition, "Invalid length or decimals for field " + field.name);
    }
    if (field.length < 0 || field.decimals < 0 || (field.type == 'C' && field.length == 0))
      AdsFail(ads_code::kBadDefinition, "Invalid length for field " + field.name);
    for (const AdsFieldDesc& other : fields) {
      if (other.name == field.name)
        AdsFail(ads_code::kBadDefinition, "Field " + field.name + " is defined twice");
    }
    fields.push_back(field);
  }
  return fields;
}

void SyncFolder(const std::string& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

// --- errors and settings ------------------------------------------------------

int AdsCodeForSqlite(int rc) {
  for (const SqliteCodeRow& row : kSqliteCodes) {
    if (row.extended ? rc == row.rc : (rc & 0xff) == row.rc) return row.code;
  }
  return ads_code::kEngineFailure;
}

int AdsCodeForErrno(int err) {
  for (const ErrnoRow& row : kErrnoCodes) {
    if (row.err == err) return row.code;
  }
  return ads_code::kEngineFailure;
}

void AdsFail(int code, const std::string& text) {
  t_last_error = {code, text};
  throw EAdsDatabaseError(text, code);
}

void AdsFailSqlite(int rc, const std::string& text) {
  AdsFail(AdsCodeForSqlite(rc), text);
}

AdsError AdsLastError() {
  return t_last_error;
}
void AdsClearLastError() {
  t_last_error = {};
}

AdsEngineSettings& AdsSettings() {
  static AdsEngineSettings settings;
  return settings;
}

bool AdsFileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// --- creation and index removal ---------------------------------------------

void AdsCreateTable(const std::string& path, const std::string& field_defs) {
  AdsClearLastError();
  const std::vector<AdsFieldDesc> fields = ParseFieldDefs(field_defs);
  const std::string table = BaseNameOf(path);
  if (!IsPlainIdentifier(table) || IsCatalogueName(table))
    AdsFail(ads_code::kBadDefinition, "Invalid table name: " + FileNameOfPath(path));

  // Built under a hidden name and linked into place whole, so no reader (nor
  // a crash) ever meets a half-made table, and a table made meanwhile by
  // another process is never overwritten.
  const std::string folder = FolderOfPathSlash(path);
  const std::string temp = folder + "." + FileNameOfPath(path) + ".new-" + std::to_string(getpid());
  unlink(temp.c_str());
  try {
    SqliteDb db(temp, true);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    db.Exec("PRAGMA synchronous=FULL");
    {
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
        insert.Run();
      }
      tx.Commit();
    }
    db.Exec("PRAGMA journal_mode=WAL");
    db.Close();
    if (AdsFileExists(temp + "-wal"))
      AdsFail(ads_code::kEngineFailure, "The new table was not written whole: " + path);
    if (link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      // A file system without hard links: a plain rename, still never over a table.
      int err = errno;
      if ((err == EPERM || err == EOPNOTSUPP || err == EMLINK) && !AdsFileExists(path))
        err = rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
      if (err != 0)
        AdsFail(AdsCodeForErrno(err), "Cannot create table " + path + ": " + std::strerror(err));
    }
  } catch (...) {
    unlink(temp.c_str());
    unlink((temp + "-wal").c_str());
    unlink((temp + "-shm").c_str());
    throw;
  }
  unlink(temp.c_str());
  SyncFolder(folder);
}

bool AdsDropIndexes(const std::string& path) {
  AdsClearLastError();
  std::unique_ptr<AdsTableLock> lock;
  try {
    lock = std::make_unique<AdsTableLock>(path, AdsTableLock::Use::kExclusive);
  } catch (const EAdsDatabaseError& e) {
    if (e.code() == ads_code::kTableInUse) return false;
    throw;
  }
  if (!AdsFileExists(path)) return true;
  SqliteDb db(path, false);
  Configure(db);
  std::vector<std::string> names;
  {
    SqliteStmt list = db.Prepare(std::string("SELECT name FROM ") + QuoteIdent(kIndexCatalogue) +
                                 " ORDER BY ord");
    while (list.Step()) names.push_back(list.ColumnText(0));
  }
  SqliteTransaction tx(db);
  for (const std::string& name : names) {
    if (IsPlainIdentifier(name)) db.Exec("DROP INDEX IF EXISTS " + QuoteIdent(name));
  }
  db.Exec(std::string("DELETE FROM ") + QuoteIdent(kIndexCatalogue));
  tx.Commit();
  return true;
}

// --- exclusive hold -------------------------------------------------------------

AdsExclusiveHold::AdsExclusiveHold(const std::string& table_path)
    : lock_(std::make_unique<AdsTableLock>(table_path, AdsTableLock::Use::kHold)) {}

AdsExclusiveHold::~AdsExclusiveHold() = default;

// --- open table -------------------------------------------------------------------

std::unique_ptr<AdsTableHandle> AdsTableHandle::Open(const std::string& path, bool exclusive) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int err = errno;
    AdsFail(AdsCodeForErrno(err), "Cannot open table " + path + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) AdsFail(ads_code::kCannotOpen, "Not a table file: " + path);
  if ((st.st_mode & S_IWUSR) == 0 || access(path.c_str(), W_OK) != 0)
    AdsFail(ads_code::kReadOnly, "The table file is read-only: " + path);
  if (access(path.c_str(), R_OK) != 0)
    AdsFail(ads_code::kCannotOpen, "The table file cannot be read: " + path);
  const std::string table = BaseNameOf(path);
  if (!IsPlainIdentifier(table) || IsCatalogueName(table))
    AdsFail(ads_code::kCannotOpen, "Not a table name: " + FileNameOfPath(path));

  std::unique_ptr<AdsTableHandle> handle(new AdsTableHandle());
  handle->path_ = path;
  handle->table_ = table;
  handle->exclusive_ = exclusive;
  handle->lock_ = std::make_unique<AdsTableLock>(
      path, exclusive ? AdsTableLock::Use::kExclusive : AdsTableLock::Use::kShared);
  handle->db_ = SqliteDb(path, false);
  Configure(handle->db_);
  handle->LoadDescriptions();
  handle->First();
  return handle;
}

AdsTableHandle::~AdsTableHandle() {
  // Pending changes are dropped; locks go with the lock object.
  mode_ = Mode::kBrowse;
  db_.Close();
  lock_.reset();
}

void AdsTableHandle::LoadDescriptions() {
  // The data table takes the file's name, also after the file was renamed
  // (a restructured table is built under another name).
  std::vector<std::string> tables;
  {
    SqliteStmt list = db_.Prepare(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
        "ESCAPE '\\'");
    while (list.Step()) {
      const std::string name = list.ColumnText(0);
      if (!IsCatalogueName(name)) tables.push_back(name);
    }
  }
  const bool present = std::any_of(tables.begin(), tables.end(),
                                   [&](const std::string& n) { return SameTextAscii(n, table_); });
  if (!present) {
    if (tables.size() != 1 || !IsPlainIdentifier(tables[0]))
      AdsFail(ads_code::kCannotOpen, "The file holds no table " + table_ + ": " + path_);
    db_.Exec("ALTER TABLE " + QuoteIdent(tables[0]) + " RENAME TO " + QuoteIdent(table_));
  }

  fields_.clear();
  try {
    SqliteStmt list = db_.Prepare(std::string("SELECT name, type, length, decimals FROM ") +
                                  QuoteIdent(kFieldCatalogue) + " ORDER BY ord");
    while (list.Step()) {
      AdsFieldDesc field;
      field.name = UpperAscii(list.ColumnText(0));
      field.type = LetterOfTypeName(list.ColumnText(1));
      field.length = static_cast<int>(list.ColumnInt(2));
      field.decimals = static_cast<int>(list.ColumnInt(3));
      if (field.type == 0 || !IsPlainIdentifier(field.name)) throw EAdsDatabaseError("", 0);
      fields_.push_back(field);
    }
  } catch (const EAdsDatabaseError&) {
    AdsFail(ads_code::kCannotOpen, "The table has no valid field catalogue: " + path_);
  }
  if (fields_.empty()) AdsFail(ads_code::kCannotOpen, "The table has no fields: " + path_);

  std::vector<std::string> columns;
  {
    SqliteStmt info = db_.Prepare("SELECT name FROM pragma_table_info(?1)");
    info.BindText(1, table_);
    while (info.Step()) columns.push_back(info.ColumnText(0));
  }
  select_row_sql_ = "SELECT rowid";
  for (const AdsFieldDesc& field : fields_) {
    if (std::none_of(columns.begin(), columns.end(),
                     [&](const std::string& c) { return SameTextAscii(c, field.name); }))
      AdsFail(ads_code::kCannotOpen, "The table lacks its field " + field.name + ": " + path_);
    select_row_sql_ += ", " + QuoteIdent(field.name);
  }
  select_row_sql_ += " FROM " + QuoteIdent(table_) + " WHERE rowid = ?1";

  LoadIndexes();
  row_.assign(fields_.size(), AdsValue::Null());
}

void AdsTableHandle::LoadIndexes() {
  indexes_.clear();
  {
    SqliteStmt list =
        db_.Prepare(std::string("SELECT name, expression, condition, is_unique, descending FROM ") +
                    QuoteIdent(kIndexCatalogue) + " ORDER BY ord");
    while (list.Step()) {
      AdsIndexDesc index;
      index.name = UpperAscii(list.ColumnText(0));
      index.expression = UpperAscii(list.ColumnText(1));
      index.condition = list.ColumnText(2);
      index.unique = list.ColumnInt(3) != 0;
      index.descending = list.ColumnInt(4) != 0;
      indexes_.push_back(index);
    }
  }
  CheckIndexesPresent();
}

// Every catalogued index must be in the file as catalogued.
void AdsTableHandle::CheckIndexesPresent() {
  for (const AdsIndexDesc& index : indexes_) {
    bool found = false, unique = false;
    {
      SqliteStmt list = db_.Cached("SELECT name, \"unique\" FROM pragma_index_list(?1)");
      list.BindText(1, table_);
      while (list.Step()) {
        if (SameTextAscii(list.ColumnText(0), index.name)) {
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
        columns.push_back(UpperAscii(info.ColumnText(0)));
        if ((info.ColumnInt(1) != 0) != index.descending) order_matches = false;
      }
    }
    if (!found || unique != index.unique || !order_matches ||
        columns != Split(index.expression, ';'))
      AdsFail(ads_code::kIndexDamaged,
              "Index " + index.name + " of " + path_ + " is missing or damaged");
  }
}

int AdsTableHandle::FieldIndex(const std::string& name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (SameTextAscii(fields_[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

const AdsFieldDesc& AdsTableHandle::FieldOf(const std::string& name, int* index) const {
  const int i = FieldIndex(name);
  if (i < 0) throw EVelmError("Field '" + name + "' not found in " + path_);
  *index = i;
  return fields_[static_cast<size_t>(i)];
}

const AdsValue& AdsTableHandle::CurrentValue(int index) const {
  static const AdsValue kNull;
  const size_t i = static_cast<size_t>(index);
  if (mode_ != Mode::kBrowse && changed_[i]) return buffer_[i];
  if (mode_ == Mode::kInsert || !has_row_) return kNull;
  if (row_unread_) ReadPostedRow();
  return row_[i];
}

// Reading the fields is const to callers; the row they see is the one on disk.
void AdsTableHandle::ReadPostedRow() const {
  auto* self = const_cast<AdsTableHandle*>(this);
  self->row_unread_ = false;
  if (!self->LoadRow(rowid_)) self->row_.assign(fields_.size(), AdsValue::Null());
}

// --- index and navigation -----------------------------------------------------

void AdsTableHandle::SetIndex(const std::string& name) {
  CheckBrowseMode();
  if (name.empty()) {
    index_ = -1;
  } else {
    auto it = std::find_if(indexes_.begin(), indexes_.end(),
                           [&](const AdsIndexDesc& d) { return SameTextAscii(d.name, name); });
    if (it == indexes_.end())
      AdsFail(ads_code::kNoIndex, "The table " + path_ + " has no index " + name);
    index_ = static_cast<int>(it - indexes_.begin());
  }
  order_valid_ = false;
}

std::string AdsTableHandle::IndexName() const {
  return index_ < 0 ? "" : indexes_[static_cast<size_t>(index_)].name;
}

std::string AdsTableHandle::IndexExpression() const {
  return index_ < 0 ? "" : indexes_[static_cast<size_t>(index_)].expression;
}

std::string AdsTableHandle::OrderBy() const {
  if (index_ < 0) return "rowid";
  const AdsIndexDesc& index = indexes_[static_cast<size_t>(index_)];
  const std::string direction = index.descending ? " DESC" : "";
  std::string order;
  for (const std::string& segment : Split(index.expression, ';'))
    order += QuoteIdent(segment) + direction + ", ";
  return order + "rowid" + direction;
}

bool AdsTableHandle::LoadRow(int64_t rowid) {
  SqliteStmt select = db_.Cached(select_row_sql_);
  select.BindInt(1, rowid);
  if (!select.Step()) return false;
  for (size_t i = 0; i < fields_.size(); ++i)
    row_[i] = ColumnValue(select, static_cast<int>(i + 1));
  rowid_ = rowid;
  has_row_ = true;
  row_unread_ = false;
  return true;
}

void AdsTableHandle::First() {
  CheckBrowseMode();
  order_valid_ = false;
  SqliteStmt select =
      db_.Cached("SELECT rowid FROM " + QuoteIdent(table_) + " ORDER BY " + OrderBy() + " LIMIT 1");
  const bool any = select.Step();
  const int64_t rowid = any ? select.ColumnInt(0) : 0;
  select.Reset();
  if (any && LoadRow(rowid)) {
    eof_ = false;
  } else {
    has_row_ = false;
    eof_ = true;
    row_.assign(fields_.size(), AdsValue::Null());
  }
}

void AdsTableHandle::EnsureOrder() {
  if (order_valid_) return;
  order_.clear();
  SqliteStmt select =
      db_.Cached("SELECT rowid FROM " + QuoteIdent(table_) + " ORDER BY " + OrderBy());
  while (select.Step()) order_.push_back(select.ColumnInt(0));
  order_valid_ = true;
}

void AdsTableHandle::Next() {
  CheckBrowseMode();
  if (!has_row_) {
    eof_ = true;
    return;
  }
  EnsureOrder();
  if (pos_ >= order_.size() || order_[pos_] != rowid_) {
    auto at = std::find(order_.begin(), order_.end(), rowid_);
    // A current record deleted meanwhile has no place in the order: the walk
    // ends there rather than start again.
    pos_ = at == order_.end() ? order_.size() : static_cast<size_t>(at - order_.begin());
  }
  for (size_t next = pos_ + 1; next < order_.size(); ++next) {
    if (LoadRow(order_[next])) {
      pos_ = next;
      eof_ = false;
      return;
    }
  }
  eof_ = true;
}

void AdsTableHandle::Refresh() {
  CheckBrowseMode();
  order_valid_ = false;
  if (!has_row_ || !LoadRow(rowid_)) First();
}

int64_t AdsTableHandle::RecordCount() {
  SqliteStmt count = db_.Cached("SELECT count(*) FROM " + QuoteIdent(table_));
  count.Step();
  return count.ColumnInt(0);
}

bool AdsTableHandle::FindKey(const std::vector<std::string>& values) {
  CheckBrowseMode();
  if (index_ < 0) AdsFail(ads_code::kNoIndex, "No current index to find a key in " + path_);
  CheckIndexesPresent();
  const std::vector<std::string> segments = Split(IndexExpression(), ';');
  const size_t count = std::min(values.size(), segments.size());
  std::string sql = "SELECT rowid FROM " + QuoteIdent(table_);
  std::vector<AdsValue> keys;
  for (size_t i = 0; i < count; ++i) {
    const AdsFieldDesc& field = fields_[static_cast<size_t>(FieldIndex(segments[i]))];
    keys.push_back(StoredFromText(field, values[i], AdsSettings().date_format));
    const std::string column = QuoteIdent(segments[i]);
    const std::string param = "?" + std::to_string(i + 1);
    sql += i == 0 ? " WHERE " : " AND ";
    if (!AdsSettings().exact_key && i + 1 == count && field.type == 'C')
      sql += "substr(" + column + ", 1, length(" + param + ")) = " + param;
    else
      sql += column + " IS " + param;
  }
  sql += " ORDER BY " + OrderBy() + " LIMIT 1";
  SqliteStmt select = db_.Cached(sql);
  for (size_t i = 0; i < keys.size(); ++i) BindValue(select, static_cast<int>(i + 1), keys[i]);
  if (!select.Step()) return false;
  const int64_t rowid = select.ColumnInt(0);
  select.Reset();
  if (!LoadRow(rowid)) return false;
  eof_ = false;
  order_valid_ = false;
  return true;
}

std::string AdsTableHandle::KeyBytes(int position) {
  if (position < 0 || position >= static_cast<int>(indexes_.size()))
    AdsFail(ads_code::kNoIndex,
            "No index at position " + std::to_string(position) + " in " + path_);
  std::string key;
  for (const std::string& segment :
       Split(indexes_[static_cast<size_t>(position)].expression, ';')) {
    const int i = FieldIndex(segment);
    if (i >= 0) key += KeyBytesOf(fields_[static_cast<size_t>(i)], CurrentValue(i));
  }
  if (key.size() > kMaxKeyBytes) key.resize(kMaxKeyBytes);
  return key;
}

// --- records ----------------------------------------------------------------------

void AdsTableHandle::CheckBrowseMode() {
  if (mode_ == Mode::kBrowse) return;
  if (modified_)
    Post();
  else
    Cancel();
}

void AdsTableHandle::Append() {
  CheckBrowseMode();
  mode_ = Mode::kInsert;
  modified_ = false;
  buffer_.assign(fields_.size(), AdsValue::Null());
  changed_.assign(fields_.size(), false);
}

void AdsTableHandle::LockCurrent() {
  if (!has_row_) AdsFail(ads_code::kNoRecord, "No current record to lock in " + path_);
  if (!lock_->TryLockRecord(rowid_))
    AdsFail(ads_code::kRecordLocked, "The record is locked by another user (record " +
                                         std::to_string(rowid_) + " of " + path_ + ")");
}

void AdsTableHandle::Edit() {
  if (mode_ != Mode::kBrowse) return;
  LockCurrent();
  // Edit what is on disk now, not what was read before the lock.
  if (!LoadRow(rowid_)) {
    lock_->UnlockRecords();
    AdsFail(ads_code::kRecordDeleted, "The record was deleted by another user: " + path_);
  }
  mode_ = Mode::kEdit;
  modified_ = false;
  buffer_.assign(fields_.size(), AdsValue::Null());
  changed_.assign(fields_.size(), false);
}

void AdsTableHandle::Post() {
  if (mode_ == Mode::kBrowse)
    AdsFail(ads_code::kWrongState, "Dataset not in edit or insert mode: " + path_);
  if (mode_ == Mode::kInsert)
    PostInsert();
  else
    PostEdit();
  mode_ = Mode::kBrowse;
  modified_ = false;
  order_valid_ = false;
  ReleaseRecordLocks();
}

void AdsTableHandle::PostEdit() {
  std::string sql = "UPDATE " + QuoteIdent(table_) + " SET ";
  std::vector<size_t> set;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!changed_[i]) continue;
    if (!set.empty()) sql += ", ";
    set.push_back(i);
    sql += QuoteIdent(fields_[i].name) + " = ?" + std::to_string(set.size());
  }
  if (set.empty()) return;
  sql += " WHERE rowid = ?" + std::to_string(set.size() + 1);
  {
    SqliteStmt update = db_.Cached(sql);
    for (size_t k = 0; k < set.size(); ++k)
      BindValue(update, static_cast<int>(k + 1), buffer_[set[k]]);
    update.BindInt(static_cast<int>(set.size() + 1), rowid_);
    update.Run();
  }
  if (db_.Changes() == 0)
    AdsFail(ads_code::kRecordDeleted, "The record was deleted by another user: " + path_);
  LoadRow(rowid_);
}

void AdsTableHandle::PostInsert() {
  const bool autoinc = std::any_of(fields_.begin(), fields_.end(),
                                   [](const AdsFieldDesc& f) { return f.type == 'A'; });
  std::unique_ptr<SqliteTransaction> tx;
  if (autoinc) {
    tx = std::make_unique<SqliteTransaction>(db_);
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].type != 'A' || changed_[i]) continue;
      SqliteStmt next = db_.Cached("SELECT coalesce(max(" + QuoteIdent(fields_[i].name) +
                                   "), 0) + 1 FROM " + QuoteIdent(table_));
      next.Step();
      buffer_[i] = AdsValue::Integer(next.ColumnInt(0));
      changed_[i] = true;
    }
  }
  std::string columns, params;
  std::vector<size_t> set;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!changed_[i]) continue;
    if (!set.empty()) {
      columns += ", ";
      params += ", ";
    }
    set.push_back(i);
    columns += QuoteIdent(fields_[i].name);
    params += "?" + std::to_string(set.size());
  }
  const std::string sql = set.empty() ? "INSERT INTO " + QuoteIdent(table_) + " DEFAULT VALUES"
                                      : "INSERT INTO " + QuoteIdent(table_) + " (" + columns +
                                            ") VALUES (" + params + ")";
  {
    SqliteStmt insert = db_.Cached(sql);
    for (size_t k = 0; k < set.size(); ++k)
      BindValue(insert, static_cast<int>(k + 1), buffer_[set[k]]);
    insert.Run();
  }
  const int64_t rowid = db_.LastInsertRowid();
  if (tx) tx->Commit();
  rowid_ = rowid;
  has_row_ = true;
  row_unread_ = true;
  eof_ = false;
}

void AdsTableHandle::Cancel() {
  mode_ = Mode::kBrowse;
  modified_ = false;
  buffer_.clear();
  changed_.clear();
  ReleaseRecordLocks();
}

void AdsTableHandle::ReleaseRecordLocks() {
  lock_->UnlockRecords();
}

// --- fields -------------------------------------------------------------------------

std::string AdsTableHandle::GetText(const std::string& field) const {
  int i;
  const AdsFieldDesc& desc = FieldOf(field, &i);
  return TextOf(desc, CurrentValue(i), AdsSettings().date_format);
}

int64_t AdsTableHandle::GetInt(const std::string& field) const {
  int i;
  const AdsFieldDesc& desc = FieldOf(field, &i);
  return IntOf(desc, CurrentValue(i));
}

double AdsTableHandle::GetFloat(const std::string& field) const {
  int i;
  const AdsFieldDesc& desc = FieldOf(field, &i);
  return FloatOf(desc, CurrentValue(i));
}

bool AdsTableHandle::GetBool(const std::string& field) const {
  int i;
  const AdsFieldDesc& desc = FieldOf(field, &i);
  return BoolOf(desc, CurrentValue(i));
}

void AdsTableHandle::SetValue(const std::string& field,
                              const std::function<AdsValue(const AdsFieldDesc&)>& make) {
  if (mode_ == Mode::kBrowse)
    AdsFail(ads_code::kWrongState, "Dataset not in edit or insert mode: " + path_);
  int i;
  const AdsFieldDesc& desc = FieldOf(field, &i);
  AdsValue value = make(desc);
  buffer_[static_cast<size_t>(i)] = std::move(value);
  changed_[static_cast<size_t>(i)] = true;
  modified_ = true;
}

void AdsTableHandle::SetText(const std::string& field, const std::string& value) {
  SetValue(field, [&](const AdsFieldDesc& d) {
    return StoredFromText(d, value, AdsSettings().date_format);
  });
}

void AdsTableHandle::SetInt(const std::string& field, int64_t value) {
  SetValue(field, [&](const AdsFieldDesc& d) { return StoredFromInt(d, value); });
}

void AdsTableHandle::SetFloat(const std::string& field, double value) {
  SetValue(field, [&](const AdsFieldDesc& d) { return StoredFromFloat(d, value); });
}

void AdsTableHandle::SetBool(const std::string& field, bool value) {
  SetValue(field, [&](const AdsFieldDesc& d) { return StoredFromBool(d, value); });
}

void AdsTableHandle::SetNull(const std::string& field) {
  SetValue(field, [](const AdsFieldDesc&) { return AdsValue::Null(); });
}

// --- maintenance ----------------------------------------------------------------------

int AdsTableHandle::Progress(int percent) {
  return progress_ ? progress_(percent) : 0;
}

bool AdsTableHandle::CreateIndex(const AdsIndexDesc& def) {
  AdsClearLastError();
  struct ProgressGuard {
    sqlite3* db;
    ~ProgressGuard() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
  } guard{db_.get()};
  try {
    CheckBrowseMode();
    const std::string name = UpperAscii(def.name);
    if (!IsPlainIdentifier(name) || IsCatalogueName(name) || SameTextAscii(name, table_))
      AdsFail(ads_code::kBadDefinition, "Invalid index name: " + def.name);
    if (!def.condition.empty())
      AdsFail(ads_code::kBadDefinition, "Index conditions are not offered: " + def.name);
    const std::vector<std::string> segments = Split(UpperAscii(def.expression), ';');
    std::string columns;
    for (const std::string& segment : segments) {
      const int i = FieldIndex(segment);
      if (i < 0 || fields_[static_cast<size_t>(i)].type == 'M' ||
          fields_[static_cast<size_t>(i)].type == 'B')
        AdsFail(ads_code::kBadDefinition,
                "Invalid index expression for " + name + ": " + def.expression);
      if (!columns.empty()) columns += ", ";
      columns += QuoteIdent(fields_[static_cast<size_t>(i)].name) + (def.descending ? " DESC" : "");
    }
    if (Progress(0) != 0) AdsFail(ads_code::kAborted, "Index creation aborted: " + name);
    sqlite3_progress_handler(
        db_.get(), 20000,
        [](void* self) { return static_cast<AdsTableHandle*>(self)->Progress(50) != 0 ? 1 : 0; },
        this);
    {
      SqliteTransaction tx(db_);
      db_.Exec("DROP INDEX IF EXISTS " + QuoteIdent(name));
      db_.Exec(std::string("CREATE ") + (def.unique ? "UNIQUE " : "") + "INDEX " +
               QuoteIdent(name) + " ON " + QuoteIdent(table_) + " (" + columns + ")");
      SqliteStmt drop = db_.Prepare(std::string("DELETE FROM ") + QuoteIdent(kIndexCatalogue) +
                                    " WHERE name = ?1");
      drop.BindText(1, name);
      drop.Run();
      SqliteStmt add = db_.Prepare(std::string("INSERT INTO ") + QuoteIdent(kIndexCatalogue) +
                                   " (name, expression, condition, is_unique, descending)"
                                   " VALUES (?1, ?2, ?3, ?4, ?5)");
      add.BindText(1, name);
      add.BindText(2, UpperAscii(def.expression));
      add.BindText(3, def.condition);
      add.BindInt(4, def.unique ? 1 : 0);
      add.BindInt(5, def.descending ? 1 : 0);
      add.Run();
      tx.Commit();
    }
    sqlite3_progress_handler(db_.get(), 0, nullptr, nullptr);
    Progress(100);
    const std::string current = IndexName();
    LoadIndexes();
    index_ = -1;
    for (size_t i = 0; i < indexes_.size(); ++i) {
      if (indexes_[i].name == current) index_ = static_cast<int>(i);
    }
    order_valid_ = false;
    return true;
  } catch (const EAdsDatabaseError&) {
    return false;  // AdsFail recorded it
  } catch (const std::exception& e) {
    t_last_error = {ads_code::kEngineFailure, e.what()};
    return false;
  }
}

bool AdsTableHandle::CopyRecordsTo(AdsTableHandle& target) {
  AdsClearLastError();
  try {
    CheckBrowseMode();
    target.CheckBrowseMode();
    std::vector<std::pair<size_t, size_t>> pairs;  // (target field, source field)
    std::string columns, params;
    for (size_t t = 0; t < target.fields_.size(); ++t) {
      const int s = FieldIndex(target.fields_[t].name);
      if (s < 0) continue;
      if (!pairs.empty()) {
        columns += ", ";
        params += ", ";
      }
      pairs.emplace_back(t, static_cast<size_t>(s));
      columns += QuoteIdent(target.fields_[t].name);
      params += "?" + std::to_string(pairs.size());
    }
    const int64_t total = RecordCount();
    SqliteStmt select =
        db_.Prepare(select_row_sql_.substr(0, select_row_sql_.find(" WHERE ")) + " ORDER BY rowid");
    SqliteTransaction tx(target.db_);
    SqliteStmt insert = target.db_.Prepare(
        pairs.empty() ? "INSERT INTO " + QuoteIdent(target.table_) + " DEFAULT VALUES"
                      : "INSERT INTO " + QuoteIdent(target.table_) + " (" + columns + ") VALUES (" +
                            params + ")");
    int64_t copied = 0;
    int last_percent = -1;
    while (select.Step()) {
      for (size_t k = 0; k < pairs.size(); ++k) {
        const AdsFieldDesc& to = target.fields_[pairs[k].first];
        const AdsFieldDesc& from = fields_[pairs[k].second];
        AdsValue value;
        try {
          value =
              ConvertForField(to, from, ColumnValue(select, static_cast<int>(pairs[k].second + 1)));
        } catch (const EVelmError& e) {
          AdsFail(ads_code::kBadDefinition, "Record " + std::to_string(select.ColumnInt(0)) +
                                                " cannot be copied: " + e.what());
        }
        BindValue(insert, static_cast<int>(k + 1), value);
      }
      insert.Run();
      ++copied;
      const int percent = total > 0 ? static_cast<int>(copied * 100 / total) : 100;
      if (percent != last_percent) {
        last_percent = percent;
        if (Progress(percent) != 0) AdsFail(ads_code::kAborted, "Copying records aborted");
      }
    }
    tx.Commit();
    target.First();
    return true;
  } catch (const EAdsDatabaseError&) {
    return false;
  } catch (const std::exception& e) {
    t_last_error = {ads_code::kEngineFailure, e.what()};
    return false;
  }
}

}  // namespace velm
