/*
 * Maps the engine's tables onto PostgreSQL: each table is a server table named from its path and a
 * sequence id, described by rows in three catalogue tables the engine creates at start.
 * AdsPgEngine does catalogue work (create, list, drop, replace) on one shared admin connection
 * guarded by a recursive mutex, while each open table (PgBackend), exclusive hold (PgHold) and
 * name hold (PgNameHold) owns a connection of its own. Sharing across processes rests on session
 * advisory locks: the table id, shared or exclusive, on open; the pair (table id, rowid) per
 * record; and hashed keys for names. A backend needs LoadFields before any row access.
 */
#include "db/AdsPgEngine.h"

#include <fnmatch.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace velm {
namespace {

// Held in a transaction while the catalogue is made, so two machines that
// start together do not both make it.
constexpr int64_t kCatalogueLockKey = 0x56454c4d;  // "VELM"
// Identifiers built here are kept within 63 characters, the length PostgreSQL keeps of a name by
// default, so a generated table or index name stays whole.
constexpr size_t kMaxIdentifier = 63;

// Run in this order at engine start under the catalogue lock; each uses IF NOT EXISTS, so a later
// start changes nothing. Deleting a velm_tables row cascades to its field and index rows, and
// velm_indexdefs.ord, a serial, keeps the order in which indexes were recorded, which LoadIndexes
// reads back.
const char* const kCatalogueDdl[] = {
    "CREATE TABLE IF NOT EXISTS velm_tables (id bigint PRIMARY KEY, path text NOT NULL UNIQUE,"
    " sqlname text NOT NULL UNIQUE, created timestamptz NOT NULL DEFAULT now())",
    "CREATE SEQUENCE IF NOT EXISTS velm_tables_ids",
    "CREATE TABLE IF NOT EXISTS velm_fielddefs (table_id bigint NOT NULL REFERENCES velm_tables"
    " ON DELETE CASCADE, ord integer NOT NULL, name text NOT NULL, type text NOT NULL,"
    " length integer NOT NULL, decimals integer NOT NULL, PRIMARY KEY (table_id, ord))",
    "CREATE TABLE IF NOT EXISTS velm_indexdefs (table_id bigint NOT NULL REFERENCES velm_tables"
    " ON DELETE CASCADE, ord serial, name text NOT NULL, sqlname text NOT NULL,"
    " expression text NOT NULL, condition text NOT NULL DEFAULT '', is_unique boolean NOT NULL,"
    " descending boolean NOT NULL, PRIMARY KEY (table_id, name))",
};

// Maps a field's type letter to the column type used when its table is created; any letter not
// listed becomes plain text. Character fields ('C') are NOT NULL with an empty default, so a row
// inserted without them holds '' rather than NULL.
std::string PgTypeOf(char letter) {
  switch (letter) {
    case 'A':
      return "bigint";
    case 'B':
      return "bytea";
    case 'C':
      return "text NOT NULL DEFAULT ''";
    case 'D':
      return "date";
    case 'E':
      return "double precision";
    case 'I':
      return "integer";
    case 'L':
      return "boolean";
    case 'N':
      return "numeric";
    case 'T':
      return "timestamp(0)";
    default:
      return "text";
  }
}

// Lower-cases byte by byte; the cast to unsigned char keeps tolower defined for bytes above 127.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Field columns live under the lower-cased field name, quoted; CREATE TABLE and every statement
// use this same form, and LoadFields compares the server's column names upper-cased against the
// field names.
std::string ColumnOf(const AdsFieldDesc& field) {
  return QuoteIdent(Lower(field.name));
}

// A readable SQL name: the table's base name in lower case, then its id.
std::string SqlNameFor(const std::string& path, int64_t id) {
  // Only letters, digits and underscores of the lower-cased base name survive; the base is cut so
  // base plus suffix fits kMaxIdentifier, and an empty base becomes 't'. A base name 'Cust Data'
  // with id 42 gives custdata_42, and one with no usable characters gives t_42. The id suffix
  // keeps names apart when two paths share a base name.
  std::string base;
  for (char c : Lower(AdsBaseNameOf(path))) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') base += c;
  }
  const std::string suffix = "_" + std::to_string(id);
  if (base.size() + suffix.size() > kMaxIdentifier) base.resize(kMaxIdentifier - suffix.size());
  return (base.empty() ? "t" : base) + suffix;
}

// Index names are the table's SQL name, an underscore and the lower-cased index name, e.g.
// custdata_42_byname. When that passes the length bound, '_i' and a number from hashing the index
// name take the index name's place.
std::string IndexSqlNameFor(const std::string& table_sqlname, const std::string& index) {
  const std::string name = table_sqlname + "_" + Lower(index);
  if (name.size() <= kMaxIdentifier) return name;
  return table_sqlname + "_i" + std::to_string(std::hash<std::string>()(index) % 1000000000);
}

// Converts an engine value to a parameter according to the target field. Logical fields receive
// 'true' or 'false' text, reals go as text with 17 significant digits so a double reads back as
// the same value, and text bound for a binary ('B') field, like any blob, is sent as binary bytes
// rather than UTF-8 text.
PgParam ParamOf(const AdsFieldDesc& field, const AdsValue& value) {
  switch (value.kind) {
    case AdsValue::Kind::kNull:
      return PgParam::Null();
    case AdsValue::Kind::kInteger:
      if (field.type == 'L') return PgParam::Text(value.i != 0 ? "true" : "false");
      return PgParam::Int(value.i);
    case AdsValue::Kind::kReal: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", value.r);
      return PgParam::Text(buf);
    }
    case AdsValue::Kind::kText:
      if (field.type == 'B') return PgParam::Bytes(value.s);
      return PgParam::Text(value.s);
    case AdsValue::Kind::kBlob:
      return PgParam::Bytes(value.s);
  }
  // Reached only when kind holds a value outside the listed enumerators; it then binds NULL.
  return PgParam::Null();
}

// A character that is not a hex digit counts as 0 instead of failing.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Decodes the text form the server returns for a column into an engine value by the field's type
// letter; a NULL column gives a null value whatever the type. strtoll and strtod yield 0 on text
// they cannot read.
AdsValue ValueOf(const AdsFieldDesc& field, const PgResult& result, int row, int column) {
  if (result.IsNull(row, column)) return AdsValue::Null();
  const std::string text = result.Text(row, column);
  switch (field.type) {
    case 'A':
    case 'I':
      return AdsValue::Integer(std::strtoll(text.c_str(), nullptr, 10));
    case 'L':
      // Booleans come back as 't' or 'f' in text results; anything but 't' reads as 0.
      return AdsValue::Integer(text == "t" ? 1 : 0);
    case 'E':
      return AdsValue::Real(std::strtod(text.c_str(), nullptr));
    // Numeric text with no point or exponent is read straight as an integer. Otherwise it is
    // parsed as a double and kept as an integer when it has no fraction and lies below 9e15 in
    // magnitude: '12.000' gives the integer 12, '12.5' the real 12.5.
    case 'N': {
      // As the file engine keeps them: whole numbers as integers.
      if (text.find_first_of(".eE") == std::string::npos)
        return AdsValue::Integer(std::strtoll(text.c_str(), nullptr, 10));
      const double value = std::strtod(text.c_str(), nullptr);
      if (value == std::floor(value) && std::fabs(value) < 9e15)
        return AdsValue::Integer(static_cast<int64_t>(value));
      return AdsValue::Real(value);
    }
    // bytea arrives in the server's hex text form, a two-character prefix then two hex digits per
    // byte; the loop skips the prefix and pairs the rest, so '\x4142' gives the bytes 'A' and 'B'.
    // A trailing odd digit is dropped.
    case 'B': {
      std::string bytes;
      for (size_t i = 2; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1]));
      return AdsValue::Blob(bytes);
    }
    default:
      return AdsValue::Text(text);
  }
}

// Builds an ORDER BY list for an index: each ';'-separated segment naming a field becomes its
// quoted column with the index's direction, and segments naming no field are skipped. NULLs sort
// first ascending and last descending, and rowid is always appended in the same direction so rows
// with equal keys keep a fixed order. A descending index on 'NAME;CITY' yields name DESC NULLS
// LAST, city DESC NULLS LAST, rowid DESC; no index gives rowid order.
std::string OrderBy(const std::vector<AdsFieldDesc>& fields, const AdsIndexDesc* index) {
  if (!index) return "rowid";
  const std::string direction = index->descending ? " DESC" : "";
  std::string order;
  for (const std::string& segment : AdsSplit(index->expression, ';')) {
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const AdsFieldDesc& f) { return AdsSameText(f.name, segment); });
    if (it == fields.end()) continue;
    // NULLs first as the file engine orders them.
    order +=
        ColumnOf(*it) + direction + (index->descending ? " NULLS LAST" : " NULLS FIRST") + ", ";
  }
  return order + "rowid" + direction;
}

// Held names live above every table id (ids are drawn from a sequence).
constexpr int64_t kNameLockBase = int64_t{0x564E} << 48;

// Turns a name into an advisory lock key: the upper-cased name is hashed, the hash cut to its low
// 48 bits and kNameLockBase laid over the top 16, so names that differ only in case share a key,
// and name keys stay apart from small table ids.
int64_t NameLockKey(const std::string& name) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : AdsUpper(name)) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return kNameLockBase | static_cast<int64_t>(hash & 0xFFFFFFFFFFFFull);
}

// Who holds the advisory lock `key` besides this session, as the server sees
// them: the name their process gave (program, pid and machine for ours), the
// server's own process and where the session comes from.
std::string HoldersOf(PgConn& conn, int64_t key) {
  // A single-bigint advisory lock shows in pg_locks with its high 32 bits in classid, its low 32
  // bits in objid and objsubid 1, so the key is split the same way to match; two-int record locks,
  // shown with objsubid 2, are not matched. Only granted locks in the current database held by
  // other server processes count, oldest session first.
  const PgResult rows = conn.ExecPrepared(
      "SELECT coalesce(nullif(a.application_name, ''), 'a session of ' || coalesce(a.usename,"
      " 'another role')) || ' (server process ' || l.pid || ', from ' ||"
      " coalesce(host(a.client_addr), 'the local socket') || ')'"
      " FROM pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid"
      " WHERE l.locktype = 'advisory' AND l.objsubid = 1 AND l.granted"
      " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())"
      " AND l.pid <> pg_backend_pid() AND l.classid::bigint = $1 AND l.objid::bigint = $2"
      " ORDER BY a.backend_start",
      {PgParam::Int(key >> 32), PgParam::Int(key & 0xFFFFFFFF)});
  std::string holders;
  // Holders are joined with '; '; an empty string means none was visible, as when the lock was
  // freed between the refusal and this query.
  for (int r = 0; r < rows.Rows(); ++r) holders += (r ? "; " : "") + rows.Text(r, 0);
  return holders;
}

// The failure of a lock held elsewhere, with its holders when the server
// still shows them.
[[noreturn]] void FailHeldElsewhere(PgConn& conn, int64_t key, const std::string& text) {
  // Only a database error from the lookup is swallowed; kTableInUse is raised either way, with the
  // holders appended after ', by ' when any were found.
  std::string holders;
  try {
    holders = HoldersOf(conn, key);
  } catch (const EAdsDatabaseError&) {
    // The refusal is what matters; its holders are a courtesy.
  }
  AdsFail(ads_code::kTableInUse, holders.empty() ? text : text + ", by " + holders);
}

// The server drops a closed connection's locks only when its process has
// ended, a moment after the close; released here, they are free at once.
void ReleaseLocks(PgConn& conn) {
  // A broken connection is skipped, as a statement on it would only raise; failures of the unlock
  // itself are ignored because this runs from destructors.
  if (!conn.Healthy()) return;
  try {
    conn.ExecPrepared("SELECT pg_advisory_unlock_all()", {});
  } catch (...) {
  }
}

// The per-table backend owns a connection of its own, so its session advisory locks (the table
// lock and record locks) belong to this table handle alone. The constructor finds the catalogue
// entry and takes the table lock; LoadFields must run before row access because it builds
// select_row_sql_, whose column 0 is rowid and whose columns 1..n are the fields in catalogue
// order.
class PgBackend : public AdsTableBackend {
 public:
  PgBackend(AdsPgEngine& engine, const std::string& path, bool exclusive);
  // Releases every advisory lock of this session at once, the table lock and any record locks
  // together.
  ~PgBackend() override { ReleaseLocks(*conn_); }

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
  bool TryLockRecord(int64_t rowid) override;
  void UnlockRecords() override;
  void RebuildIndexes(const std::vector<AdsIndexBuild>& builds, bool drop_others,
                      const AdsProgress& progress) override;
  void ScanRows(const std::function<void(int64_t, const std::vector<AdsValue>&)>& row) override;
  void ScanRowsAfter(
      int64_t after, int64_t limit,
      const std::function<void(int64_t, const std::vector<AdsValue>&)>& row) override;
  void InsertRows(const std::vector<size_t>& set,
                  const std::function<bool(std::vector<AdsValue>&)>& next) override;
  void BeginTransaction() override;
  void CommitTransaction() override;
  void RollbackTransaction() noexcept override;

 private:
  PgConn& Conn();  // connected, with this table's locks taken again after a loss
  void TakeTableLock();
  // The statement for one set of fields, made once: a log writes the same set
  // on every append.
  const std::string& InsertSql(const std::vector<size_t>& set);
  bool ReadRow(const PgResult& result, std::vector<AdsValue>& row) const;
  std::vector<PgParam> Params(const std::vector<size_t>& set,
                              const std::vector<AdsValue>& values) const;
  const AdsFieldDesc& FieldNamed(const std::string& name) const;

  AdsPgEngine& engine_;
  std::string path_;
  bool exclusive_;
  // True when a PgHold in this process holds the table exclusively; then no table lock is taken,
  // because that hold's connection already keeps others out and a try from this second session
  // would fail against it.
  bool under_hold_ = false;
  std::unique_ptr<PgConn> conn_;
  AdsPgEngine::Entry entry_;
  std::vector<AdsFieldDesc> fields_;
  std::string select_row_sql_;
  // Insert statements keyed by the sorted field indexes they set.
  std::map<std::vector<size_t>, std::string> insert_sql_;
  // Rowids locked through TryLockRecord on the current connection; Conn() takes them again after a
  // reconnect.
  std::set<int64_t> records_;
  bool in_transaction_ = false;  // the caller's
};

// conn_ is made in the initializer list, so a connection failure raises before any lookup;
// SetTablePath comes first so lookup and lock failures name the table.
PgBackend::PgBackend(AdsPgEngine& engine, const std::string& path, bool exclusive)
    : engine_(engine), path_(path), exclusive_(exclusive), conn_(engine.Connect()) {
  conn_->SetTablePath(path);
  if (!engine_.Lookup(*conn_, path, entry_))
    AdsFail(ads_code::kFileNotFound,
            "Cannot open table " + path + ": no such table on " + conn_->Where());
  under_hold_ = engine_.HeldHere(entry_.id);
  TakeTableLock();
}

// Takes a session-level advisory lock on the table id, shared for ordinary opens and exclusive for
// exclusive ones: an exclusive open fails while any other session has the table, and a shared open
// fails only against an exclusive holder. The try_ forms answer at once instead of waiting.
void PgBackend::TakeTableLock() {
  if (under_hold_) return;
  const PgResult got = conn_->ExecPrepared(
      exclusive_ ? "SELECT pg_try_advisory_lock($1)" : "SELECT pg_try_advisory_lock_shared($1)",
      {PgParam::Int(entry_.id)});
  if (got.Text(0, 0) != "t")
    FailHeldElsewhere(*conn_, entry_.id, "The table is open elsewhere: " + path_);
}

// Every backend statement goes through here. A healthy connection is returned as it is; a broken
// one is reconnected and the table lock and record locks are taken again, unless the caller's
// transaction was open, in which case kServerUnavailable is raised instead.
PgConn& PgBackend::Conn() {
  if (conn_->Healthy()) return *conn_;
  // What the transaction held went with the connection: a new one would post
  // the rest on its own.
  if (in_transaction_)
    AdsFail(ads_code::kServerUnavailable,
            "The connection to " + conn_->Where() + " was lost during a transaction on " + path_);
  conn_->Reconnect();
  TakeTableLock();
  // Record locks went with the old connection; an edit goes on only when no
  // one took its record meanwhile.
  const std::set<int64_t> held = std::exchange(records_, {});
  for (int64_t rowid : held) {
    if (!TryLockRecord(rowid))
      AdsFail(ads_code::kRecordLocked, "The record is locked by another user (record " +
                                           std::to_string(rowid) + " of " + path_ + ")");
  }
  return *conn_;
}

// Matches case-insensitively through AdsSameText; an index segment naming no field is reported as
// a damaged index.
const AdsFieldDesc& PgBackend::FieldNamed(const std::string& name) const {
  for (const AdsFieldDesc& field : fields_) {
    if (AdsSameText(field.name, name)) return field;
  }
  AdsFail(ads_code::kIndexDamaged, "Index field " + name + " is not a field of " + path_);
}

// Reads the field catalogue in ord order, upper-casing names, and rejects a row whose type name
// gives no letter or whose name is not a plain identifier. It then checks the server table itself:
// pg_attribute gives no rows when to_regclass finds no table, so a missing ROWID column means the
// table is gone, and each catalogued field must have its column.
std::vector<AdsFieldDesc> PgBackend::LoadFields() {
  fields_.clear();
  const PgResult list = Conn().Exec(
      "SELECT name, type, length, decimals FROM velm_fielddefs WHERE table_id = $1 ORDER BY ord",
      {PgParam::Int(entry_.id)});
  for (int r = 0; r < list.Rows(); ++r) {
    AdsFieldDesc field;
    field.name = AdsUpper(list.Text(r, 0));
    field.type = LetterOfTypeName(list.Text(r, 1));
    field.length = static_cast<int>(list.Int(r, 2));
    field.decimals = static_cast<int>(list.Int(r, 3));
    if (field.type == 0 || !IsPlainIdentifier(field.name))
      AdsFail(ads_code::kCannotOpen, "The table has no valid field catalogue: " + path_);
    fields_.push_back(field);
  }
  const PgResult stored = Conn().Exec(
      "SELECT attname FROM pg_attribute WHERE attrelid = to_regclass(quote_ident($1))"
      " AND attnum > 0 AND NOT attisdropped",
      {PgParam::Text(entry_.sqlname)});
  std::set<std::string> present;
  for (int r = 0; r < stored.Rows(); ++r) present.insert(AdsUpper(stored.Text(r, 0)));
  if (!present.count("ROWID"))
    AdsFail(ads_code::kCannotOpen, "The table " + path_ + " is missing on the server");
  std::string columns = "rowid";
  for (const AdsFieldDesc& field : fields_) {
    if (!present.count(field.name))
      AdsFail(ads_code::kCannotOpen, "The table lacks its field " + field.name + ": " + path_);
    columns += ", " + ColumnOf(field);
  }
  // Row reads append their own WHERE, ORDER BY or LIMIT to this statement.
  select_row_sql_ = "SELECT " + columns + " FROM " + QuoteIdent(entry_.sqlname);
  return fields_;
}

// Reads index definitions in recorded order; names and key expressions are upper-cased, the
// condition is kept as stored, and the boolean columns come back as 't' or 'f'.
std::vector<AdsIndexDesc> PgBackend::LoadIndexes() {
  std::vector<AdsIndexDesc> indexes;
  const PgResult list = Conn().Exec(
      "SELECT name, expression, condition, is_unique, descending FROM velm_indexdefs"
      " WHERE table_id = $1 ORDER BY ord",
      {PgParam::Int(entry_.id)});
  for (int r = 0; r < list.Rows(); ++r) {
    AdsIndexDesc index;
    index.name = AdsUpper(list.Text(r, 0));
    index.expression = AdsUpper(list.Text(r, 1));
    index.condition = list.Text(r, 2);
    index.unique = list.Text(r, 3) == "t";
    index.descending = list.Text(r, 4) == "t";
    indexes.push_back(index);
  }
  return indexes;
}

// For each catalogue row whose SQL index exists on this table, the query returns its unique flag,
// its key column names joined by ';', and one digit per column. An index passes when all three
// agree with its definition: a descending unique index on 'NAME;CITY' must show 't', 'name;city'
// and '11'. A mismatch, or no row with its name, raises kIndexDamaged.
void PgBackend::CheckIndexesPresent(const std::vector<AdsIndexDesc>& indexes) {
  if (indexes.empty()) return;
  // Each catalogued index as the server has it: unique flag, key columns in
  // order, and whether each is descending (bit 1 of its option).
  const PgResult found = Conn().ExecPrepared(
      "SELECT d.name, i.indisunique,"
      " array_to_string(array(SELECT a.attname FROM unnest(i.indkey) WITH ORDINALITY k(n, o)"
      " JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.n ORDER BY k.o), ';'),"
      " array_to_string(array(SELECT (opt & 1)::text FROM unnest(i.indoption::int2[]) opt), '')"
      " FROM velm_indexdefs d JOIN pg_class c ON c.relname = d.sqlname"
      " JOIN pg_index i ON i.indexrelid = c.oid"
      " WHERE d.table_id = $1 AND i.indrelid = to_regclass(quote_ident($2))",
      {PgParam::Int(entry_.id), PgParam::Text(entry_.sqlname)});
  for (const AdsIndexDesc& index : indexes) {
    bool ok = false;
    for (int r = 0; r < found.Rows(); ++r) {
      if (!AdsSameText(found.Text(r, 0), index.name)) continue;
      const std::vector<std::string> segments = AdsSplit(index.expression, ';');
      std::string columns;
      for (const std::string& segment : segments)
        columns += (columns.empty() ? "" : ";") + Lower(segment);
      ok = (found.Text(r, 1) == "t") == index.unique && found.Text(r, 2) == columns &&
           found.Text(r, 3) == std::string(segments.size(), index.descending ? '1' : '0');
    }
    if (!ok)
      AdsFail(ads_code::kIndexDamaged,
              "Index " + index.name + " of " + path_ + " is missing or damaged");
  }
}

// ReadRow takes only the first row returned; false means no row has that rowid.
bool PgBackend::SelectRow(int64_t rowid, std::vector<AdsValue>& row) {
  return ReadRow(Conn().ExecPrepared(select_row_sql_ + " WHERE rowid = $1", {PgParam::Int(rowid)}),
                 row);
}

// Column i+1 holds field i because column 0 is rowid; row is resized to the field count only when
// a row was found.
bool PgBackend::ReadRow(const PgResult& result, std::vector<AdsValue>& row) const {
  if (result.Rows() == 0) return false;
  row.resize(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i)
    row[i] = ValueOf(fields_[i], result, 0, static_cast<int>(i + 1));
  return true;
}

// Returns every rowid in the index's order in one result, so the whole table's ids are held in
// memory; the statement text depends on the index, and each distinct text is prepared once on this
// connection.
std::vector<int64_t> PgBackend::Order(const AdsIndexDesc* index) {
  const PgResult result = Conn().ExecPrepared(
      "SELECT rowid FROM " + QuoteIdent(entry_.sqlname) + " ORDER BY " + OrderBy(fields_, index),
      {});
  std::vector<int64_t> order;
  for (int r = 0; r < result.Rows(); ++r) order.push_back(result.Int(r, 0));
  return order;
}

bool PgBackend::FirstRowid(const AdsIndexDesc* index, int64_t& rowid) {
  const PgResult result =
      Conn().ExecPrepared("SELECT rowid FROM " + QuoteIdent(entry_.sqlname) + " ORDER BY " +
                              OrderBy(fields_, index) + " LIMIT 1",
                          {});
  if (result.Rows() == 0) return false;
  rowid = result.Int(0, 0);
  return true;
}

// count(*) returns exactly one row even on an empty table, giving 0.
int64_t PgBackend::Count() {
  return Conn().ExecPrepared("SELECT count(*) FROM " + QuoteIdent(entry_.sqlname), {}).Int(0, 0);
}

// Finds the first row, in index order, whose leading index fields match keys; keys pair with index
// segments in order, so keys must not outnumber them. Each key compares with IS NOT DISTINCT FROM,
// so a null key matches a NULL column. With prefix_last the final key is a text prefix: 'SMI'
// matches 'SMITH' through left(column, length('SMI')) = 'SMI'.
bool PgBackend::FindRowid(const AdsIndexDesc& index, const std::vector<AdsValue>& keys,
                          bool prefix_last, int64_t& rowid) {
  const std::vector<std::string> segments = AdsSplit(index.expression, ';');
  std::string sql = "SELECT rowid FROM " + QuoteIdent(entry_.sqlname);
  std::vector<PgParam> params;
  for (size_t i = 0; i < keys.size(); ++i) {
    const AdsFieldDesc& field = FieldNamed(segments[i]);
    const std::string column = ColumnOf(field);
    const std::string param = "$" + std::to_string(i + 1);
    sql += i == 0 ? " WHERE " : " AND ";
    if (prefix_last && i + 1 == keys.size())
      sql += "left(" + column + ", length(" + param + "::text)) = " + param + "::text";
    else
      sql += column + " IS NOT DISTINCT FROM " + param;
    params.push_back(ParamOf(field, keys[i]));
  }
  // Ordering by the whole index plus rowid makes LIMIT 1 return the row that the index order
  // reaches first.
  sql += " ORDER BY " + OrderBy(fields_, &index) + " LIMIT 1";
  const PgResult result = Conn().ExecPrepared(sql, params);
  if (result.Rows() == 0) return false;
  rowid = result.Int(0, 0);
  return true;
}

// values is indexed by field position, not by position in set: for set {2, 5} the parameters are
// values[2] and values[5], bound as $1 and $2.
std::vector<PgParam> PgBackend::Params(const std::vector<size_t>& set,
                                       const std::vector<AdsValue>& values) const {
  std::vector<PgParam> params;
  for (size_t i : set) params.push_back(ParamOf(fields_[i], values[i]));
  return params;
}

// Sets only the fields in set, numbered $1..$n in set order, with rowid as the last parameter. row
// is cleared rather than refilled, and the result is false when no row had that rowid.
bool PgBackend::Update(int64_t rowid, const std::vector<size_t>& set,
                       const std::vector<AdsValue>& values, std::vector<AdsValue>& row) {
  std::string sql = "UPDATE " + QuoteIdent(entry_.sqlname) + " SET ";
  for (size_t k = 0; k < set.size(); ++k) {
    if (k) sql += ", ";
    sql += ColumnOf(fields_[set[k]]) + " = $" + std::to_string(k + 1);
  }
  // Only the row id comes back, to tell a record that is gone: the handle
  // reads the record when it is asked for, as after an insert.
  sql += " WHERE rowid = $" + std::to_string(set.size() + 1) + " RETURNING rowid";
  std::vector<PgParam> params = Params(set, values);
  params.push_back(PgParam::Int(rowid));
  row.clear();
  return Conn().ExecPrepared(sql, params).Rows() > 0;
}

// Statements are cached by the exact set vector, so equal sets must come in the same order to
// share one; an empty set inserts all defaults, the rowid coming from its identity column.
const std::string& PgBackend::InsertSql(const std::vector<size_t>& set) {
  auto made = insert_sql_.find(set);
  if (made != insert_sql_.end()) return made->second;
  const std::string table = QuoteIdent(entry_.sqlname);
  // Only the row id comes back: most appends are never read, and the handle
  // reads the record when it is asked for.
  std::string sql = "INSERT INTO " + table + " DEFAULT VALUES RETURNING rowid";
  if (!set.empty()) {
    std::string columns, params;
    for (size_t k = 0; k < set.size(); ++k) {
      if (k) {
        columns += ", ";
        params += ", ";
      }
      columns += ColumnOf(fields_[set[k]]);
      params += "$" + std::to_string(k + 1);
    }
    sql = "INSERT INTO " + table + " (" + columns + ") VALUES (" + params + ") RETURNING rowid";
  }
  return insert_sql_.emplace(set, std::move(sql)).first->second;
}

// Fills each 'A' field the caller did not set with the table's current maximum plus one: an empty
// table gives 1, a maximum of 7 gives 8. The draw runs in a transaction under the
// transaction-scoped lock (table id, 0); record locks use rowids from 1, so key 0 never meets one.
// The lock ends at commit, after the row is in, or with the caller's transaction when one is open.
// With no such field no transaction is opened.
int64_t PgBackend::Insert(const std::vector<size_t>& changed, std::vector<AdsValue>& values,
                          std::vector<AdsValue>& row) {
  std::vector<size_t> set = changed;
  std::unique_ptr<PgTransaction> tx;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].type != 'A' || std::find(set.begin(), set.end(), i) != set.end()) continue;
    if (!tx) {
      tx = std::make_unique<PgTransaction>(Conn());
      // Numbering takes the table's turn so two writers never draw one number.
      Conn().ExecPrepared("SELECT pg_advisory_xact_lock($1, 0)", {PgParam::Int(entry_.id)});
    }
    const PgResult next = Conn().ExecPrepared("SELECT coalesce(max(" + ColumnOf(fields_[i]) +
                                                  "), 0) + 1 FROM " + QuoteIdent(entry_.sqlname),
                                              {});
    values[i] = AdsValue::Integer(next.Int(0, 0));
    set.push_back(i);
  }
  // Sorting puts the set in field order so one cached statement serves equal sets, and Params
  // binds in that same order.
  std::sort(set.begin(), set.end());
  // A failure here unwinds through tx, whose destructor rolls back the transaction it began along
  // with the drawn numbers.
  const PgResult inserted = Conn().ExecPrepared(InsertSql(set), Params(set, values));
  (void)row;
  if (tx) tx->Commit();
  // The value returned is the new row's rowid from RETURNING.
  return inserted.Int(0, 0);
}

// Record locks use the two-int advisory lock form keyed by (table id, rowid), so both must fit a
// signed 32-bit integer and rowid must be at least 1; outside that range the call raises. A lock
// this backend already holds returns true without a statement, and one held elsewhere returns
// false instead of raising.
bool PgBackend::TryLockRecord(int64_t rowid) {
  if (rowid < 1 || rowid > INT32_MAX || entry_.id > INT32_MAX)
    AdsFail(ads_code::kEngineFailure, "Record " + std::to_string(rowid) + " cannot be locked");
  if (records_.count(rowid)) return true;
  const PgResult got = Conn().ExecPrepared("SELECT pg_try_advisory_lock($1::int, $2::int)",
                                           {PgParam::Int(entry_.id), PgParam::Int(rowid)});
  if (got.Text(0, 0) != "t") return false;
  records_.insert(rowid);
  return true;
}

// records_ is emptied before any statement, so a broken connection still leaves the backend
// holding no recorded locks; the server dropped them with that connection.
void PgBackend::UnlockRecords() {
  if (records_.empty()) return;
  const std::set<int64_t> held = std::exchange(records_, {});
  if (!conn_->Healthy()) return;  // gone with the connection
  for (int64_t rowid : held) {
    conn_->ExecPrepared("SELECT pg_advisory_unlock($1::int, $2::int)",
                        {PgParam::Int(entry_.id), PgParam::Int(rowid)});
  }
}

// All index work runs in one transaction, so a failure or an abort from progress rolls back every
// drop, create and catalogue change. With drop_others the table's catalogued indexes and their
// rows go first. Each build then drops any index of its SQL name, creates it on the build's
// columns (lower-cased, each DESC NULLS LAST when descending, matching OrderBy), and replaces its
// catalogue row.
void PgBackend::RebuildIndexes(const std::vector<AdsIndexBuild>& builds, bool drop_others,
                               const AdsProgress& progress) {
  PgConn& conn = Conn();
  PgTransaction tx(conn);
  const PgParam id = PgParam::Int(entry_.id);
  if (drop_others) {
    const PgResult names =
        conn.Exec("SELECT sqlname FROM velm_indexdefs WHERE table_id = $1", {id});
    for (int r = 0; r < names.Rows(); ++r)
      conn.Exec("DROP INDEX IF EXISTS " + QuoteIdent(names.Text(r, 0)));
    conn.Exec("DELETE FROM velm_indexdefs WHERE table_id = $1", {id});
  }
  for (const AdsIndexBuild& build : builds) {
    const AdsIndexDesc& def = build.def;
    const std::string sqlname = IndexSqlNameFor(entry_.sqlname, def.name);
    std::string column_list;
    for (const std::string& column : build.columns) {
      if (!column_list.empty()) column_list += ", ";
      column_list += QuoteIdent(Lower(column)) + (def.descending ? " DESC NULLS LAST" : "");
    }
    conn.Exec("DROP INDEX IF EXISTS " + QuoteIdent(sqlname));
    conn.Exec(std::string("CREATE ") + (def.unique ? "UNIQUE " : "") + "INDEX " +
              QuoteIdent(sqlname) + " ON " + QuoteIdent(entry_.sqlname) + " (" + column_list + ")");
    // progress is called once per index with 50; any nonzero return raises kAborted, unwinding
    // through tx.
    if (progress && progress(50) != 0)
      AdsFail(ads_code::kAborted, "Index creation aborted: " + path_);
    conn.Exec("DELETE FROM velm_indexdefs WHERE table_id = $1 AND name = $2",
              {id, PgParam::Text(def.name)});
    // The flags are bound as 'true' or 'false' text, which the server casts to the boolean
    // columns.
    conn.Exec(
        "INSERT INTO velm_indexdefs (table_id, name, sqlname, expression, condition, is_unique,"
        " descending) VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {id, PgParam::Text(def.name), PgParam::Text(sqlname), PgParam::Text(def.expression),
         PgParam::Text(def.condition), PgParam::Text(def.unique ? "true" : "false"),
         PgParam::Text(def.descending ? "true" : "false")});
  }
  tx.Commit();
}

// Reads the whole table in rowid order in one result and calls row once per row with one reused
// values vector; run unprepared, as this text is sent once.
void PgBackend::ScanRows(const std::function<void(int64_t, const std::vector<AdsValue>&)>& row) {
  const PgResult result = Conn().Exec(select_row_sql_ + " ORDER BY rowid");
  std::vector<AdsValue> values(fields_.size());
  for (int r = 0; r < result.Rows(); ++r) {
    for (size_t i = 0; i < fields_.size(); ++i)
      values[i] = ValueOf(fields_[i], result, r, static_cast<int>(i + 1));
    row(result.Int(r, 0), values);
  }
}

// Reads at most limit rows with rowid above after, in rowid order; passing the last rowid seen as
// the next after walks the table in batches, e.g. after 0 and limit 100 gives the first 100 rows.
void PgBackend::ScanRowsAfter(
    int64_t after, int64_t limit,
    const std::function<void(int64_t, const std::vector<AdsValue>&)>& row) {
  const PgResult result =
      Conn().ExecPrepared(select_row_sql_ + " WHERE rowid > $1 ORDER BY rowid LIMIT $2",
                          {PgParam::Int(after), PgParam::Int(limit)});
  std::vector<AdsValue> values(fields_.size());
  for (int r = 0; r < result.Rows(); ++r) {
    for (size_t i = 0; i < fields_.size(); ++i)
      values[i] = ValueOf(fields_[i], result, r, static_cast<int>(i + 1));
    row(result.Int(r, 0), values);
  }
}

// Inserts each row next yields in one transaction, with one statement prepared for set; next fills
// values and returns false when done. No auto-numbering happens here, unlike Insert, and if
// anything raises the transaction is rolled back so none of the rows stay.
void PgBackend::InsertRows(const std::vector<size_t>& set,
                           const std::function<bool(std::vector<AdsValue>&)>& next) {
  PgConn& conn = Conn();
  PgTransaction tx(conn);
  const std::string sql = InsertSql(set);
  std::vector<AdsValue> values;
  while (next(values)) conn.ExecPrepared(sql, Params(set, values));
  tx.Commit();
}

// Conn() runs before the flag is set, so a lost connection is replaced before BEGIN; from then on
// Conn() raises instead of reconnecting, because the open transaction would not survive.
void PgBackend::BeginTransaction() {
  Conn().Exec("BEGIN");
  in_transaction_ = true;
}

// Conn() runs while the flag is still set, so a connection lost during the transaction raises
// rather than committing on a fresh one; the flag is cleared before COMMIT so a failing COMMIT
// does not leave the backend marked as in a transaction.
void PgBackend::CommitTransaction() {
  PgConn& conn = Conn();
  in_transaction_ = false;
  conn.Exec("COMMIT");
}

// Uses conn_ directly, not Conn(), so a rollback never reconnects or raises; nothing is sent when
// the connection is broken or outside a transaction.
void PgBackend::RollbackTransaction() noexcept {
  in_transaction_ = false;
  if (!conn_->Healthy() || !conn_->InTransaction()) return;
  try {
    conn_->Exec("ROLLBACK");
  } catch (...) {
    // The server ends the transaction with the connection.
  }
}

// Holds a table exclusively for this process on a connection of its own: the exclusive session
// lock on the table id keeps every other session out, and AddHold counts the hold so backends and
// drops in this process skip their own lock on that id. The count is added only after the lock is
// taken, so a failed constructor leaves no count.
class PgHold : public AdsExclusiveHold {
 public:
  PgHold(AdsPgEngine& engine, const std::string& path) : engine_(engine) {
    conn_ = engine.Connect();
    AdsPgEngine::Entry entry;
    if (!engine.Lookup(*conn_, path, entry))
      AdsFail(ads_code::kFileNotFound, "Cannot hold table " + path + ": no such table");
    const PgResult got = conn_->Exec("SELECT pg_try_advisory_lock($1)", {PgParam::Int(entry.id)});
    if (got.Text(0, 0) != "t")
      FailHeldElsewhere(*conn_, entry.id, "The table is open elsewhere: " + path);
    id_ = entry.id;
    engine_.AddHold(id_, 1);
  }
  // The count is removed first, then the lock released with the connection's other locks.
  ~PgHold() override {
    engine_.AddHold(id_, -1);
    ReleaseLocks(*conn_);
  }

 private:
  AdsPgEngine& engine_;
  std::unique_ptr<PgConn> conn_;  // the lock goes with it
  int64_t id_ = 0;
};

// A name held on a connection of its own, for the life of the process.
class PgNameHold : public AdsNameHold {
 public:
  PgNameHold(std::unique_ptr<PgConn> conn, const std::string& name)
      : conn_(std::move(conn)), name_(name), key_(NameLockKey(name)) {}
  ~PgNameHold() override { ReleaseLocks(*conn_); }

  // False, with `holder` said, when another session has it.
  bool Take(std::string& holder) {
    // Tries the session lock on the name's key without waiting; on refusal the holders are looked
    // up, with 'another process' when none can be seen.
    if (conn_->ExecPrepared("SELECT pg_try_advisory_lock($1)", {PgParam::Int(key_)}).Text(0, 0) ==
        "t")
      return true;
    holder = HoldersOf(*conn_, key_);
    if (holder.empty()) holder = "another process";
    return false;
  }

  void Keep() override {
    // A round trip: the session may have ended without this side knowing
    // (a restart, a network that dropped it), and its lock with it.
    if (conn_->Healthy()) {
      try {
        conn_->ExecPrepared("SELECT 1", {});
        return;
      } catch (const EAdsDatabaseError& e) {
        // Only a lost server leads to reconnecting; any other database error passes to the caller.
        if (e.code() != ads_code::kServerUnavailable) throw;
      }
    }
    // The old session's lock went with it, so it is taken again; if another session got the name
    // meanwhile, the hold is lost and kTableInUse is raised.
    conn_->Reconnect();
    std::string holder;
    if (!Take(holder)) AdsFail(ads_code::kTableInUse, name_ + " is now held by " + holder);
  }

 private:
  std::unique_ptr<PgConn> conn_;
  std::string name_;
  int64_t key_;
};

}  // namespace

// --- the engine -------------------------------------------------------------------

AdsPgEngine::AdsPgEngine(const std::string& conninfo, const std::string& password,
                         const std::string& root, const PgSessionSettings& session)
    : conninfo_(conninfo), password_(password), root_(root), session_(session) {
  // root_ ends in '/' when set, so KeyOf strips whole folder names.
  if (!root_.empty() && root_.back() != '/') root_ += '/';
  // The catalogue is made under a transaction-scoped advisory lock on the admin connection: a
  // second engine starting at the same moment waits at the lock until the first commits, then
  // finds every object present. The lock ends with the transaction.
  PgConn& conn = Admin();
  PgTransaction tx(conn);
  conn.Exec("SELECT pg_advisory_xact_lock($1)", {PgParam::Int(kCatalogueLockKey)});
  for (const char* ddl : kCatalogueDdl) conn.Exec(ddl);
  tx.Commit();
}

AdsPgEngine::~AdsPgEngine() = default;

// Each call opens a new connection with the engine's settings, owned by the caller.
std::unique_ptr<PgConn> AdsPgEngine::Connect() const {
  return std::make_unique<PgConn>(conninfo_, password_, session_);
}

// Returns nullptr with holder filled when another session has the name; a returned hold keeps its
// connection, and so the lock, until destroyed.
std::unique_ptr<AdsNameHold> AdsPgEngine::HoldName(const std::string& name, std::string& holder) {
  auto hold = std::make_unique<PgNameHold>(Connect(), name);
  if (!hold->Take(holder)) return nullptr;
  return hold;
}

// The shared catalogue connection is made on first use and reconnected when no longer healthy;
// callers other than the constructor hold mutex_ while using it. The mutex is recursive because
// guarded methods call others that lock it too, such as HeldHere inside DropTable.
PgConn& AdsPgEngine::Admin() {
  if (!admin_)
    admin_ = Connect();
  else if (!admin_->Healthy())
    admin_->Reconnect();
  return *admin_;
}

std::string AdsPgEngine::Where() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return Admin().Where();
}

namespace {

// The connection string's settings; raises kBadDefinition when it is not one.
std::vector<std::pair<std::string, std::string>> ParseConnInfo(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (!options) {
    // libpq's message may quote the string, so it is not passed on.
    PQfreemem(error);
    AdsFail(ads_code::kBadDefinition, "RemoteServer is not a valid connection string");
  }
  std::vector<std::pair<std::string, std::string>> set;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    // Only options given a non-empty value are kept, as keyword and value pairs.
    if (o->val && *o->val) set.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(options);
  return set;
}

}  // namespace

// Rebuilds the connection string from its parsed settings, each as key=value separated by spaces,
// with a password value replaced by eight asterisks.
std::string AdsPgEngine::MaskedConnInfo(const std::string& conninfo) {
  std::string shown;
  for (const auto& [key, value] : ParseConnInfo(conninfo)) {
    if (!shown.empty()) shown += ' ';
    shown += key + "=" + (key == "password" ? std::string("********") : value);
  }
  return shown;
}

bool AdsPgEngine::ConnInfoHasPassword(const std::string& conninfo) {
  for (const auto& [key, value] : ParseConnInfo(conninfo)) {
    if (key == "password") return true;
  }
  return false;
}

// Strips the engine's root folder to give the key stored in velm_tables: with root '/data/',
// '/data/sales/orders' becomes 'sales/orders'; a path outside the root is stored whole.
std::string AdsPgEngine::KeyOf(const std::string& path) const {
  if (!root_.empty() && path.rfind(root_, 0) == 0) return path.substr(root_.size());
  return path;
}

// Takes the connection to use, so a backend or hold looks up on its own connection; false when the
// catalogue has no row for the path.
bool AdsPgEngine::Lookup(PgConn& conn, const std::string& path, Entry& entry) {
  const PgResult found = conn.ExecPrepared("SELECT id, sqlname FROM velm_tables WHERE path = $1",
                                           {PgParam::Text(KeyOf(path))});
  if (found.Rows() == 0) return false;
  entry.id = found.Int(0, 0);
  entry.sqlname = found.Text(0, 1);
  return true;
}

bool AdsPgEngine::HeldHere(int64_t table_id) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  auto it = holds_.find(table_id);
  return it != holds_.end() && it->second > 0;
}

void AdsPgEngine::AddHold(int64_t table_id, int delta) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // Counts holds per table id; a count falling to zero or below removes its entry, so HeldHere
  // sees only positive counts.
  if ((holds_[table_id] += delta) <= 0) holds_.erase(table_id);
}

bool AdsPgEngine::TableExists(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  Entry entry;
  return Lookup(Admin(), path, entry);
}

// Creates the server table and its catalogue rows in one transaction on the admin connection. The
// id is drawn first so the SQL name can include it; if another machine recorded the same path
// first, ON CONFLICT inserts nothing, the function returns and the uncommitted transaction rolls
// back, leaving that table in place. A drawn id is not reused.
void AdsPgEngine::CreateTable(const std::string& path, const std::string& field_defs) {
  AdsClearLastError();
  const std::vector<AdsFieldDesc> fields = AdsParseFieldDefs(field_defs);
  const std::string table = AdsBaseNameOf(path);
  if (!IsPlainIdentifier(table) || AdsIsReservedName(table))
    AdsFail(ads_code::kBadDefinition, "Invalid table name: " + AdsFileNameOf(path));
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  PgConn& conn = Admin();
  PgTransaction tx(conn);
  const int64_t id = conn.Exec("SELECT nextval('velm_tables_ids')").Int(0, 0);
  const std::string sqlname = SqlNameFor(path, id);
  // A table made meanwhile by another machine stands.
  const PgResult added = conn.Exec(
      "INSERT INTO velm_tables (id, path, sqlname) VALUES ($1, $2, $3)"
      " ON CONFLICT (path) DO NOTHING RETURNING id",
      {PgParam::Int(id), PgParam::Text(KeyOf(path)), PgParam::Text(sqlname)});
  if (added.Rows() == 0) return;
  // rowid is an identity column and the primary key; inserts that omit it get the next value,
  // which Insert returns through RETURNING.
  std::string create = "CREATE TABLE " + QuoteIdent(sqlname) +
                       " (rowid bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
  for (const AdsFieldDesc& field : fields)
    create += ", " + ColumnOf(field) + " " + PgTypeOf(field.type);
  conn.Exec(create + ")");
  // Field rows are numbered from 1 in definition order, the order LoadFields reads them back.
  for (size_t i = 0; i < fields.size(); ++i) {
    conn.Exec(
        "INSERT INTO velm_fielddefs (table_id, ord, name, type, length, decimals)"
        " VALUES ($1, $2, $3, $4, $5, $6)",
        {PgParam::Int(id), PgParam::Int(static_cast<int64_t>(i + 1)), PgParam::Text(fields[i].name),
         PgParam::Text(TypeNameOfLetter(fields[i].type)), PgParam::Int(fields[i].length),
         PgParam::Int(fields[i].decimals)});
  }
  tx.Commit();
}

// Runs work while no other session has the table open: an exclusive try lock on the table id fails
// against any backend's shared or exclusive lock, and then work does not run and false is
// returned. While this process holds the table through PgHold, that hold keeps others out and no
// lock is taken. The lock is released after work, and also when work raises if the connection
// still stands.
bool AdsPgEngine::WithTableAlone(PgConn& conn, const Entry& entry,
                                 const std::function<void()>& work) {
  const bool held_here = HeldHere(entry.id);
  if (!held_here &&
      conn.Exec("SELECT pg_try_advisory_lock($1)", {PgParam::Int(entry.id)}).Text(0, 0) != "t")
    return false;
  try {
    work();
  } catch (...) {
    if (!held_here && conn.Healthy())
      conn.Exec("SELECT pg_advisory_unlock($1)", {PgParam::Int(entry.id)});
    throw;
  }
  if (!held_here) conn.Exec("SELECT pg_advisory_unlock($1)", {PgParam::Int(entry.id)});
  return true;
}

// A path with no catalogue entry counts as done and returns true; otherwise false means the table
// is open somewhere.
bool AdsPgEngine::DropIndexes(const std::string& path) {
  AdsClearLastError();
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  PgConn& conn = Admin();
  Entry entry;
  if (!Lookup(conn, path, entry)) return true;
  return WithTableAlone(conn, entry, [&] {
    PgTransaction tx(conn);
    const PgResult names = conn.Exec("SELECT sqlname FROM velm_indexdefs WHERE table_id = $1",
                                     {PgParam::Int(entry.id)});
    for (int r = 0; r < names.Rows(); ++r)
      conn.Exec("DROP INDEX IF EXISTS " + QuoteIdent(names.Text(r, 0)));
    conn.Exec("DELETE FROM velm_indexdefs WHERE table_id = $1", {PgParam::Int(entry.id)});
    tx.Commit();
  });
}

std::unique_ptr<AdsExclusiveHold> AdsPgEngine::HoldExclusive(const std::string& path) {
  return std::make_unique<PgHold>(*this, path);
}

// The name is checked before any connection is made; PgBackend then connects, finds the table and
// takes its lock, and AdsTableHandle receives it with check_indexes.
std::unique_ptr<AdsTableHandle> AdsPgEngine::Open(const std::string& path, bool exclusive,
                                                  bool check_indexes) {
  const std::string table = AdsBaseNameOf(path);
  if (!IsPlainIdentifier(table) || AdsIsReservedName(table))
    AdsFail(ads_code::kCannotOpen, "Not a table name: " + AdsFileNameOf(path));
  return std::make_unique<AdsTableHandle>(
      path, exclusive, std::make_unique<PgBackend>(*this, path, exclusive), check_indexes);
}

// Lists tables directly inside a folder: the folder key gains a trailing '/', paths starting with
// it are read in order and only the part after it is kept. With prefix 'sales/', 'sales/orders'
// yields 'orders' and 'sales/2023/x' is skipped; mask matches case-insensitively through fnmatch,
// and the creation time comes back as epoch seconds.
std::vector<AdsTableInfo> AdsPgEngine::ListTables(const std::string& folder,
                                                  const std::string& mask) {
  std::string prefix = KeyOf(folder);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const PgResult rows = Admin().Exec(
      "SELECT substr(path, length($1) + 1), extract(epoch FROM created)::bigint FROM velm_tables"
      " WHERE left(path, length($1)) = $1 ORDER BY path",
      {PgParam::Text(prefix)});
  std::vector<AdsTableInfo> tables;
  for (int r = 0; r < rows.Rows(); ++r) {
    const std::string name = rows.Text(r, 0);
    if (name.find('/') != std::string::npos) continue;  // in a folder below
    if (fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
    tables.push_back({name, static_cast<std::time_t>(rows.Int(r, 1))});
  }
  return tables;
}

// A table missing from the catalogue counts as dropped; the SQL table and its catalogue row go in
// one transaction, the row's field and index rows following by cascade.
bool AdsPgEngine::DropTable(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  PgConn& conn = Admin();
  Entry entry;
  if (!Lookup(conn, path, entry)) return true;
  // Like a file another process has open, a table open on any machine stays.
  return WithTableAlone(conn, entry, [&] {
    PgTransaction tx(conn);
    conn.Exec("DROP TABLE IF EXISTS " + QuoteIdent(entry.sqlname));
    conn.Exec("DELETE FROM velm_tables WHERE id = $1", {PgParam::Int(entry.id)});
    tx.Commit();
  });
}

// Puts the rebuilt table in place under the old one's identity within one transaction. The old
// field rows are deleted before the rebuilt ones move to the old id, since the (table_id, ord) key
// would otherwise clash. Deleting the rebuilt table's velm_tables row last removes by cascade
// whatever catalogue rows still carry its id.
void AdsPgEngine::ReplaceTable(const std::string& path, const std::string& rebuilt) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  PgConn& conn = Admin();
  PgTransaction tx(conn);
  Entry old_entry, new_entry;
  if (!Lookup(conn, rebuilt, new_entry))
    AdsFail(ads_code::kFileNotFound, "Cannot find the rebuilt table " + rebuilt);
  if (!Lookup(conn, path, old_entry))
    AdsFail(ads_code::kFileNotFound, "Cannot find the table " + path);
  // The old table's id (and so its locks and holds) and SQL name stay; its
  // rows, fields and indexes become the rebuilt table's.
  const PgParam old_id = PgParam::Int(old_entry.id), new_id = PgParam::Int(new_entry.id);
  conn.Exec("DROP TABLE " + QuoteIdent(old_entry.sqlname));
  conn.Exec("ALTER TABLE " + QuoteIdent(new_entry.sqlname) + " RENAME TO " +
            QuoteIdent(old_entry.sqlname));
  conn.Exec("DELETE FROM velm_fielddefs WHERE table_id = $1", {old_id});
  conn.Exec("DELETE FROM velm_indexdefs WHERE table_id = $1", {old_id});
  conn.Exec("UPDATE velm_fielddefs SET table_id = $1 WHERE table_id = $2", {old_id, new_id});
  conn.Exec("DELETE FROM velm_tables WHERE id = $1", {new_id});
  tx.Commit();
}

}  // namespace velm
