// jobctl show CODE: the fields of one job row, the parameters memo line by line.
#include <set>

#include "Commands.h"
#include "FieldChanges.h"
#include "JobctlSession.h"
#include "StatusJson.h"
#include "TextOut.h"
#include "db/JobCtrl0.h"
#include "db/zADS.h"
#include "util/Text.h"

namespace velm::jobctl {
namespace {

// The fields the service reads or writes; shown even when empty.
bool ServiceField(const std::string& name) {
  // These fields are printed even when unset, so a row always shows what the service uses.
  static const std::set<std::string> fields = {
      "CODE",       "INIPARAMS",  "LOGPATH",   "RUNSECS",    "SOURCEPATH", "SOURCEMASK",
      "LOADED",     "RESPONDING", "STOPFLAG",  "SRCFILES",   "STATUS",     "STARTDATE",
      "STARTTIME",  "STOPDATE",   "STOPTIME",  "ACTIVEDATE", "ACTIVETIME", "TRANDATE",
      "TRANTIME",   "TRANDESC",   "TRANTOTAL", "ERRORDATE",  "ERRORTIME",  "ERRORDESC",
      "ERRORTOTAL", "SERVERNAME", "PID"};
  return fields.count(name) != 0;
}

// A field counts as unset when it is blank, a logical 'L' field reading "False" or a numeric 'N'
// field reading exactly "0". A value such as "0.00" counts as set.
bool Unset(const FieldSpec& field_def, const std::string& value) {
  if (IsBlank(value)) return true;
  if (field_def.type == 'L') return value == "False";
  if (field_def.type == 'N') return value == "0";
  return false;
}

}  // namespace

// The JSON output ignores --all. In text output, fields other than service fields are hidden while
// unset unless --all is given. A memo field is printed one line per row, with the field's name on
// its first row only; an empty memo still gets one row.
int RunShow(const Invocation& inv, Session& session, std::ostream& out) {
  session.FindJob(inv.code);
  JobCtrl_Table& table = session.Jobs();
  if (inv.json) {
    out << JobJson(ReadJob(table, {})) << "\n";
    return 0;
  }
  Columns columns;
  for (const FieldSpec& field_def : JobFields()) {
    std::string value = table.vStr(field_def.name);
    // PID is always shown, because it is a service field.
    if (field_def.name == "PID") value = PidText(value);
    if (!inv.show_all && !ServiceField(field_def.name) && Unset(field_def, value)) continue;
    if (field_def.type != 'M') {
      columns.Add({field_def.name, value});
      continue;
    }
    const std::vector<std::string> lines = MemoLines(value);
    if (lines.empty()) columns.Add({field_def.name, ""});
    for (size_t i = 0; i < lines.size(); ++i) columns.Add({i == 0 ? field_def.name : "", lines[i]});
  }
  columns.Print(out, 0);
  return 0;
}

}  // namespace velm::jobctl
