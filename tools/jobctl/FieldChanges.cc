/*
 * Checks what an operator asks to write into a job row and turns it into typed changes, and
 * separately edits the NAME=VALUE lines of a parameters memo. The job table's declared fields are
 * read once from the table class's definition list and cached. ParseAssignment looks up each field
 * and checks the value by the field's type letter. The resulting FieldChange kind picks the setter
 * that ApplyChanges calls. ParseAssignments adds the whole-list rules, and StampModification fills
 * in the modification date and user unless the operator set them. EditParams works on memo text
 * alone and shares no state with the field path.
 */
#include "FieldChanges.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "JobctlErrors.h"
#include "db/AdsFieldValue.h"
#include "db/JobCtrl0.h"
#include "util/Environment.h"
#include "util/Text.h"
#include "util/VelmError.h"
#include "util/zDate.h"

namespace velm::jobctl {
namespace {

const char kDateForm[] = "MM/DD/YYYY";

// Each FieldDefList entry is a comma-separated record read by position: 1 name, 2 type name
// (turned into its letter), 3 length, 4 decimals.
std::vector<FieldSpec> LoadJobFields() {
  JobCtrl_Table table;
  table.DefineFields();
  std::vector<FieldSpec> fields;
  for (const std::string& item : table.FieldDefList) {
    FieldSpec field_def;
    field_def.name = GetField(item, 1, ',');
    field_def.type = LetterOfTypeName(GetField(item, 2, ','));
    field_def.length = static_cast<int>(StrToIntSafe(GetField(item, 3, ',')));
    field_def.decimals = static_cast<int>(StrToIntSafe(GetField(item, 4, ',')));
    fields.push_back(field_def);
  }
  return fields;
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

bool IsDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// A number as the field's width and decimals allow: "-12", "3.25".
bool FitsNumber(const FieldSpec& field_def, const std::string& text) {
  // text[0] needs a non-empty value; ParseAssignment only calls this after an empty value has
  // become kClear. The sign counts toward the length. Example with length 5 and decimals 2:
  // "-3.25" scans to the end with 1 integer and 2 fraction digits and is 5 characters, so it fits.
  // "3." also fits, with 0 fraction digits. With decimals 0, "3.5" stops at the '.', so it fails.
  size_t i = text[0] == '-' ? 1 : 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.' && field_def.decimals > 0) {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++frac_digits;
  }
  // A lone "-" or ".5" fails because at least one integer digit is required.
  return i == text.size() && int_digits > 0 &&
         frac_digits <= static_cast<size_t>(field_def.decimals) &&
         text.size() <= static_cast<size_t>(field_def.length);
}

int FlagValue(const std::string& text) {  // 1, 0, or -1 when not a flag
  // The value is upper-cased first, so "yes", "Yes" and "Y" all give 1.
  const std::string t = UpperCase(text);
  if (t == "TRUE" || t == "T" || t == "YES" || t == "Y" || t == "1") return 1;
  if (t == "FALSE" || t == "F" || t == "NO" || t == "N" || t == "0") return 0;
  return -1;
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

std::string LineBreakOf(const std::string& memo) {
  // "\r\n" is tested first so that a CRLF memo is not taken for a "\n" one; a memo with no break
  // at all gets "\r\n".
  if (memo.find("\r\n") != std::string::npos) return "\r\n";
  if (memo.find('\n') != std::string::npos) return "\n";
  if (memo.find('\r') != std::string::npos) return "\r";
  return "\r\n";
}

std::string OperatorName() {
  // When run through sudo, the invoking user is recorded. Otherwise the real uid's account name is
  // used, or the numeric uid when it has no passwd entry.
  std::string name = GetEnvVar("SUDO_USER");
  if (IsBlank(name)) {
    const struct passwd* pw = getpwuid(getuid());
    name = pw ? pw->pw_name : std::to_string(getuid());
  }
  return name;
}

// An exact, case-sensitive compare; FieldChange::field holds the declared name, so callers pass
// that spelling.
bool Given(const std::vector<FieldChange>& given, const std::string& field) {
  return std::any_of(given.begin(), given.end(),
                     [&](const FieldChange& change) { return change.field == field; });
}

}  // namespace

const std::vector<FieldSpec>& JobFields() {
  // Built on first use and kept for the life of the program, so pointers returned by FindJobField
  // stay valid.
  static const std::vector<FieldSpec> fields = LoadJobFields();
  return fields;
}

const FieldSpec* FindJobField(const std::string& name) {
  // A linear scan that returns the first declared field SameText matches, so the declared spelling
  // is what goes into FieldChange::field.
  for (const FieldSpec& field_def : JobFields()) {
    if (SameText(field_def.name, name)) return &field_def;
  }
  return nullptr;
}

std::string TypeText(const FieldSpec& field_def) {
  // Examples: C of length 25 gives "C 25", N of length 8 with 2 decimals gives "N 8.2", and L
  // gives "L".
  std::string text(1, field_def.type);
  if (field_def.type == 'C' || field_def.type == 'N')
    text += " " + std::to_string(field_def.length);
  if (field_def.decimals > 0) text += "." + std::to_string(field_def.decimals);
  return text;
}

FieldChange ParseAssignment(const std::string& assignment) {
  // The split is at the first '=', so a value may itself hold '='. The name is trimmed but the
  // value is not, so spaces in a value are kept.
  const size_t eq = assignment.find('=');
  if (eq == std::string::npos)
    throw UsageError("Expected FIELD=VALUE, not " + Quoted(assignment), "set");
  const std::string name = Trim(assignment.substr(0, eq));
  const std::string value = assignment.substr(eq + 1);
  const FieldSpec* field_def = FindJobField(name);
  if (!field_def)
    throw UsageError("Unknown field " + Quoted(name) + " (jobctl help fields lists them)", "set");

  FieldChange change;
  change.field = field_def->name;
  // For C and M an empty value stays an empty string of kind kText. Every other type takes empty
  // as a request to clear the field.
  if (value.empty() && field_def->type != 'C' && field_def->type != 'M') {
    change.kind = FieldChange::Kind::kClear;
    return change;
  }
  switch (field_def->type) {
    case 'C':
      if (HasLineBreak(value))
        throw UsageError(field_def->name + " cannot hold a line break", "set");
      // size() counts bytes, so multibyte characters count as several toward the length.
      if (value.size() > static_cast<size_t>(field_def->length))
        throw UsageError(field_def->name + " holds at most " + std::to_string(field_def->length) +
                             " characters; " + Quoted(value) + " has " +
                             std::to_string(value.size()),
                         "set");
      change.text = value;
      return change;
    case 'M':
      change.text = value;
      return change;
    case 'N':
      if (!FitsNumber(*field_def, value))
        throw UsageError(field_def->name + " takes a " +
                             (field_def->decimals > 0 ? std::string("number") : "whole number") +
                             " of at most " + std::to_string(field_def->length) +
                             " characters, not " + Quoted(value),
                         "set");
      // A decimal number goes on as text for the table layer to convert; only a whole number
      // becomes kNumber. Its length bound from FitsNumber keeps the input short for stoll.
      if (field_def->decimals > 0) {
        change.text = value;
      } else {
        change.kind = FieldChange::Kind::kNumber;
        change.number = std::stoll(value);
      }
      return change;
    case 'L': {
      const int flag = FlagValue(value);
      if (flag < 0)
        throw UsageError(
            field_def->name + " takes true or false (or yes/no, 1/0), not " + Quoted(value), "set");
      change.kind = FieldChange::Kind::kFlag;
      change.flag = flag == 1;
      return change;
    }
    case 'D': {
      int year, month, day;
      if (!ParseDate(value, kDateForm, year, month, day))
        throw UsageError(field_def->name + " takes a date MM/DD/YYYY, not " + Quoted(value), "set");
      // Re-formatting the parsed parts stores the date in FormatDate's own rendering of the form,
      // not the operator's exact text.
      change.text = FormatDate(year, month, day, kDateForm);
      return change;
    }
    case 'T': {
      // The table layer's own reading of a timestamp decides what it takes.
      const AdsFieldDesc desc{field_def->name, field_def->type, field_def->length,
                              field_def->decimals};
      try {
        // The converted value is discarded: the call serves only as the check, and the operator's
        // text is what gets stored.
        StoredFromText(desc, value, kDateForm);
      } catch (const EVelmError&) {
        throw UsageError(
            field_def->name + " takes a date and time MM/DD/YYYY hh:nn:ss, not " + Quoted(value),
            "set");
      }
      change.text = value;
      return change;
    }
    default:
      // Any type letter not handled above cannot be set from the command line.
      throw UsageError(field_def->name + " cannot be written by jobctl", "set");
  }
}

std::vector<FieldChange> ParseAssignments(const std::vector<std::string>& assignments) {
  std::vector<FieldChange> changes;
  std::set<std::string> fields;
  for (const std::string& assignment : assignments) {
    // Duplicate and CODE tests compare the declared names from ParseAssignment, so "code=X" or
    // "runsecs=1 RUNSECS=2" are caught whatever their case.
    FieldChange change = ParseAssignment(assignment);
    if (change.field == "CODE")
      throw UsageError("CODE is the key of the row and cannot be changed", "set");
    if (!fields.insert(change.field).second)
      throw UsageError("Field " + change.field + " is given twice", "set");
    changes.push_back(std::move(change));
  }
  return changes;
}

ParamChange ParseParam(const std::string& name_value) {
  const size_t eq = name_value.find('=');
  if (eq == std::string::npos)
    throw UsageError("--param takes NAME=VALUE, not " + Quoted(name_value), "set");
  // The name is trimmed and the value is kept as typed; an empty value is accepted and means
  // removal in EditParams.
  ParamChange change{Trim(name_value.substr(0, eq)), name_value.substr(eq + 1)};
  if (change.name.empty())
    throw UsageError("--param needs a name before \"=\": " + Quoted(name_value), "set");
  // A line break would smuggle further parameter lines into the memo.
  if (HasLineBreak(name_value))
    throw UsageError("--param cannot hold a line break: " + Quoted(change.name), "set");
  return change;
}

std::vector<ParamChange> ParseParams(const std::vector<std::string>& params) {
  std::vector<ParamChange> changes;
  for (const std::string& param : params) changes.push_back(ParseParam(param));
  return changes;
}

// The memo is split and its names matched as the service reads it (db/zADS.h).
std::string EditParams(const std::string& memo, const std::vector<ParamChange>& changes) {
  // Changes are applied in order, each to the result of the ones before, so when one name is given
  // twice the later change wins. Example: "A=1\nB=2\nA=3" with A=9 gives "A=9\nB=2": the first A
  // line takes the new value in place and the later one is dropped.
  std::vector<std::string> lines = MemoLines(memo);
  for (const ParamChange& change : changes) {
    std::vector<std::string> kept;
    bool placed = false;
    for (const std::string& line : lines) {
      if (!MemoLineNames(line, change.name)) {
        kept.push_back(line);
      } else if (!placed && !change.value.empty()) {
        kept.push_back(change.name + "=" + change.value);
        placed = true;
      }
      // Otherwise a later duplicate or a removed name: the name ends on one line at most.
    }
    // When no line had the name, the new line goes at the end.
    if (!placed && !change.value.empty()) kept.push_back(change.name + "=" + change.value);
    lines = std::move(kept);
  }
  const std::string brk = LineBreakOf(memo);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += brk;
    out += lines[i];
  }
  // The trailing break is put back only when the original ended in one and some line is left;
  // removing every line gives an empty string.
  const bool trailing_break = !memo.empty() && (memo.back() == '\n' || memo.back() == '\r');
  if (trailing_break && !lines.empty()) out += brk;
  return out;
}

// Each change is applied in list order. Dates, timestamps and decimal numbers arrive as kText, and
// the table layer converts them from text.
void ApplyChanges(TOrbAdsTable& table, const std::vector<FieldChange>& changes) {
  for (const FieldChange& change : changes) {
    switch (change.kind) {
      case FieldChange::Kind::kText:
        table.sStr(change.field, change.text);
        break;
      case FieldChange::Kind::kNumber:
        table.sInt(change.field, change.number);
        break;
      case FieldChange::Kind::kFlag:
        table.sBool(change.field, change.flag);
        break;
      case FieldChange::Kind::kClear:
        table.Clear(change.field);
        break;
    }
  }
}

void StampModification(TOrbAdsTable& table, const std::vector<FieldChange>& given) {
  // The stamp is today's date and the current time joined by a space, written as text.
  if (!Given(given, "DATELASTMODIFIED"))
    table.sStr("DateLastModified", TodayStr() + " " + NowTimeStr());
  if (!Given(given, "USERLASTMODIFIED")) {
    const FieldSpec* field_def = FindJobField("USERLASTMODIFIED");
    // The operator name is cut to the field's declared length so it always fits.
    table.sStr("UserLastModified",
               OperatorName().substr(0, static_cast<size_t>(field_def->length)));
  }
}

}  // namespace velm::jobctl
