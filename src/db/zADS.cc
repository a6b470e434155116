/*
 * Implements TOrbAdsTable, a table object over a handle that TableEngine() opens. A table is set
 * up with SetupTable, given declarations through AddField and AddIndex, then opened by OpenDB,
 * which checks and repairs structure and indexes as the open requires. Most record operations
 * first confirm the table is open, then call the handle and copy its mode into state_ through
 * SyncState. Append and RLock retry once a second while pumping the event loop until about
 * LockTimeout seconds pass. Reindex, BuildIndexes and Restructure close the table, work on it
 * exclusively, reopen it shared and log the repair; a unit-wide flag lets their progress callbacks
 * abort.
 */
#include "db/zADS.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "db/AdsEngine.h"
#include "db/TableEngine.h"
#include "platform/EventLoop.h"
#include "util/FileOps.h"
#include "util/FolderWalk.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/uLogFile.h"

namespace velm {
namespace {

// Unit-wide state: the default of VerifyOnOpen and the maintenance abort flag.
bool g_verify_on_open_default = false;
// Shared by every table: SetupTable clears it and SetMaintenanceAbort sets it, so setting up any
// table cancels an abort request made for all of them.
bool g_abort_maintenance = false;

// Keys match whole values from the start.
struct UnitStart {
  // Runs during static initialisation, before any table exists, and changes a process-wide engine
  // setting, not a per-table one.
  UnitStart() { AdsSettings().exact_key = true; }
} g_unit_start;

// Codes of an open that a rebuild of the indexes mends.
constexpr int kReindexCodes[] = {3011, 3411, 4004, 5016, 7015, 7017, 7018, 7038, 7058, 7122};
// Last-error codes that count as success.
constexpr int kSuccessCodes[] = {0, 5003, 5071, 5169};

// Formats a value for error text only, e.g. 3.14159 becomes "3.14".
std::string TwoDecimals(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

// One field definition item "NAME,TypeName,length,decimals".
struct FieldDefItem {
  // Upper-cased by AddField, so CheckStructure compares it exactly with the engine's field name.
  std::string name;
  std::string type_name;
  int length = 0;
  int decimals = 0;
};

// Splits on commas by 1-based position, so "PRICE,Numeric,8,2" gives name PRICE, type Numeric,
// length 8 and decimals 2.
FieldDefItem ParseFieldDefItem(const std::string& item) {
  FieldDefItem def;
  def.name = GetField(item, 1, ',');
  def.type_name = GetField(item, 2, ',');
  def.length = static_cast<int>(StrToIntSafe(GetField(item, 3, ',')));
  def.decimals = static_cast<int>(StrToIntSafe(GetField(item, 4, ',')));
  return def;
}

// A database server out of reach is not a table someone else has open: the
// failure goes on as it is, so its code still says it may pass.
void PassOnUnreachable(const std::exception& e) {
  // Only a server-unavailable database error is rethrown here; any other error returns, and the
  // caller wraps it in its own message.
  const auto* db = dynamic_cast<const EAdsDatabaseError*>(&e);
  if (db && db->code() == ads_code::kServerUnavailable) throw *db;
}

}  // namespace

TOrbAdsTable::TOrbAdsTable() {
  // Takes the unit-wide default; SetupTable applies the same default again, so a value set before
  // set-up does not last.
  VerifyOnOpen = g_verify_on_open_default;
}

TOrbAdsTable::~TOrbAdsTable() {
  try {
    // A destructor must not throw, so any failure while closing is swallowed and the handle is
    // dropped directly.
    if (Active()) CloseTable();
  } catch (...) {
    // Freeing a table never fails; the lock file goes with the handle anyway.
    handle_.reset();
  }
}

// --- virtual operations ---------------------------------------------------------

void TOrbAdsTable::Append() {
  // Checks for a handle on each call, because the event loop pumped between tries may have closed
  // the table.
  auto append = [this] {
    if (!handle_)
      AdsFail(ads_code::kWrongState,
              "Cannot perform this operation (Append) on a closed dataset (" + database_name_ +
                  table_name_ + ")");
    handle_->Append();
    SyncState();
  };
  // First attempt, with no wait.
  try {
    append();
    return;
  } catch (const std::exception&) {
  }
  // With LockTimeout 3, the loop tries at waits 0 to 4, pumps for one second after each of the
  // first four failures, and raises at waits 4. That makes six attempts in all, counting the one
  // above.
  for (int waits = 0;; ++waits) {
    try {
      append();
      return;
    } catch (const std::exception&) {
    }
    if (waits >= LockTimeout + 1)
      RaiseError("Unable to do Append for table: " + table_name_ + " after " +
                 std::to_string(LockTimeout) + " seconds");
    // Re-entrant: the heartbeat and a stop request may run and may close this
    // table; the next try of `append` checks that it is still open.
    PumpFor(std::chrono::seconds(1));
  }
}

// Clears the handle and state first, then drops the connection pointer.
void TOrbAdsTable::CloseTable() {
  CloseDataset();
  connection_ = nullptr;
}

// Leaves the list empty unless a table class fills it; with an empty list, CreateDB raises and
// Restructure does nothing.
void TOrbAdsTable::DefineFields() {
  FieldDefList.clear();
}

void TOrbAdsTable::DefineMemoSettings() {}

void TOrbAdsTable::OpenTable() {
  // Any earlier handle is dropped before the open, so a failed open leaves the table closed, not
  // still on its old handle.
  CloseDataset();
  const std::string path = TablePath + table_name_;
  if (!TablePassword.empty())
    AdsFail(ads_code::kNoEncryption,
            "Table encryption is not offered by this database engine: " + path);
  // exclusive_ is true only during BuildIndexes and Restructure; every other open is shared.
  handle_ = TableEngine().Open(path, exclusive_);
  SyncState();
}

void TOrbAdsTable::Post() {
  // Nothing is pending in browse mode, so this returns without touching the engine.
  if (state_ == DatasetState::kBrowse) return;
  // With no handle, CheckOpen raises the closed-dataset error instead of letting the null handle
  // be used.
  if (!handle_) CheckOpen("Post");
  handle_->Post();
  SyncState();
}

// Unlike Post, this raises when nothing is being edited or inserted.
void TOrbAdsTable::PostRec() {
  CheckOpen("PostRec");
  RequireEditState("PostRec");
  Post();
}

// --- set-up and open --------------------------------------------------------------

void TOrbAdsTable::SetupTable(int server_type, int adt_flag, int page_size,
                              const std::string& table_name, const std::string& folder) {
  // Set-up may be repeated on a live object; the old table is closed first.
  if (Active()) CloseTable();
  VerifyOnOpen = g_verify_on_open_default;
  SetAdsDateFormat();
  IndexPageSize = page_size;
  // Maps the caller's server type onto ServerKind: 0 gives 1, 1 and 3 give 2, 2 gives 4, and any
  // other value leaves ServerKind as it was.
  switch (server_type) {
    case 0:
      ServerKind = 1;
      break;
    case 1:
      ServerKind = 2;
      break;
    case 2:
      ServerKind = 4;
      break;
    case 3:
      ServerKind = 2;
      break;
    default:
      break;
  }
  // This engine has one table type; every table class asks for it (flag 1).
  (void)adt_flag;
  TablePath = AddSlash(folder);
  database_name_ = TablePath;
  // A name with an extension is only upper-cased; a bare name is trimmed and given ".ADT", so "
  // jobctrl " becomes "JOBCTRL.ADT".
  table_name_ = table_name.find('.') != std::string::npos ? UpperCase(table_name)
                                                          : UpperCase(Trim(table_name)) + ".ADT";
  // Declarations from an earlier set-up are dropped, and the caller adds the indexes again.
  // FieldDefList is not cleared here; DefineFields rebuilds it.
  IndexDefList.clear();
  CurrentIndex.clear();
  g_abort_maintenance = false;
  TablePassword.clear();
  // The table folder is created only for folder-based engines and never when ServerKind is 4.
  if (ServerKind != 4 && TableEngine().UsesFolders()) ForceDir(TablePath);
}

void TOrbAdsTable::AddIndex(const std::string& name, const std::string& fields,
                            const std::string& condition, bool unique, bool descending) {
  // Names and field expressions are stored upper-case, and DeclaredIndexesPresent and CheckIndexes
  // compare them exactly against the engine's catalogue.
  IndexDefList.push_back({UpperCase(name), UpperCase(fields), condition, unique, descending});
}

// Builds one item in the "NAME,TypeName,length,decimals" form that ParseFieldDefItem reads back.
void TOrbAdsTable::AddField(const std::string& name, char type_letter, int length, int decimals) {
  const std::string upper_name = UpperCase(name);
  // Only the 'E'/'e' letter may have length zero; CheckStructure separately raises for a CHAR of
  // length 0.
  if (length == 0 && type_letter != 'E' && type_letter != 'e')
    RaiseError("Field definition cannot have a Length of zero. Field=" + upper_name);
  FieldDefList.push_back(upper_name + "," + TypeNameOfLetter(type_letter) + "," +
                         std::to_string(length) + "," + std::to_string(decimals));
}

// Joins the items with ';', e.g. "A,...;B,...", the form CreateTable receives.
std::string TOrbAdsTable::FieldDefString() const {
  std::string joined;
  for (size_t i = 0; i < FieldDefList.size(); ++i) {
    if (i) joined += ";";
    joined += FieldDefList[i];
  }
  return joined;
}

// Open order: close, undo an interrupted restructure, open, check or repair, then apply memo
// settings, date format and the primary index. Only a database error is repaired; any other
// failure closes the table and passes on.
void TOrbAdsTable::OpenDB() {
  if (Active()) CloseTable();
  CurrentIndex.clear();
  // Runs before the open, so the saved rows are back in place before a missing table could be
  // created empty.
  UndoInterruptedRestructure();
  try {
    OpenTable();
    if (VerifyOnOpen) {
      // Structure is checked before indexes, because a restructure ends in a reindex that the
      // index check would otherwise repeat.
      if (!CheckStructure()) Restructure();
      if (!CheckIndexes()) Reindex();
    } else if (!DeclaredIndexesPresent()) {
      Reindex();
    }
  } catch (const EAdsDatabaseError& e) {
    CloseDataset();
    // Runs inside this catch, so a bare rethrow in RepairOpen passes on this same exception.
    RepairOpen(e.code());
  } catch (...) {
    CloseDataset();
    throw;
  }
  DefineMemoSettings();
  SetAdsDateFormat();
  // An empty PriIndexName is handled the same way, since SetIndexName treats an empty name as the
  // primary.
  SetIndexName(PriIndexName);
}

// A restructure killed after it renamed the old table to base + "_saved"
// and before the rebuilt one took the name leaves no table under the name:
// the old files go back (the rebuilt copy is dropped), so the open finds the
// rows instead of creating an empty table. A pair of live and saved tables is
// a finished swap and stays for the "left over" check. (Restructures now
// rename the rebuilt file over the old one; a saved copy comes from an older
// version. Tables on a server are replaced in one transaction.)
void TOrbAdsTable::UndoInterruptedRestructure() {
  // Server tables have no files to rename, so the undo applies only to folder-based engines.
  AdsEngine& engine = TableEngine();
  if (!engine.UsesFolders()) return;
  const std::string base = BaseName();
  const std::string ext = GetExt(table_name_).empty() ? ".adt" : "." + GetExt(table_name_);
  // Acts only when the saved copy exists and the live table does not.
  if (!engine.TableExists(TablePath + base + "_saved" + ext) ||
      engine.TableExists(TablePath + table_name_))
    return;
  // Temporary tables from the killed run go first, and then every file with the base name, e.g.
  // JOBCTRL.*, before the saved files take that name.
  EraseFilesEx(TablePath, "ADSTEMP.*");
  std::vector<std::string> live;
  ListFiles(TablePath, base + ".*", "NAME", false, live);
  for (const std::string& name : live) EraseFileEx(TablePath + name);
  RenameFiles(TablePath, base + "_saved", base);
  LogError("ADS", TablePath + table_name_, "Interrupted restructure undone", -1, 1);
}

// What an open that failed with `code` can mend; anything else passes on.
void TOrbAdsTable::RepairOpen(int code) {
  // Every repair path closes the table on failure before passing the error on.
  try {
    if (std::find(std::begin(kReindexCodes), std::end(kReindexCodes), code) !=
        std::end(kReindexCodes)) {
      Reindex();
    } else if (code == ads_code::kCannotOpen || code == ads_code::kFileNotFound) {
      // The file exists but would not open: rebuild what the open depends on. With no file at all,
      // a new empty table with its indexes is created instead.
      if (TableEngine().TableExists(TablePath + table_name_)) {
        CreateMemoFile();
        OpenTable();
        if (!CheckStructure()) Restructure();
        Reindex();
      } else {
        CreateDB();
        BuildIndexes();
      }
    } else if (code == ads_code::kReadOnly) {
      // Only the owner's write bit is added, then the table is opened again. A second read-only
      // failure is not repaired again.
      ClearReadOnly();
      OpenTable();
    } else {
      // Codes not listed here rethrow the original open failure taken from OpenDB's handler.
      throw;
    }
  } catch (...) {
    CloseDataset();
    throw;
  }
}

// --- finding and positioning ------------------------------------------------------

bool TOrbAdsTable::FindKey(const std::vector<std::string>& key_values) {
  CheckOpen("FindKey");
  // Only a damaged index is repaired; any other engine error passes on unchanged.
  try {
    const bool found = handle_->FindKey(key_values);
    SyncState();
    return found;
  } catch (const EAdsDatabaseError& e) {
    if (e.code() != ads_code::kIndexDamaged) throw;
  }
  // Reindex opens a new handle, so the index chosen before is set again before the one retry. A
  // second failure propagates.
  Reindex();
  handle_->SetIndex(CurrentIndex);
  const bool found = handle_->FindKey(key_values);
  SyncState();
  return found;
}

bool TOrbAdsTable::FindPriKey(const std::vector<std::string>& key_values) {
  CheckOpen("FindPriKey");
  // Moves to the first record only when the index changes; otherwise the current position is kept
  // until FindKey moves it.
  if (!SameText(handle_->IndexName(), PriIndexName)) SetIndexName(PriIndexName);
  const bool found = handle_->FindKey(key_values);
  SyncState();
  return found;
}

void TOrbAdsTable::SetIndexName(const std::string& name) {
  // A closed table or one without indexes keeps its order, and the call does nothing.
  if (!handle_ || handle_->Indexes().empty()) return;
  std::string wanted = UpperCase(TrimRight(name));
  if (wanted.empty()) wanted = PriIndexName;
  // "NATURAL" selects no index, which means physical record order, and CurrentIndex becomes empty.
  if (wanted == "NATURAL") {
    handle_->SetIndex("");
    CurrentIndex.clear();
  } else if (wanted != handle_->IndexName()) {
    try {
      // Used only as an existence check; the case-insensitive match accepts a name that differs
      // only in case.
      GetIndexOrder(wanted);
    } catch (const std::exception&) {
      RaiseError("SetIndexName: Table " + database_name_ + table_name_ +
                 " does not have an index named: " + wanted);
    }
    handle_->SetIndex(wanted);
    CurrentIndex = handle_->IndexName();
  } else {
    CurrentIndex = wanted;
  }
  // Every path that gets this far moves to the first record, even when the index did not change.
  handle_->First();
  handle_->Refresh();
  SyncState();
}

// Returns the position in the handle's index list, which CheckIndexes uses to index into that
// list. A closed table or an unknown name raises.
int TOrbAdsTable::GetIndexOrder(const std::string& name) {
  if (handle_) {
    const std::vector<AdsIndexDesc>& indexes = handle_->Indexes();
    for (size_t i = 0; i < indexes.size(); ++i) {
      if (SameText(indexes[i].name, name)) return static_cast<int>(i);
    }
  }
  RaiseError("GetIndexOrder: Indexname not found in IndexDefs: " + name);
}

std::string TOrbAdsTable::GetPriKey() {
  // Gives "" while closed, without indexes, or during an insert, when there is no current key to
  // read.
  if (!handle_ || handle_->Indexes().empty() || state_ == DatasetState::kInsert) return "";
  std::string key = handle_->KeyBytes(GetIndexOrder(PriIndexName));
  // Each zero byte becomes 0xFF, so "AB\0\0" returns as "AB\xFF\xFF" and the string holds no
  // embedded NUL.
  std::replace(key.begin(), key.end(), '\0', '\xFF');
  return key;
}

void TOrbAdsTable::First() {
  CheckOpen("First");
  handle_->First();
  SyncState();
}

void TOrbAdsTable::Next() {
  CheckOpen("Next");
  handle_->Next();
  SyncState();
}

bool TOrbAdsTable::Eof() const {
  // A closed table counts as at end, so read loops stop without raising.
  return !handle_ || handle_->Eof();
}

size_t TOrbAdsTable::ReadAfter(
    int64_t after, size_t limit, const std::vector<std::string>& fields,
    const std::function<void(int64_t, const std::vector<std::string>&)>& row) {
  CheckOpen("ReadAfter");
  // The handle reads the rows directly; state_ is not changed by this call.
  return handle_->ReadAfter(after, limit, fields, row);
}

int TOrbAdsTable::RecordCount() {
  CheckOpen("RecordCount");
  return static_cast<int>(handle_->RecordCount());
}

void TOrbAdsTable::Refresh() {
  CheckOpen("Refresh");
  handle_->Refresh();
  SyncState();
}

// --- field access by name ---------------------------------------------------------

template <typename SetFn>
void TOrbAdsTable::SetField(const char* operation, const std::string& field,
                            const std::string& value_note, SetFn set) {
  // Non-database failures are reported as an undefined field. Errors from CheckOpen and Edit are
  // already database errors, so they pass with their own text.
  try {
    CheckOpen(operation);
    // Writing a field from browse mode starts an edit, taking a record lock through Edit if
    // needed.
    if (state_ == DatasetState::kBrowse) Edit();
    set();
  } catch (const EAdsDatabaseError&) {
    throw;
  } catch (const std::exception&) {
    // e.g. sInt("qty", 5) on JOBCTRL.ADT gives "Field QTY not defined in JOBCTRL.ADT\rInteger
    // Value=5".
    throw EVelmError("Field " + UpperCase(field) + " not defined in " + table_name_ + value_note);
  }
}

void TOrbAdsTable::sBool(const std::string& field, bool value) {
  SetField("sBool", field, "", [&] { handle_->SetBool(field, value); });
}

void TOrbAdsTable::sInt(const std::string& field, long long value) {
  SetField("sInt", field, "\rInteger Value=" + std::to_string(value),
           [&] { handle_->SetInt(field, value); });
}

void TOrbAdsTable::sReal(const std::string& field, double value) {
  SetField("sReal", field, "\rReal Value=" + TwoDecimals(value),
           [&] { handle_->SetFloat(field, value); });
}

void TOrbAdsTable::sStr(const std::string& field, const std::string& value) {
  SetField("sStr", field, "\rString Value=" + value, [&] { handle_->SetText(field, value); });
}

void TOrbAdsTable::Clear(const std::string& field) {
  SetField("Clear", field, "", [&] { handle_->SetNull(field); });
}

bool TOrbAdsTable::vBool(const std::string& field) {
  CheckOpen("vBool");
  return handle_->GetBool(field);
}

long long TOrbAdsTable::vInt(const std::string& field) {
  CheckOpen("vInt");
  return handle_->GetInt(field);
}

double TOrbAdsTable::vReal(const std::string& field) {
  CheckOpen("vReal");
  return handle_->GetFloat(field);
}

std::string TOrbAdsTable::vStr(const std::string& field) {
  CheckOpen("vStr");
  return handle_->GetText(field);
}

// --- changing records ---------------------------------------------------------------

void TOrbAdsTable::Edit() {
  // The first try needs no lock wait; if it fails for any reason, RLock waits for the lock and the
  // edit is tried once more.
  CheckOpen("Edit");
  try {
    handle_->Edit();
    SyncState();
    return;
  } catch (const std::exception&) {
  }
  // RLock posts or cancels pending changes, locks the record, and raises when the wait runs out.
  RLock();
  handle_->Edit();
  SyncState();
}

void TOrbAdsTable::RLock() {
  CheckOpen("RLock");
  for (int waits = 0;; ++waits) {
    try {
      // A pending edit or insert is settled first: posted when modified, cancelled otherwise.
      if (state_ == DatasetState::kEdit || state_ == DatasetState::kInsert) {
        if (handle_->Modified())
          Post();
        else
          Cancel();
      }
      handle_->LockCurrent();
      return;
    } catch (const EAdsDatabaseError& e) {
      // Only a record-lock conflict is waited on; every other error stops the retries at once.
      if (e.code() != ads_code::kRecordLocked) throw;
    }
    // The engine's lock code stays with it: a caller may wait and try again.
    if (waits >= LockTimeout + 1)
      throw EAdsDatabaseError("RLock: Unable to lock record for table: " + table_name_ + " after " +
                                  std::to_string(LockTimeout) + " seconds. Key=" + GetPriKey(),
                              ads_code::kRecordLocked);
    // Re-entrant: the heartbeat and a stop request may run; the table may
    // have been closed by them.
    PumpFor(std::chrono::seconds(1));
    // The event loop may have closed the table, so being open is checked again before the next
    // try.
    CheckOpen("RLock");
  }
}

void TOrbAdsTable::Cancel() {
  // Closed tables have nothing to cancel, so no error is raised.
  if (!handle_) return;
  handle_->Cancel();
  SyncState();
}

void TOrbAdsTable::BeginTransaction() {
  CheckOpen("BeginTransaction");
  handle_->BeginTransaction();
}

void TOrbAdsTable::CommitTransaction() {
  CheckOpen("CommitTransaction");
  handle_->CommitTransaction();
}

void TOrbAdsTable::RollbackTransaction() noexcept {
  // Cannot throw, so it can be called from cleanup paths; it does nothing while the table is
  // closed.
  if (handle_) handle_->RollbackTransaction();
}

bool TOrbAdsTable::InTransaction() const {
  // A closed table is never in a transaction.
  return handle_ && handle_->InTransaction();
}

void TOrbAdsTable::SetAdsDateFormat() {
  // The setting is process-wide, so it changes the date format for every table, not only this one.
  AdsSettings().date_format = "MM/DD/YYYY";
}

// --- memo parameters ----------------------------------------------------------------

std::vector<std::string> MemoLines(const std::string& memo) {
  // Splits on CR, LF or CRLF, and CRLF counts as one break. "A=1\r\nB=\n\nC=3" gives "A=1", "B=",
  // "" and "C=3"; a trailing break adds no empty last line.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < memo.size()) {
    size_t end = memo.find_first_of("\r\n", start);
    if (end == std::string::npos) end = memo.size();
    lines.push_back(memo.substr(start, end - start));
    // Only CR followed by LF is joined; "\n\r" counts as two breaks.
    if (end + 1 < memo.size() && memo[end] == '\r' && memo[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

bool MemoLineNames(const std::string& line, const std::string& name) {
  const size_t eq = line.find('=');
  // The name is everything before the first '=' and matches case-insensitively; a line with no '='
  // never matches.
  return eq != std::string::npos && SameText(line.substr(0, eq), name);
}

void TOrbAdsTable::SaveMemoToStrings(const std::string& field) {
  CheckOpen("SaveMemoToStrings");
  // Replaces the earlier lines; MemoStr reads only this copy, not the live field.
  MemoValues = MemoLines(handle_->GetText(field));
}

std::string TOrbAdsTable::MemoStr(const std::string& name, const std::string& def) {
  // The first matching line decides. With "Port=" before "Port=80", MemoStr("port", "21") returns
  // "21".
  for (const std::string& line : MemoValues) {
    if (!MemoLineNames(line, name)) continue;
    const std::string value = line.substr(line.find('=') + 1);
    return value.empty() ? def : value;
  }
  return def;
}

// --- guards -----------------------------------------------------------------------------

void TOrbAdsTable::CheckOpen(const std::string& operation) const {
  if (Active()) return;
  // Before set-up database_name_ is empty, so the class name identifies the table in the message.
  const std::string where = database_name_.empty() ? ClassName() : database_name_ + table_name_;
  RaiseError("Cannot perform this operation (" + operation + ") on a closed dataset (" + where +
             ")");
}

void TOrbAdsTable::RequireEditState(const std::string& routine, const std::string& field) const {
  // Raises only in browse mode; edit and insert pass, and so does an inactive table.
  if (state_ != DatasetState::kBrowse) return;
  std::string message = "Dataset not in edit mode. Routine=" + UpperCase(routine);
  if (!field.empty()) message += " Field=" + UpperCase(field);
  RaiseError(message + " Table=" + database_name_ + table_name_);
}

void TOrbAdsTable::RaiseError(const std::string& message) const {
  // Every error raised here carries code 1, which none of the repair or retry code checks for.
  throw EAdsDatabaseError(message, 1);
}

// --- maintenance --------------------------------------------------------------------------

void TOrbAdsTable::CreateDB() {
  // Field declarations are always rebuilt from the table class just before creating.
  DefineFields();
  if (FieldDefList.empty()) RaiseError("CreateDB: No fields defined");
  // connection_ is cleared while the table is created and restored afterwards, whether creation
  // succeeds or fails.
  TAdsConnection* const connection = connection_;
  connection_ = nullptr;
  try {
    TableEngine().CreateTable(TablePath + table_name_, FieldDefString());
  } catch (...) {
    connection_ = connection;
    throw;
  }
  connection_ = connection;
}

void TOrbAdsTable::Reindex() {
  // With no declared indexes there is nothing to rebuild, so the table is only reopened and no log
  // entry is written.
  if (IndexDefList.empty()) {
    OpenTable();
    return;
  }
  BuildIndexes();
  LogError("ADS", TablePath + table_name_, "Reindexed", -1, 1);
}

// The declared indexes, dropped and built again; a new table gets them here
// too, without the repair's error entry.
void TOrbAdsTable::BuildIndexes() {
  // Same shortcut as Reindex. CreateDB leaves the new table closed, and this reopen is what opens
  // it.
  if (IndexDefList.empty()) {
    OpenTable();
    return;
  }
  CloseDataset();
  // Set before the open so that a failure path resets it; every path out of this method leaves it
  // false.
  exclusive_ = true;
  try {
    // Opened as it is, indexes missing or not: they are what gets rebuilt.
    handle_ = TableEngine().Open(TablePath + table_name_, true, /*check_indexes=*/false);
    SyncState();
  } catch (const std::exception& e) {
    exclusive_ = false;
    PassOnUnreachable(e);
    // The engine's words say who has the table, so that they can be asked.
    RaiseError("Reindex: Could not open " + table_name_ + " exclusive: " + e.what());
  }
  try {
    // Dropped and built in one commit: a kill leaves the old set or the new.
    std::vector<AdsIndexDesc> defs;
    for (const IndexDef& def : IndexDefList)
      defs.push_back({def.name, def.fields, def.condition, def.unique, def.descending});
    // The abort flag reaches the engine through this callback: with SetMaintenanceAbort(true),
    // ProgressCallback returns 1.
    handle_->SetProgress([this](int percent) { return ProgressCallback(percent, 1); });
    handle_->RebuildIndexes(defs);
    handle_->SetProgress(nullptr);
    CheckAdsError();
    CloseDataset();
    exclusive_ = false;
    // Reopened shared, so the table is left open afterwards just as OpenTable leaves it.
    OpenTable();
  } catch (...) {
    CloseDataset();
    exclusive_ = false;
    throw;
  }
}

// Whether the table has every declared index as declared (by its catalogue,
// which the engine's open has compared with the indexes really there). A
// declaration without the primary index is the program's fault, which
// CheckIndexes reports; an open does not rebuild for it.
bool TOrbAdsTable::DeclaredIndexesPresent() const {
  // If no primary index is declared the check passes, so the open does not rebuild.
  if (std::none_of(IndexDefList.begin(), IndexDefList.end(),
                   [&](const IndexDef& d) { return d.name == PriIndexName; }))
    return true;
  for (const IndexDef& def : IndexDefList) {
    const auto& have = handle_->Indexes();
    if (std::none_of(have.begin(), have.end(), [&](const AdsIndexDesc& index) {
          // Names and expressions are compared exactly, unlike GetIndexOrder; the filter condition
          // is not compared.
          return index.name == def.name && index.expression == def.fields &&
                 index.unique == def.unique && index.descending == def.descending;
        }))
      return false;
  }
  return true;
}

void TOrbAdsTable::DeleteIndexFile() {
  // Only a closed table's indexes are dropped here; on an open table the call does nothing.
  if (Active()) return;
  try {
    // Like erasing an index file another program holds open, this does
    // nothing while the table is open elsewhere.
    TableEngine().DropIndexes(TablePath + table_name_);
  } catch (const std::exception&) {
  }
}

void TOrbAdsTable::Restructure() {
  // With no declared fields there is nothing to rebuild against, and the table is left as it is.
  if (FieldDefList.empty()) return;
  AdsEngine& engine = TableEngine();
  const std::string base = BaseName();
  const std::string ext = GetExt(table_name_).empty() ? ".adt" : "." + GetExt(table_name_);
  // A saved copy beside the live table stops the work. UndoInterruptedRestructure leaves exactly
  // such a pair in place.
  if (engine.TableExists(TablePath + base + "_saved" + ext))
    RaiseError("Restructure: Table has left over " + base +
               "_SAVED.* files from previous restructure.");
  const std::string temp_path = TablePath + "ADSTEMP" + ext;
  // A stale temporary table from an earlier run is dropped before this one is created.
  if (engine.TableExists(temp_path)) engine.DropTable(temp_path);

  // The table stays held from the check until the rebuilt one is open, so no
  // other program writes into the old table while it is replaced.
  CloseDataset();
  std::unique_ptr<AdsExclusiveHold> hold;
  try {
    // The hold lives until the method returns, after the reindex and the log entry.
    hold = engine.HoldExclusive(TablePath + table_name_);
    exclusive_ = true;
    // An exclusive open proves no other program has the table before any data is copied.
    OpenTable();
  } catch (const std::exception& e) {
    CloseDataset();
    exclusive_ = false;
    PassOnUnreachable(e);
    RaiseError("Unable to open table " + database_name_ + table_name_ +
               " for restructuring: " + e.what());
  }
  try {
    // Reopened shared, with the hold still in place, for reading the rows to copy.
    CloseDataset();
    exclusive_ = false;
    OpenTable();

    // The new definition comes from the class, giving the temporary table the declared layout.
    DefineFields();
    engine.CreateTable(temp_path, FieldDefString());
    CheckAdsError();
    {
      std::unique_ptr<AdsTableHandle> temp;
      // Clears the callback and closes both tables on success and on failure, because ReplaceTable
      // needs them closed.
      auto finish = [&] {
        if (handle_) handle_->SetProgress(nullptr);
        temp.reset();
        CloseDataset();
        exclusive_ = false;
      };
      try {
        temp = engine.Open(temp_path, false);
        handle_->SetProgress([this](int percent) { return ProgressCallback(percent, 1); });
        handle_->CopyRecordsTo(*temp);
        CheckAdsError();
      } catch (...) {
        finish();
        // A failed copy leaves no temporary table behind for the next run to find.
        if (engine.TableExists(temp_path)) engine.DropTable(temp_path);
        throw;
      }
      finish();
    }
    engine.ReplaceTable(TablePath + table_name_, temp_path);
    // The replaced table has no declared indexes yet; Reindex builds them and reopens the table.
    Reindex();
  } catch (...) {
    CloseDataset();
    exclusive_ = false;
    throw;
  }
  LogError("ADS", TablePath + table_name_, "Restructured", -1, 1);
}

bool TOrbAdsTable::CheckStructure() {
  // A closed table counts as mismatched, so OpenDB's verify path would restructure.
  if (!Active()) return false;
  DefineFields();
  // An extra or missing field, or no declarations at all, fails the check before any field is
  // compared.
  if (FieldDefList.empty() || static_cast<int>(FieldDefList.size()) != FieldCount()) return false;
  for (size_t i = 0; i < FieldDefList.size(); ++i) {
    const FieldDefItem def = ParseFieldDefItem(FieldDefList[i]);
    const int at = static_cast<int>(i);
    if (FieldName(at) != def.name) return false;
    const std::string type = UpperCase(def.type_name);
    const char letter = FieldType(at);
    if (type == "CHAR") {
      // A bad declaration raises rather than returning false, so the table is not restructured to
      // match it.
      if (def.length == 0) RaiseError("Field " + def.name + " must have Length of 1 or greater");
      if (letter != 'C' || FieldLength(at) != def.length) return false;
    } else if (type == "NUMERIC") {
      // Length below 2 raises, and so does length below 3 with decimals; "PRICE,Numeric,2,1"
      // raises, while "PRICE,Numeric,8,2" needs an 'N' field of length 8 with 2 decimals.
      if (def.length < 2) RaiseError("Field " + def.name + " must have Length of 2 or greater");
      if (def.decimals > 0 && def.length < 3)
        RaiseError("Field " + def.name + " must have Length of 3 or greater");
      if (letter != 'N' || FieldLength(at) != def.length || FieldDecimals(at) != def.decimals)
        return false;
    } else if (type == "DATE") {
      if (def.length != 8) RaiseError("Field " + def.name + " must have Length of 8");
      if (letter != 'D') return false;
    } else if (type == "LOGICAL" || type == "MEMO" || type == "BINARY" || type == "AUTOINC" ||
               type == "DOUBLE") {
      // These types are compared by type letter only; length and decimals are not checked.
      if (letter != LetterOfTypeName(type)) return false;
    } else if (type != "INTEGER" && type != "TIMESTAMP") {
      // INTEGER and TIMESTAMP match on name alone; any other type name fails the check.
      return false;
    }
  }
  return true;
}

bool TOrbAdsTable::CheckIndexes() {
  // With no declarations there is nothing to check, and the result is always true.
  if (IndexDefList.empty()) return true;
  if (!handle_ || IndexDefList.size() != handle_->Indexes().size()) return false;
  if (std::none_of(IndexDefList.begin(), IndexDefList.end(),
                   [&](const IndexDef& d) { return d.name == PriIndexName; }))
    RaiseError("Table does not have an index named \"PRIMARY\"");
  for (const IndexDef& def : IndexDefList) {
    try {
      // Looked up by name, case-insensitively, so the order of indexes does not matter.
      const AdsIndexDesc found = handle_->Indexes()[static_cast<size_t>(GetIndexOrder(def.name))];
      if (found.expression != def.fields) {
        // The catalogue expression may differ in form, so the live expression is read instead.
        // This moves the table to that index and to its first record.
        SetIndexName(def.name);
        if (handle_->IndexExpression() != def.fields) return false;
      }
      if (found.name != def.name || found.unique != def.unique ||
          found.descending != def.descending)
        return false;
    } catch (const std::exception&) {
      // Any failure, an unknown name included, counts as a mismatch and leads to a rebuild.
      return false;
    }
  }
  return true;
}

// Memo contents live in the table file itself: a separate memo file would
// mean nothing to this engine, and a stray one beside a table only misleads.
void TOrbAdsTable::CreateMemoFile() {}

bool TOrbAdsTable::ClearReadOnly() {
  const std::string path = TablePath + table_name_;
  struct stat st;
  // Returns false when the file cannot be read or is already writable by its owner, so nothing
  // changes in those cases.
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IWUSR) != 0) return false;
  // Keeps the existing permission bits and adds only the owner's write bit.
  chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
  return true;
}

void TOrbAdsTable::CheckAdsError() {
  const AdsError error = AdsLastError();
  // The codes listed as success pass silently; any other code raises the engine's own text.
  if (std::find(std::begin(kSuccessCodes), std::end(kSuccessCodes), error.code) !=
      std::end(kSuccessCodes))
    return;
  RaiseError(error.text);
}

int TOrbAdsTable::ProgressCallback(int percent, int caller) {
  (void)percent;  // the service has no progress display
  // Caller 0 is never aborted; the maintenance code here always passes 1.
  if (caller == 0) return 0;
  return g_abort_maintenance ? 1 : 0;
}

void TOrbAdsTable::SetMaintenanceAbort(bool abort) {
  g_abort_maintenance = abort;
}

// --- field descriptions ---------------------------------------------------------------------

int TOrbAdsTable::FieldCount() const {
  // Returns 0 when the table is closed, which is what makes CheckStructure fail on a closed table.
  return handle_ ? static_cast<int>(handle_->Fields().size()) : 0;
}

const AdsFieldDesc& TOrbAdsTable::FieldAt(int index) const {
  // Raises when the table is closed or the index falls outside 0 to FieldCount()-1.
  CheckOpen("FieldByNumber");
  const std::vector<AdsFieldDesc>& fields = handle_->Fields();
  if (index < 0 || index >= static_cast<int>(fields.size()))
    RaiseError("Field index out of range: " + std::to_string(index));
  return fields[static_cast<size_t>(index)];
}

std::string TOrbAdsTable::FieldName(int index) const {
  return FieldAt(index).name;
}
char TOrbAdsTable::FieldType(int index) const {
  return FieldAt(index).type;
}
int TOrbAdsTable::FieldLength(int index) const {
  return FieldAt(index).length;
}
int TOrbAdsTable::FieldDecimals(int index) const {
  return FieldAt(index).decimals;
}

// --- own helpers -------------------------------------------------------------------------------

void TOrbAdsTable::CloseDataset() {
  // Leaves connection_ and exclusive_ as they are; callers reset those themselves.
  handle_.reset();
  state_ = DatasetState::kInactive;
}

void TOrbAdsTable::SyncState() {
  // Without a handle the state is inactive, so Active() and CheckOpen report the table as closed.
  if (!handle_) {
    state_ = DatasetState::kInactive;
    return;
  }
  switch (handle_->mode()) {
    case AdsTableHandle::Mode::kBrowse:
      state_ = DatasetState::kBrowse;
      break;
    case AdsTableHandle::Mode::kEdit:
      state_ = DatasetState::kEdit;
      break;
    case AdsTableHandle::Mode::kInsert:
      state_ = DatasetState::kInsert;
      break;
  }
}

std::string TOrbAdsTable::BaseName() const {
  // The last dot splits the name, so "JOBCTRL.ADT" gives "JOBCTRL" and a name with no dot is
  // returned whole.
  const size_t dot = table_name_.rfind('.');
  return dot == std::string::npos ? table_name_ : table_name_.substr(0, dot);
}

}  // namespace velm
