// TOrbAdsTable: the common base of every table class, over the table engine
// (AdsEngine.h; TableEngine.h says which). Fields by name, typed setters that start an edit, finds
// by key, edit with a waited record lock, append with retry, guarded posting, memo parameters, and
// the maintenance operations (create, reindex, restructure, structure and index checks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/AdsError.h"

namespace velm {

enum class DatasetState { kInactive, kBrowse, kEdit, kInsert };

// A parameters memo holds one "name=value" per line. Its lines, broken at CR LF,
// LF or CR (a break at the very end starts no further line):
std::vector<std::string> MemoLines(const std::string& memo);
// Whether `line` sets `name`: the text before its first "=" is `name`, in any case.
bool MemoLineNames(const std::string& line, const std::string& name);

struct IndexDef {
  std::string name;    // upper-cased
  std::string fields;  // upper-cased, segments separated by ";"; also the expression
  std::string condition;
  bool unique = false;
  bool descending = false;
};

class AdsTableHandle;  // engine-side open table (AdsEngine.h)
struct AdsFieldDesc;   // field description (AdsFieldValue.h)
class TAdsConnection;  // shared dictionary connection (uDM.h)

class TOrbAdsTable {
 public:
  TOrbAdsTable();
  virtual ~TOrbAdsTable();
  TOrbAdsTable(const TOrbAdsTable&) = delete;
  TOrbAdsTable& operator=(const TOrbAdsTable&) = delete;

  // --- own fields, in declared order ---
  int ServerKind = 1;
  std::string CurrentIndex;
  bool VerifyOnOpen = false;
  std::string TablePassword;
  std::vector<std::string> FieldDefList;
  int IndexPageSize = 512;
  int LockTimeout = 60;  // seconds of retries for Append and RLock
  std::vector<std::string> MemoValues;
  std::vector<std::string> MemoSettingDefs;
  std::vector<IndexDef> IndexDefList;
  std::string TablePath;  // ends in "/"
  std::string PriIndexName = "PRIMARY";

  // --- inherited state ---
  const std::string& TableName() const { return table_name_; }        // e.g. "JOBCTRL.ADT"
  const std::string& DatabaseName() const { return database_name_; }  // == TablePath
  DatasetState State() const { return state_; }
  bool Active() const { return state_ != DatasetState::kInactive; }
  bool Exclusive() const { return exclusive_; }
  void SetConnection(TAdsConnection* connection) { connection_ = connection; }
  TAdsConnection* Connection() const { return connection_; }
  virtual std::string ClassName() const { return "TOrbAdsTable"; }

  // --- virtual operations ---
  virtual void Append();
  virtual void CloseTable();
  virtual void DefineFields();
  virtual void DefineMemoSettings();
  virtual void OpenTable();
  virtual void Post();
  virtual void PostRec();

  // --- set-up and open ---
  void SetupTable(int server_type, int adt_flag, int page_size, const std::string& table_name,
                  const std::string& folder);
  void AddIndex(const std::string& name, const std::string& fields, const std::string& condition,
                bool unique, bool descending = false);
  void OpenDB();
  void AddField(const std::string& name, char type_letter, int length, int decimals);
  std::string FieldDefString() const;  // FieldDefList joined with ";"

  // --- finding and positioning ---
  bool FindKey(const std::vector<std::string>& key_values);
  bool FindPriKey(const std::vector<std::string>& key_values);
  void SetIndexName(const std::string& name);
  int GetIndexOrder(const std::string& name);
  std::string GetPriKey();
  void First();
  void Next();
  bool Eof() const;
  int RecordCount();
  // Re-reads the current record (and the record set) from disk.
  void Refresh();
  // Records added after row id `after` (0: from the first), at most `limit`,
  // in the order they were added: row id and the texts of `fields` as vStr
  // reads them. Leaves the current record where it is; answers how many.
  size_t ReadAfter(int64_t after, size_t limit, const std::vector<std::string>& fields,
                   const std::function<void(int64_t, const std::vector<std::string>&)>& row);

  // --- field access by name (any case) ---
  void sBool(const std::string& field, bool value);
  void sInt(const std::string& field, long long value);
  void sReal(const std::string& field, double value);
  void sStr(const std::string& field, const std::string& value);
  bool vBool(const std::string& field);
  long long vInt(const std::string& field);
  double vReal(const std::string& field);
  std::string vStr(const std::string& field);
  // Sets a field to empty (NULL / blank date).
  void Clear(const std::string& field);

  // --- changing records ---
  void Edit();
  void RLock();
  void Cancel();
  void SetAdsDateFormat();

  // --- transactions: the records posted between Begin and Commit reach the
  // table in one commit, or none of them (Rollback, a failed commit, the table
  // closed first). One at a time per table object. ---
  void BeginTransaction();
  void CommitTransaction();
  void RollbackTransaction() noexcept;
  bool InTransaction() const;

  // --- memo parameters ---
  void SaveMemoToStrings(const std::string& field);
  std::string MemoStr(const std::string& name, const std::string& def);

  // --- guards ---
  void CheckOpen(const std::string& operation) const;
  void RequireEditState(const std::string& routine, const std::string& field = "") const;
  [[noreturn]] void RaiseError(const std::string& message) const;

  // --- maintenance ---
  void CreateDB();
  void Reindex();
  void BuildIndexes();
  void Restructure();
  bool CheckStructure();
  bool CheckIndexes();
  void CreateMemoFile();
  bool ClearReadOnly();
  void DeleteIndexFile();
  void CheckAdsError();
  // Called by the engine during index creation and record copying; a
  // non-zero answer aborts. `caller` 0 always goes on.
  virtual int ProgressCallback(int percent, int caller);
  // The unit-wide maintenance abort flag (cleared by SetupTable).
  static void SetMaintenanceAbort(bool abort);

  // --- field descriptions of the open table ---
  int FieldCount() const;
  std::string FieldName(int index) const;  // 0-based
  char FieldType(int index) const;         // type letter
  int FieldLength(int index) const;
  int FieldDecimals(int index) const;

 protected:
  std::string table_name_;
  std::string database_name_;
  DatasetState state_ = DatasetState::kInactive;
  bool exclusive_ = false;
  TAdsConnection* connection_ = nullptr;
  std::unique_ptr<AdsTableHandle> handle_;

 private:
  void RepairOpen(int code);
  bool DeclaredIndexesPresent() const;
  void UndoInterruptedRestructure();
  void CloseDataset();  // closes without detaching from the connection
  void SyncState();
  std::string BaseName() const;  // table name without its extension
  const AdsFieldDesc& FieldAt(int index) const;
  template <typename SetFn>
  void SetField(const char* operation, const std::string& field, const std::string& value_note,
                SetFn set);
};

}  // namespace velm
