/*
 * Shared helpers for the table engines, plus the part of an open table that does not depend on the
 * engine. The helpers cover identifier checks, quoting, case folding, splitting, path parts and
 * parsing field definitions. AdsTableHandle keeps the current record, a rowid order for walking
 * that is loaded only when needed, and an edit buffer with one changed flag per field. Navigation
 * and maintenance first call CheckBrowseMode, which posts pending edits or cancels them. Field
 * reads go through CurrentValue, which prefers buffered values and otherwise reads the stored row
 * lazily. Maintenance methods catch failures, record them as the last error and answer false.
 */
#include "db/AdsEngine.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace velm {
namespace {

// KeyBytes cuts the joined segment keys to this many bytes.
constexpr size_t kMaxKeyBytes = 4082;

}  // namespace

// --- helpers ---------------------------------------------------------------------

AdsEngineSettings& AdsSettings() {
  // A function-local static: one settings object per process, built on the first call, so every
  // caller reads and changes the same values.
  static AdsEngineSettings settings;
  return settings;
}

// Names of 1 to 64 bytes pass. Each char is cast to unsigned char before isalnum, because passing
// a negative char value is undefined behaviour.
bool IsPlainIdentifier(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// An embedded double quote is doubled, so the text a"b becomes "a""b".
std::string QuoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string AdsUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The sizes are compared first, so texts of different lengths skip both upper-case copies.
bool AdsSameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && AdsUpper(a) == AdsUpper(b);
}

// Always answers at least one part. An empty text gives one empty part, and "a;;b" gives "a", "",
// "b". A trailing delimiter adds an empty last part, which then fails AdsParseFieldDefs's
// four-part check.
std::vector<std::string> AdsSplit(const std::string& text, char delim) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(delim, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Only "/" separates folders. "data/T.ADT" gives "T.ADT", and a path without a slash is answered
// whole.
std::string AdsFileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string AdsFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Keeps the slash: "data/T.ADT" gives "data/".
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string AdsBaseNameOf(const std::string& path) {
  const std::string name = AdsFileNameOf(path);
  // Only the last dot counts: "a.b.c" gives "a.b", and a name without a dot stays whole.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool AdsIsReservedName(const std::string& name) {
  static const char* const kReserved[] = {"_fielddefs", "_indexdefs", "ROWID", "OID", "_ROWID_"};
  // The comparison ignores case, so "rowid" is reserved as well.
  return std::any_of(std::begin(kReserved), std::end(kReserved),
                     [&](const char* r) { return AdsSameText(name, r); });
}

std::vector<AdsFieldDesc> AdsParseFieldDefs(const std::string& field_defs) {
  std::vector<AdsFieldDesc> fields;
  // Each ";" item must be exactly "name,type,length,decimals". The name is upper-cased before any
  // check, so names differing only in case count as duplicates.
  if (field_defs.empty()) AdsFail(ads_code::kBadDefinition, "The field list is empty");
  for (const std::string& item : AdsSplit(field_defs, ';')) {
    const std::vector<std::string> parts = AdsSplit(item, ',');
    if (parts.size() != 4) AdsFail(ads_code::kBadDefinition, "Invalid field definition: " + item);
    AdsFieldDesc field;
    field.name = AdsUpper(parts[0]);
    // A result of 0 marks an unknown type name and is rejected below.
    field.type = LetterOfTypeName(parts[1]);
    if (!IsPlainIdentifier(field.name) || AdsIsReservedName(field.name))
      AdsFail(ads_code::kBadDefinition, "Invalid field name: " + parts[0]);
    if (field.type == 0)
      AdsFail(ads_code::kBadDefinition,
              "Invalid field type \"" + parts[1] + "\" for field " + field.name);
    try {
      // stoi throws on text with no digits or on out-of-range values, and the used-count check
      // rejects trailing text such as "10x". All of these become kBadDefinition. A sign is parsed,
      // so "-1" passes here and is rejected by the range check.
      size_t used = 0;
      field.length = std::stoi(parts[2], &used);
      if (used != parts[2].size()) throw std::invalid_argument(parts[2]);
      field.decimals = std::stoi(parts[3], &used);
      if (used != parts[3].size()) throw std::invalid_argument(parts[3]);
    } catch (const std::exception&) {
      AdsFail(ads_code::kBadDefinition, "Invalid length or decimals for field " + field.name);
    }
    // Negative lengths or decimals fail, and a type 'C' field must have a non-zero length.
    if (field.length < 0 || field.decimals < 0 || (field.type == 'C' && field.length == 0))
      AdsFail(ads_code::kBadDefinition, "Invalid length for field " + field.name);
    // A linear scan over the fields parsed so far; field lists are short.
    for (const AdsFieldDesc& other : fields) {
      if (other.name == field.name)
        AdsFail(ads_code::kBadDefinition, "Field " + field.name + " is defined twice");
    }
    fields.push_back(field);
  }
  return fields;
}

// --- open table ----------------------------------------------------------------------

AdsTableHandle::AdsTableHandle(const std::string& path, bool exclusive,
                               std::unique_ptr<AdsTableBackend> backend, bool check_indexes)
    : path_(path),
      exclusive_(exclusive),
      check_indexes_(check_indexes),
      backend_(std::move(backend)) {
  // The engine's field list becomes the only field source. A table with no fields cannot be
  // opened.
  fields_ = backend_->LoadFields();
  if (fields_.empty()) AdsFail(ads_code::kCannotOpen, "The table has no fields: " + path_);
  for (size_t i = 0; i < fields_.size(); ++i)
    field_at_.emplace(AdsUpper(fields_[i].name), static_cast<int>(i));
  // This can raise kIndexDamaged when check_indexes_ is set, before any record is read.
  LoadIndexes();
  // Gives row_ one null per field, so an empty table still answers null for every field.
  row_.assign(fields_.size(), AdsValue::Null());
  First();
}

// Pending changes are simply dropped, never posted. RollbackTransaction cannot raise, so the
// destructor cannot throw from it.
AdsTableHandle::~AdsTableHandle() {
  // Pending changes are dropped, an open transaction too; locks go with the backend.
  mode_ = Mode::kBrowse;
  if (in_transaction_) backend_->RollbackTransaction();
  backend_.reset();
}

void AdsTableHandle::LoadIndexes() {
  indexes_ = backend_->LoadIndexes();
  if (check_indexes_) backend_->CheckIndexesPresent(indexes_);
}

int AdsTableHandle::FieldIndex(const std::string& name) const {
  // Callers mostly name fields as the table does, in upper case.
  auto at = field_at_.find(name);
  // Tries the exact key first, so an upper-case name needs no folded copy; other cases cost one
  // AdsUpper.
  if (at == field_at_.end()) at = field_at_.find(AdsUpper(name));
  return at == field_at_.end() ? -1 : at->second;
}

const AdsFieldDesc& AdsTableHandle::FieldOf(const std::string& name, int* index) const {
  const int i = FieldIndex(name);
  if (i < 0) throw EVelmError("Field '" + name + "' not found in " + path_);
  *index = i;
  return fields_[static_cast<size_t>(i)];
}

// The order of precedence: a field set in edit or insert mode answers its buffered value. In
// insert mode, or with no current record, an unset field reads as the static null. Otherwise the
// stored row is answered, read first if row_unread_ is set. Unset fields in edit mode therefore
// show what is stored under the lock.
const AdsValue& AdsTableHandle::CurrentValue(int index) const {
  static const AdsValue kNull;
  const size_t i = static_cast<size_t>(index);
  if (mode_ != Mode::kBrowse && changed_[i]) return buffer_[i];
  if (mode_ == Mode::kInsert || !has_row_) return kNull;
  if (row_unread_) ReadPostedRow();
  return row_[i];
}

// Reading the fields is const to callers; the row they see is the one stored.
void AdsTableHandle::ReadPostedRow() const {
  // Clears row_unread_ before reading, so a failed read is not retried on every later field
  // access.
  auto* self = const_cast<AdsTableHandle*>(this);
  self->row_unread_ = false;
  if (self->LoadRow(rowid_)) return;
  // A vanished record reads as all nulls in browse or insert mode. Only edit mode raises, because
  // Post would write to a record that is gone.
  self->row_.assign(fields_.size(), AdsValue::Null());
  if (mode_ == Mode::kEdit)
    AdsFail(ads_code::kRecordDeleted, "The record was deleted by another user: " + path_);
}

// --- index and navigation -----------------------------------------------------

void AdsTableHandle::SetIndex(const std::string& name) {
  // Pending edits are posted or dropped first. The current record stays where it is, and the name
  // match ignores case, with the first match winning.
  CheckBrowseMode();
  if (name.empty()) {
    index_ = -1;
  } else {
    auto it = std::find_if(indexes_.begin(), indexes_.end(),
                           [&](const AdsIndexDesc& d) { return AdsSameText(d.name, name); });
    if (it == indexes_.end())
      AdsFail(ads_code::kNoIndex, "The table " + path_ + " has no index " + name);
    index_ = static_cast<int>(it - indexes_.begin());
  }
  // The next Next call reloads the order for the new index.
  order_valid_ = false;
}

std::string AdsTableHandle::IndexName() const {
  return index_ < 0 ? "" : indexes_[static_cast<size_t>(index_)].name;
}

std::string AdsTableHandle::IndexExpression() const {
  return index_ < 0 ? "" : indexes_[static_cast<size_t>(index_)].expression;
}

const AdsIndexDesc* AdsTableHandle::CurrentIndex() const {
  return index_ < 0 ? nullptr : &indexes_[static_cast<size_t>(index_)];
}

bool AdsTableHandle::LoadRow(int64_t rowid) {
  // On failure rowid_ and has_row_ keep their old values.
  if (!backend_->SelectRow(rowid, row_)) return false;
  rowid_ = rowid;
  has_row_ = true;
  row_unread_ = false;
  return true;
}

void AdsTableHandle::First() {
  CheckBrowseMode();
  order_valid_ = false;
  int64_t rowid = 0;
  // If the first rowid is found but its row vanishes before LoadRow, the table is treated as
  // empty.
  if (backend_->FirstRowid(CurrentIndex(), rowid) && LoadRow(rowid)) {
    eof_ = false;
  } else {
    has_row_ = false;
    eof_ = true;
    row_.assign(fields_.size(), AdsValue::Null());
  }
}

void AdsTableHandle::EnsureOrder() {
  if (order_valid_) return;
  // order_ is a snapshot. Records added later are not walked until First, SetIndex, Post, Refresh
  // or a rollback invalidates it.
  order_ = backend_->Order(CurrentIndex());
  order_valid_ = true;
}

void AdsTableHandle::Next() {
  CheckBrowseMode();
  if (!has_row_) {
    eof_ = true;
    return;
  }
  EnsureOrder();
  // pos_ is only a hint. After FindKey, First or a reload, the current rowid is searched for
  // linearly.
  if (pos_ >= order_.size() || order_[pos_] != rowid_) {
    auto at = std::find(order_.begin(), order_.end(), rowid_);
    // A current record deleted meanwhile has no place in the order: the walk
    // ends there rather than start again.
    pos_ = at == order_.end() ? order_.size() : static_cast<size_t>(at - order_.begin());
  }
  // Rows deleted since the snapshot fail LoadRow and are skipped. For order_ {5,7,9}, current 5
  // and row 7 deleted, this loads 9 and sets pos_ to 2. If no row loads, eof_ is set and the
  // current record is kept.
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
  // A current record that has disappeared falls back to the first record.
  if (!has_row_ || !LoadRow(rowid_)) First();
}

int64_t AdsTableHandle::RecordCount() {
  return backend_->Count();
}

bool AdsTableHandle::FindKey(const std::vector<std::string>& values) {
  CheckBrowseMode();
  const AdsIndexDesc* index = CurrentIndex();
  if (!index) AdsFail(ads_code::kNoIndex, "No current index to find a key in " + path_);
  // Checked on every find, so an index missing from storage raises kIndexDamaged here and not as a
  // silent miss.
  backend_->CheckIndexesPresent(indexes_);
  const std::vector<std::string> segments = AdsSplit(index->expression, ';');
  // Values beyond the segment count are ignored, and fewer values match the leading segments only.
  const size_t count = std::min(values.size(), segments.size());
  std::vector<AdsValue> keys;
  bool prefix_last = false;
  for (size_t i = 0; i < count; ++i) {
    const AdsFieldDesc& field = fields_[static_cast<size_t>(FieldIndex(segments[i]))];
    keys.push_back(StoredFromText(field, values[i], AdsSettings().date_format));
    // Only the last key may match as a prefix, and only for a 'C' field with exact_key off. For
    // the index "LAST;FIRST" with values {"Sm"}, LAST matches any text starting with "Sm".
    if (i + 1 == count) prefix_last = !AdsSettings().exact_key && field.type == 'C';
  }
  int64_t rowid = 0;
  // On a miss the current record and the walk stay unchanged.
  if (!backend_->FindRowid(*index, keys, prefix_last, rowid)) return false;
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
       AdsSplit(indexes_[static_cast<size_t>(position)].expression, ';')) {
    // Segments that name no field add nothing. CurrentValue is used, so pending edits shape the
    // key.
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
  // Every field starts null and unset, and no record lock is taken for an insert.
  buffer_.assign(fields_.size(), AdsValue::Null());
  changed_.assign(fields_.size(), false);
}

void AdsTableHandle::LockCurrent() {
  if (!has_row_) AdsFail(ads_code::kNoRecord, "No current record to lock in " + path_);
  // The lock is held until Post or Cancel calls UnlockRecords. The mode does not change here.
  if (!backend_->TryLockRecord(rowid_))
    AdsFail(ads_code::kRecordLocked, "The record is locked by another user (record " +
                                         std::to_string(rowid_) + " of " + path_ + ")");
}

void AdsTableHandle::Edit() {
  // Calling Edit again while editing or inserting keeps the buffer and the lock. The lock is taken
  // before the mode changes, so a refused lock leaves the handle in browse mode.
  if (mode_ != Mode::kBrowse) return;
  LockCurrent();
  // Edit what is stored now, not what was read before the lock. Most edits only
  // set fields, so the row is read under the lock when a field is first read; a
  // record deleted meanwhile is reported then, or by Post.
  row_unread_ = true;
  mode_ = Mode::kEdit;
  modified_ = false;
  buffer_.assign(fields_.size(), AdsValue::Null());
  changed_.assign(fields_.size(), false);
}

void AdsTableHandle::Post() {
  if (mode_ == Mode::kBrowse)
    AdsFail(ads_code::kWrongState, "Dataset not in edit or insert mode: " + path_);
  // If the write raises, the mode, buffer and lock stay, so the caller can Cancel or retry.
  if (mode_ == Mode::kInsert)
    PostInsert();
  else
    PostEdit();
  mode_ = Mode::kBrowse;
  modified_ = false;
  // A posted record may move in the current index, so the walk order is reloaded.
  order_valid_ = false;
  backend_->UnlockRecords();
}

// Positions come back in ascending order, matching buffer_ positions.
std::vector<size_t> AdsTableHandle::ChangedFields() const {
  std::vector<size_t> set;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (changed_[i]) set.push_back(i);
  }
  return set;
}

void AdsTableHandle::PostEdit() {
  const std::vector<size_t> set = ChangedFields();
  // Nothing was set, so nothing is written; Post still releases the lock.
  if (set.empty()) return;
  std::vector<AdsValue> row;
  if (!backend_->Update(rowid_, set, buffer_, row))
    AdsFail(ads_code::kRecordDeleted, "The record was deleted by another user: " + path_);
  // An empty answer leaves the stored row to be read on the next field access.
  row_unread_ = row.empty();
  if (!row_unread_) row_ = std::move(row);
}

void AdsTableHandle::PostInsert() {
  std::vector<AdsValue> row;
  // Only set fields are written. The backend may write autoincrement numbers into buffer_, and the
  // new rowid becomes current. pos_ is not updated, so Next will search for it.
  rowid_ = backend_->Insert(ChangedFields(), buffer_, row);
  row_unread_ = row.empty();
  if (!row_unread_) row_ = std::move(row);
  has_row_ = true;
  eof_ = false;
}

void AdsTableHandle::Cancel() {
  // Nothing reaches the store, and the current record is still the one before Edit or Append.
  mode_ = Mode::kBrowse;
  modified_ = false;
  buffer_.clear();
  changed_.clear();
  backend_->UnlockRecords();
}

void AdsTableHandle::BeginTransaction() {
  // Transactions do not nest: a second Begin raises kWrongState.
  if (in_transaction_) AdsFail(ads_code::kWrongState, "A transaction is already open on " + path_);
  backend_->BeginTransaction();
  in_transaction_ = true;
}

void AdsTableHandle::CommitTransaction() {
  if (!in_transaction_) AdsFail(ads_code::kWrongState, "No transaction is open on " + path_);
  try {
    backend_->CommitTransaction();
  } catch (...) {
    // The flag is cleared before the rollback, so the destructor does not roll back again. The
    // order is reloaded because records posted inside the transaction are gone, and the original
    // error is rethrown.
    in_transaction_ = false;
    backend_->RollbackTransaction();
    order_valid_ = false;
    throw;
  }
  in_transaction_ = false;
}

// Records posted inside it are gone again: the order is read anew.
void AdsTableHandle::RollbackTransaction() noexcept {
  if (!in_transaction_) return;
  in_transaction_ = false;
  backend_->RollbackTransaction();
  order_valid_ = false;
}

// --- fields -------------------------------------------------------------------------

std::string AdsTableHandle::GetText(const std::string& field) const {
  int i;
  const AdsFieldDesc& desc = FieldOf(field, &i);
  // Dates come out in the current engine-wide date_format.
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
  // make runs before the buffer is touched, so a conversion that raises leaves the buffer and
  // modified_ unchanged.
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
  // Without a callback the answer is 0, meaning go on.
  return progress_ ? progress_(percent) : 0;
}

// The index as catalogued (names in upper case), checked against the fields.
AdsIndexBuild AdsTableHandle::IndexBuildOf(const AdsIndexDesc& def) const {
  const std::string name = AdsUpper(def.name);
  // Besides plain, non-reserved names, an index may not be named like its table. For
  // "data/CUST.ADT", an index "cust" is refused.
  if (!IsPlainIdentifier(name) || AdsIsReservedName(name) ||
      AdsSameText(name, AdsBaseNameOf(path_)))
    AdsFail(ads_code::kBadDefinition, "Invalid index name: " + def.name);
  if (!def.condition.empty())
    AdsFail(ads_code::kBadDefinition, "Index conditions are not offered: " + def.name);
  AdsIndexBuild build{def, {}};
  build.def.name = name;
  build.def.expression = AdsUpper(def.expression);
  // Each upper-cased segment must name a field that is not type 'M' or 'B'. columns get the
  // catalogued field names in segment order.
  for (const std::string& segment : AdsSplit(build.def.expression, ';')) {
    const int i = FieldIndex(segment);
    if (i < 0 || fields_[static_cast<size_t>(i)].type == 'M' ||
        fields_[static_cast<size_t>(i)].type == 'B')
      AdsFail(ads_code::kBadDefinition,
              "Invalid index expression for " + name + ": " + def.expression);
    build.columns.push_back(fields_[static_cast<size_t>(i)].name);
  }
  return build;
}

bool AdsTableHandle::CreateIndex(const AdsIndexDesc& def) {
  return RebuildIndexes({def}, false);
}

bool AdsTableHandle::RebuildIndexes(const std::vector<AdsIndexDesc>& defs, bool drop_others) {
  AdsClearLastError();
  try {
    CheckBrowseMode();
    std::vector<AdsIndexBuild> builds;
    // Every definition is checked before progress 0 or any backend call, so one bad definition
    // changes nothing.
    for (const AdsIndexDesc& def : defs) builds.push_back(IndexBuildOf(def));
    if (Progress(0) != 0) AdsFail(ads_code::kAborted, "Index creation aborted: " + path_);
    // One commit: a kill anywhere leaves the old indexes or the new ones.
    backend_->RebuildIndexes(builds, drop_others,
                             [this](int percent) { return Progress(percent); });
    Progress(100);
    // The current index is found again by name after the reload. If it was dropped, the handle
    // falls back to natural order.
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
    AdsSetLastError(ads_code::kEngineFailure, e.what());
    return false;
  }
}

size_t AdsTableHandle::ReadAfter(
    int64_t after, size_t limit, const std::vector<std::string>& fields,
    const std::function<void(int64_t, const std::vector<std::string>&)>& row) {
  // Every name is resolved before the scan, so an unknown field raises before any callback runs.
  std::vector<int> at;
  for (const std::string& name : fields) {
    int i;
    FieldOf(name, &i);
    at.push_back(i);
  }
  const std::string& form = AdsSettings().date_format;
  // texts is reused for every row. The callback must copy what it keeps, because the next row
  // overwrites it.
  std::vector<std::string> texts(fields.size());
  size_t read = 0;
  // The backend reads rows directly, so rowid_, row_ and the walk stay untouched.
  backend_->ScanRowsAfter(after, static_cast<int64_t>(limit),
                          [&](int64_t rowid, const std::vector<AdsValue>& values) {
                            for (size_t k = 0; k < at.size(); ++k) {
                              const size_t i = static_cast<size_t>(at[k]);
                              texts[k] = TextOf(fields_[i], values[i], form);
                            }
                            ++read;
                            row(rowid, texts);
                          });
  return read;
}

bool AdsTableHandle::CopyRecordsTo(AdsTableHandle& target) {
  AdsClearLastError();
  try {
    CheckBrowseMode();
    target.CheckBrowseMode();
    std::vector<std::pair<size_t, size_t>> pairs;  // (target field, source field)
    std::vector<size_t> set;
    // Target fields are matched to source fields by name, ignoring case. Target fields with no
    // source stay null and are left out of set.
    for (size_t t = 0; t < target.fields_.size(); ++t) {
      const int s = FieldIndex(target.fields_[t].name);
      if (s < 0) continue;
      pairs.emplace_back(t, static_cast<size_t>(s));
      set.push_back(t);
    }
    std::vector<std::pair<int64_t, std::vector<AdsValue>>> rows;
    // All source rows are held in memory before the first insert.
    backend_->ScanRows(
        [&](int64_t rowid, const std::vector<AdsValue>& row) { rows.emplace_back(rowid, row); });
    const size_t total = rows.size();
    size_t copied = 0;
    int last_percent = -1;
    target.backend_->InsertRows(set, [&](std::vector<AdsValue>& values) {
      // This check comes before the percent division, so an empty source never divides by a total
      // of 0.
      if (copied == total) return false;
      const auto& [rowid, row] = rows[copied];
      values.assign(target.fields_.size(), AdsValue::Null());
      for (const auto& [t, s] : pairs) {
        try {
          // A value that cannot convert aborts the whole copy as kBadDefinition naming the source
          // rowid. The target's InsertRows runs in one transaction.
          values[t] = ConvertForField(target.fields_[t], fields_[s], row[s]);
        } catch (const EVelmError& e) {
          AdsFail(ads_code::kBadDefinition,
                  "Record " + std::to_string(rowid) + " cannot be copied: " + e.what());
        }
      }
      ++copied;
      const int percent = static_cast<int>(copied * 100 / total);
      // Progress is reported only when the percent changes. With 200 rows it is reported after
      // every second row.
      if (percent != last_percent) {
        last_percent = percent;
        if (Progress(percent) != 0) AdsFail(ads_code::kAborted, "Copying records aborted");
      }
      return true;
    });
    // The target is repositioned so its current record reflects the copied rows.
    target.First();
    return true;
  } catch (const EAdsDatabaseError&) {
    return false;
  } catch (const std::exception& e) {
    AdsSetLastError(ads_code::kEngineFailure, e.what());
    return false;
  }
}

std::unique_ptr<AdsNameHold> AdsEngine::HoldName(const std::string& /*name*/,
                                                 std::string& /*holder*/) {
  // The base engine never answers nullptr and leaves holder untouched. The returned hold's Keep
  // does nothing.
  return std::make_unique<AdsNameHold>();
}

}  // namespace velm
