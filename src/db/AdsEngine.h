// The database engine under the table wrapper, behind one interface.
//
// An engine (AdsSqliteEngine: one SQLite file per table; AdsPgEngine: tables
// on a PostgreSQL server) creates, opens, lists and drops tables named by
// path (folder + file name) and gives an open table as an AdsTableHandle. The
// handle holds what every engine shares (fields, indexes, the current record,
// the edit buffer and the walk in index order) and leaves storage, record
// locks and catalogues to the engine's AdsTableBackend.
//
// Failures raise EAdsDatabaseError with a code from AdsError.h.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/AdsError.h"
#include "db/AdsFieldValue.h"

namespace velm {

// Engine-wide settings, read by every later operation.
struct AdsEngineSettings {
  bool exact_key = false;                  // keys match whole values, not prefixes
  std::string date_format = "MM/DD/YYYY";  // form of date texts read and written
  // Commits are durable before Post returns (they survive a power cut too);
  // off, they survive a killed process only.
  bool durable_commits = true;
};
AdsEngineSettings& AdsSettings();

// Answer 0 to go on, non-zero to abort.
using AdsProgress = std::function<int(int percent)>;

// --- helpers the engines share ------------------------------------------------

// Letters, digits and "_", 1 to 64 characters: the only identifiers (table,
// field and index names) the engines put into SQL text.
bool IsPlainIdentifier(const std::string& name);
// The identifier in double quotes (a keyword such as DESC or DATE stays a name).
std::string QuoteIdent(const std::string& name);
std::string AdsUpper(std::string s);
bool AdsSameText(const std::string& a, const std::string& b);
std::vector<std::string> AdsSplit(const std::string& text, char delim);
std::string AdsFileNameOf(const std::string& path);
std::string AdsFolderOf(const std::string& path);  // with its final "/", or empty
// The table name of a path: the file name without its extension.
std::string AdsBaseNameOf(const std::string& path);
// Field definitions "NAME,TypeName,length,decimals;..." checked and parsed;
// raises kBadDefinition.
std::vector<AdsFieldDesc> AdsParseFieldDefs(const std::string& field_defs);
// Names the engines keep for themselves: catalogues and the row id.
bool AdsIsReservedName(const std::string& name);

// --- the storage of one open table ------------------------------------------------

// An index to build: as catalogued, with the field names of its segments.
struct AdsIndexBuild {
  AdsIndexDesc def;
  std::vector<std::string> columns;
};

class AdsTableBackend {
 public:
  virtual ~AdsTableBackend() = default;

  // The declared fields and indexes as catalogued; raises kCannotOpen when the
  // catalogue or a catalogued column is missing.
  virtual std::vector<AdsFieldDesc> LoadFields() = 0;
  virtual std::vector<AdsIndexDesc> LoadIndexes() = 0;
  // Raises kIndexDamaged unless every catalogued index is stored as catalogued.
  virtual void CheckIndexesPresent(const std::vector<AdsIndexDesc>& indexes) = 0;

  // The record with `rowid` (one value per field), false when it is gone.
  virtual bool SelectRow(int64_t rowid, std::vector<AdsValue>& row) = 0;
  // Row ids in the order of `index` (nullptr: natural order).
  virtual std::vector<int64_t> Order(const AdsIndexDesc* index) = 0;
  virtual bool FirstRowid(const AdsIndexDesc* index, int64_t& rowid) = 0;
  virtual int64_t Count() = 0;
  // The first record in `index` order whose leading segments equal `keys`;
  // with `prefix_last`, the last key matches the start of a text field.
  virtual bool FindRowid(const AdsIndexDesc& index, const std::vector<AdsValue>& keys,
                         bool prefix_last, int64_t& rowid) = 0;

  // Writes the fields at `set`; false when the record is gone. `row` gets the
  // record when the engine has it at no cost, else stays empty (it is read
  // when asked for).
  virtual bool Update(int64_t rowid, const std::vector<size_t>& set,
                      const std::vector<AdsValue>& values, std::vector<AdsValue>& row) = 0;
  // Inserts the fields at `set` (autoincrement fields not set are numbered
  // here and written into `values`) and answers its row id. `row` gets the
  // new record when the engine has it at no cost, else stays empty (it is
  // read when asked for).
  virtual int64_t Insert(const std::vector<size_t>& set, std::vector<AdsValue>& values,
                         std::vector<AdsValue>& row) = 0;

  // Record locks seen by every process and every other table object.
  virtual bool TryLockRecord(int64_t rowid) = 0;
  virtual void UnlockRecords() = 0;

  // Builds (or rebuilds) the indexes and catalogues them in one commit, all
  // or nothing; with `drop_others`, every other index of the table goes in
  // the same commit.
  virtual void RebuildIndexes(const std::vector<AdsIndexBuild>& builds, bool drop_others,
                              const AdsProgress& progress) = 0;
  // Every record: row id and one value per field, in natural order.
  virtual void ScanRows(const std::function<void(int64_t, const std::vector<AdsValue>&)>& row) = 0;
  // At most `limit` records whose row id is above `after`, in row id order:
  // the records added since a reader last looked.
  virtual void ScanRowsAfter(
      int64_t after, int64_t limit,
      const std::function<void(int64_t, const std::vector<AdsValue>&)>& row) = 0;
  // Inserts rows of the fields at `set` in one transaction; `next` fills the
  // values and answers false when there are no more.
  virtual void InsertRows(const std::vector<size_t>& set,
                          const std::function<bool(std::vector<AdsValue>&)>& next) = 0;

  // A transaction of the caller's: what is posted until the commit reaches the
  // table in one commit, or nothing of it (rolled back, or the table closed
  // first). The engine's own transactions inside it become part of it.
  virtual void BeginTransaction() = 0;
  virtual void CommitTransaction() = 0;
  // Never raises: a transaction that cannot be rolled back is gone already.
  virtual void RollbackTransaction() noexcept = 0;
};

// An open table: fields and indexes, current index, current record and edit
// buffer, over an engine's backend.
class AdsTableHandle {
 public:
  enum class Mode { kBrowse, kEdit, kInsert };

  // Positions the new handle on the first record in natural order. Without
  // `check_indexes` it does not refuse a table whose catalogue and real
  // indexes differ (for rebuilding them).
  AdsTableHandle(const std::string& path, bool exclusive, std::unique_ptr<AdsTableBackend> backend,
                 bool check_indexes = true);
  ~AdsTableHandle();
  AdsTableHandle(const AdsTableHandle&) = delete;
  AdsTableHandle& operator=(const AdsTableHandle&) = delete;

  const std::string& Path() const { return path_; }
  bool Exclusive() const { return exclusive_; }

  // --- descriptions ---
  const std::vector<AdsFieldDesc>& Fields() const { return fields_; }
  int FieldIndex(const std::string& name) const;  // any case; -1 when absent
  const std::vector<AdsIndexDesc>& Indexes() const { return indexes_; }

  // --- index and navigation (pending changes are posted first when modified,
  // otherwise cancelled) ---
  void SetIndex(const std::string& name);  // empty: natural order
  std::string IndexName() const;
  std::string IndexExpression() const;
  void First();
  void Next();
  bool Eof() const { return eof_; }
  bool HasRecord() const { return has_row_; }
  int64_t Rowid() const { return rowid_; }
  // Re-reads the current record (and later the order) from the store.
  void Refresh();
  int64_t RecordCount();
  // Find on the current index; the match becomes current. Fewer values than
  // index segments match on the leading segments.
  bool FindKey(const std::vector<std::string>& values);
  // Key of the current record in the index at `position` (at most 4082 bytes).
  std::string KeyBytes(int position);

  // --- records ---
  Mode mode() const { return mode_; }
  bool Modified() const { return modified_; }
  void Append();       // blank record in insert mode
  void Edit();         // locks the current record (kRecordLocked when held elsewhere)
  void LockCurrent();  // locks the current record without editing it
  void Post();         // writes only the fields set since Edit or Append
  void Cancel();       // drops pending changes and releases record locks

  // --- transactions (AdsTableBackend); one at a time ---
  void BeginTransaction();
  void CommitTransaction();
  void RollbackTransaction() noexcept;
  bool InTransaction() const { return in_transaction_; }

  // --- fields by name ---
  std::string GetText(const std::string& field) const;
  int64_t GetInt(const std::string& field) const;
  double GetFloat(const std::string& field) const;
  bool GetBool(const std::string& field) const;
  void SetText(const std::string& field, const std::string& value);
  void SetInt(const std::string& field, int64_t value);
  void SetFloat(const std::string& field, double value);
  void SetBool(const std::string& field, bool value);
  void SetNull(const std::string& field);

  // --- maintenance: failures are recorded as the last error, not raised ---
  bool CreateIndex(const AdsIndexDesc& def);
  // Makes the table's indexes exactly `defs`, in one commit.
  bool RebuildIndexes(const std::vector<AdsIndexDesc>& defs, bool drop_others = true);
  bool CopyRecordsTo(AdsTableHandle& target);

  // --- reading what was added: the current record and the walk stay as they are ---
  // At most `limit` records after row id `after`, each as the texts of
  // `fields` (GetText's form); answers the number read.
  size_t ReadAfter(int64_t after, size_t limit, const std::vector<std::string>& fields,
                   const std::function<void(int64_t, const std::vector<std::string>&)>& row);
  void SetProgress(AdsProgress progress) { progress_ = std::move(progress); }

 private:
  void LoadIndexes();
  AdsIndexBuild IndexBuildOf(const AdsIndexDesc& def) const;
  const AdsFieldDesc& FieldOf(const std::string& name, int* index) const;
  const AdsValue& CurrentValue(int index) const;
  void SetValue(const std::string& field, const std::function<AdsValue(const AdsFieldDesc&)>& make);
  const AdsIndexDesc* CurrentIndex() const;
  bool LoadRow(int64_t rowid);
  void ReadPostedRow() const;
  void EnsureOrder();
  void CheckBrowseMode();
  void PostInsert();
  void PostEdit();
  std::vector<size_t> ChangedFields() const;
  int Progress(int percent);

  std::string path_;
  bool exclusive_ = false;
  bool check_indexes_ = true;
  std::unique_ptr<AdsTableBackend> backend_;
  std::vector<AdsFieldDesc> fields_;
  // Upper-case field name -> position: every field set or read looks one up.
  std::unordered_map<std::string, int> field_at_;
  std::vector<AdsIndexDesc> indexes_;
  int index_ = -1;  // position in indexes_, -1 natural order

  bool has_row_ = false;
  bool eof_ = true;
  int64_t rowid_ = 0;
  std::vector<AdsValue> row_;
  // A row just inserted is read back only when one of its fields is asked
  // for: most appends (log rows) are never read, and the read is half a post.
  bool row_unread_ = false;
  std::vector<int64_t> order_;  // rowids in the current order, loaded on demand
  bool order_valid_ = false;
  size_t pos_ = 0;  // where the current record was last seen in order_

  Mode mode_ = Mode::kBrowse;
  bool modified_ = false;
  bool in_transaction_ = false;
  std::vector<AdsValue> buffer_;
  std::vector<bool> changed_;
  AdsProgress progress_;
};

// Keeps a table to its holder alone until it goes: other processes and other
// table objects cannot open it, while opens made by this process in the
// meantime (by the one that holds it) are let through.
class AdsExclusiveHold {
 public:
  virtual ~AdsExclusiveHold() = default;
};

// A name held by one process among all that reach the same tables: a job code,
// so that one service runs it whatever machine it starts on.
class AdsNameHold {
 public:
  virtual ~AdsNameHold() = default;
  // Makes sure the name is still this process's, taking it again after a
  // lost connection; raises kTableInUse naming the holder when another
  // process took it meanwhile, kServerUnavailable while the server is away.
  virtual void Keep() {}
};

// A table as the engine lists it: its file name and when it last changed.
struct AdsTableInfo {
  std::string name;  // e.g. "261216.ADT"
  std::time_t changed = 0;
};

class AdsEngine {
 public:
  virtual ~AdsEngine() = default;

  virtual std::string Name() const = 0;
  // Whether table folders must exist as folders on this machine.
  virtual bool UsesFolders() const = 0;
  virtual bool TableExists(const std::string& path) = 0;
  // Creates the table from "NAME,TypeName,length,decimals;...". An existing
  // table is never overwritten: when one appears first, that table stands.
  virtual void CreateTable(const std::string& path, const std::string& field_defs) = 0;
  // Drops every catalogued index of a closed table. Needs the table alone;
  // answers false (and changes nothing) when it is open elsewhere.
  virtual bool DropIndexes(const std::string& path) = 0;
  // Raises kTableInUse when the table is open elsewhere.
  virtual std::unique_ptr<AdsExclusiveHold> HoldExclusive(const std::string& path) = 0;
  // Opens the table (shared, or exclusive) on its first record in natural
  // order. Without `check_indexes` the open does not refuse a table whose
  // catalogue and real indexes differ (for rebuilding them).
  virtual std::unique_ptr<AdsTableHandle> Open(const std::string& path, bool exclusive,
                                               bool check_indexes) = 0;
  std::unique_ptr<AdsTableHandle> Open(const std::string& path, bool exclusive) {
    return Open(path, exclusive, true);
  }
  // The tables of a folder whose file names match `mask` ("*" and "?").
  virtual std::vector<AdsTableInfo> ListTables(const std::string& folder,
                                               const std::string& mask) = 0;
  // Drops a table with whatever the engine keeps beside it (journal, lock)
  // when no one has it open; false (and nothing dropped) while one does.
  virtual bool DropTable(const std::string& path) = 0;
  // Puts the table built at `rebuilt` in the place of `path` (whose old
  // table is dropped), as one step where the engine allows.
  virtual void ReplaceTable(const std::string& path, const std::string& rebuilt) = 0;
  // Takes `name` for this process while the result lives; nullptr when
  // another process holds it, `holder` then saying which as far as the engine
  // knows. Files serve one machine, where the instance lock already keeps a
  // second process out, so the file engine holds nothing here.
  virtual std::unique_ptr<AdsNameHold> HoldName(const std::string& name, std::string& holder);
};

}  // namespace velm
