// The database engine under the table wrapper, on SQLite.
//
// Storage: one SQLite file per table at its path (e.g. ".../JOBCTRL.ADT"),
// holding one SQL table named by the file's base name with a column per
// declared field, a field catalogue ("_fielddefs": the declared name, type
// name, length and decimals, in order) and an index catalogue ("_indexdefs").
// Indexes are SQLite indexes named as declared. The journal is a write-ahead
// log; a posted record survives the writer being killed at any instant (and,
// with durable commits, the machine losing power), and readers never meet
// half a record.
//
// Locks live in a hidden file beside the table (".JOBCTRL.ADT.lock") as
// open-file-description locks: byte 0 shared by every open of the table and
// taken whole by an exclusive open; byte N locks the record with rowid N. They
// are seen by every process, last until post or cancel, and vanish with the
// process that held them.
//
// Failures raise EAdsDatabaseError with a code from the table below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/AdsFieldValue.h"
#include "db/AdsSqlite.h"

namespace velm {

// Engine codes. The first group are those the wrapper branches on; the rest
// are this engine's own. The table at the top of AdsEngine.cc is the whole
// mapping from SQLite results and file-system conditions onto them.
namespace ads_code {
constexpr int kFileNotFound = 7041;   // table file (or its folder) missing
constexpr int kCannotOpen = 7008;     // unreadable, not a table of ours, damaged
constexpr int kReadOnly = 7013;       // file or file system read-only
constexpr int kIndexDamaged = 7038;   // catalogued index missing, different or damaged
constexpr int kRecordLocked = 5035;   // record locked by another process or table object
constexpr int kTableInUse = 9001;     // exclusive open refused, or table held exclusive
constexpr int kBusy = 9002;           // database busy past the busy timeout
constexpr int kNoRecord = 9003;       // no current record
constexpr int kRecordDeleted = 9004;  // current record deleted by another program
constexpr int kKeyViolation = 9005;   // unique index would hold a key twice
constexpr int kBadDefinition = 9006;  // field list, index expression or name refused
constexpr int kNoEncryption = 9008;   // table encryption is not offered
constexpr int kNoIndex = 9009;        // find by key without a current index
constexpr int kAborted = 9010;        // progress callback asked to stop
constexpr int kWrongState = 9011;     // not in edit or insert mode
constexpr int kDiskFull = 9012;       // no room on the device
constexpr int kEngineFailure = 9099;  // any other SQLite or system failure
}  // namespace ads_code

// Raises EAdsDatabaseError (recording it as the last error).
[[noreturn]] void AdsFail(int code, const std::string& text);
// Raises the engine error for a SQLite result code (extended codes welcome).
[[noreturn]] void AdsFailSqlite(int rc, const std::string& text);
// The engine code for a SQLite result code.
int AdsCodeForSqlite(int rc);
// The engine code for an errno met on the table file.
int AdsCodeForErrno(int err);

// The engine's last error (0 and empty after a maintenance call that worked).
struct AdsError {
  int code = 0;
  std::string text;
};
AdsError AdsLastError();
void AdsClearLastError();

// Engine-wide settings, read by every later operation.
struct AdsEngineSettings {
  bool exact_key = false;                  // keys match whole values, not prefixes
  std::string date_format = "MM/DD/YYYY";  // form of date texts read and written
  // Commits reach the disk before Post returns (synchronous=FULL), so they
  // survive a power cut too; off (NORMAL) they survive a killed process only.
  bool durable_commits = true;
};
AdsEngineSettings& AdsSettings();

// Answer 0 to go on, non-zero to abort.
using AdsProgress = std::function<int(int percent)>;

// Whether a file exists at exactly that path.
bool AdsFileExists(const std::string& path);

// Creates the table file from "NAME,TypeName,length,decimals;..." and closes
// it. An existing file is never overwritten: when one appears first (another
// process created it), that file stands.
void AdsCreateTable(const std::string& path, const std::string& field_defs);

// Drops every catalogued index of a closed table ("empties its index file").
// Needs the table alone; answers false (and changes nothing) when it is open
// elsewhere.
bool AdsDropIndexes(const std::string& path);

class AdsTableLock;

// Keeps a table to this object alone until it goes: other processes and other
// table objects cannot open it, while opens made by this process in the
// meantime (by the one that holds it) are let through. Raises kTableInUse when
// the table is open elsewhere.
class AdsExclusiveHold {
 public:
  explicit AdsExclusiveHold(const std::string& table_path);
  ~AdsExclusiveHold();
  AdsExclusiveHold(const AdsExclusiveHold&) = delete;
  AdsExclusiveHold& operator=(const AdsExclusiveHold&) = delete;

 private:
  std::unique_ptr<AdsTableLock> lock_;
};

// An open table: its connection, field and index descriptions, current index,
// current record and edit buffer.
class AdsTableHandle {
 public:
  enum class Mode { kBrowse, kEdit, kInsert };

  // Opens the table at `path` (shared, or exclusive) positioned on its first
  // record in natural order.
  static std::unique_ptr<AdsTableHandle> Open(const std::string& path, bool exclusive);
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
  // Re-reads the current record (and later the order) from the file.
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
  bool CopyRecordsTo(AdsTableHandle& target);
  void SetProgress(AdsProgress progress) { progress_ = std::move(progress); }

 private:
  AdsTableHandle() = default;
  void LoadDescriptions();
  void LoadIndexes();
  void CheckIndexesPresent();
  const AdsFieldDesc& FieldOf(const std::string& name, int* index) const;
  const AdsValue& CurrentValue(int index) const;
  void SetValue(const std::string& field, const std::function<AdsValue(const AdsFieldDesc&)>& make);
  std::string OrderBy() const;
  bool LoadRow(int64_t rowid);
  void ReadPostedRow() const;
  void PositionOn(int64_t rowid);
  void EnsureOrder();
  void CheckBrowseMode();
  void ReleaseRecordLocks();
  void PostInsert();
  void PostEdit();
  int Progress(int percent);

  std::string path_;
  std::string table_;  // SQL table name: the file's base name
  bool exclusive_ = false;
  std::unique_ptr<AdsTableLock> lock_;
  SqliteDb db_;
  std::vector<AdsFieldDesc> fields_;
  std::vector<AdsIndexDesc> indexes_;
  int index_ = -1;  // position in indexes_, -1 natural order
  std::string select_row_sql_;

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
  std::vector<AdsValue> buffer_;
  std::vector<bool> changed_;
  AdsProgress progress_;
};

}  // namespace velm
