// Checking what an operator asks to write into a job row, before anything is
// written: FIELD=VALUE assignments against the declared fields of JobCtrl,
// and NAME=VALUE lines of the INIPARAMS memo.
#pragma once

#include <string>
#include <vector>

namespace velm {
class TOrbAdsTable;
}

namespace velm::jobctl {

// One declared field of the job-control table.
struct FieldSpec {
  std::string name;  // upper case
  char type = 0;     // type letter
  int length = 0;
  int decimals = 0;
};

// The fields of JobCtrl in table order, from the table class's definitions.
const std::vector<FieldSpec>& JobFields();
const FieldSpec* FindJobField(const std::string& name);  // any case; nullptr when unknown

// A checked value ready to be set.
struct FieldChange {
  enum class Kind { kText, kNumber, kFlag, kClear };
  std::string field;  // upper case
  Kind kind = Kind::kText;
  std::string text;  // kText: the value as the table layer takes it
  long long number = 0;
  bool flag = false;
};

// Parses and checks "FIELD=VALUE". An empty value clears the field. Raises
// UsageError naming the field and the form it takes.
FieldChange ParseAssignment(const std::string& assignment);

// Checks a whole list: each assignment, no field twice, not the key CODE.
std::vector<FieldChange> ParseAssignments(const std::vector<std::string>& assignments);

// One line of the parameters memo; an empty value removes the name.
struct ParamChange {
  std::string name;
  std::string value;
};

ParamChange ParseParam(const std::string& name_value);
std::vector<ParamChange> ParseParams(const std::vector<std::string>& params);

// The memo with each change applied: the first line of that name (ignoring
// case) takes the new value in place, later lines of the same name go, other
// lines stay as they are; a new name is added at the end. The memo's own line
// break is kept ("\r\n" when it has none).
std::string EditParams(const std::string& memo, const std::vector<ParamChange>& changes);

// Sets the checked values on the record in edit or insert state.
void ApplyChanges(TOrbAdsTable& table, const std::vector<FieldChange>& changes);

// Records who changed the row and when (DateLastModified, UserLastModified:
// the operator who used sudo, else the account), unless `given` sets them.
void StampModification(TOrbAdsTable& table, const std::vector<FieldChange>& given);

// Display form of a field type: "C 25", "N 5", "L", "D", "M", "T".
std::string TypeText(const FieldSpec& field_def);

}  // namespace velm::jobctl
