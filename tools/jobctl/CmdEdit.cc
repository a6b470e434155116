// jobctl add and set: every value is checked before the record is touched, and
// the record is posted once, so a refused command writes nothing.
#include <functional>

#include "Commands.h"
#include "FieldChanges.h"
#include "JobctlErrors.h"
#include "JobctlSession.h"
#include "db/AdsEngine.h"
#include "db/JobCtrl0.h"

namespace velm::jobctl {
namespace {

struct RowEdit {
  std::vector<FieldChange> fields;
  std::vector<ParamChange> params;

  bool Sets(const std::string& field) const {
    for (const FieldChange& change : fields) {
      if (change.field == field) return true;
    }
    return false;
  }
  std::string Describe() const {
    std::string names;
    for (const FieldChange& change : fields) names += (names.empty() ? "" : ", ") + change.field;
    if (!params.empty()) names += (names.empty() ? "" : ", ") + std::string("INIPARAMS");
    return names;
  }
};

RowEdit CheckedEdit(const Invocation& inv) {
  RowEdit edit{ParseAssignments(inv.assignments), ParseParams(inv.params)};
  if (!edit.params.empty() && edit.Sets("INIPARAMS"))
    throw UsageError("Give INIPARAMS either whole (INIPARAMS=...) or by --param, not both",
                     inv.command);
  return edit;
}

void ApplyEdit(JobCtrl_Table& table, const RowEdit& edit) {
  ApplyChanges(table, edit.fields);
  if (!edit.params.empty())
    table.sStr("INIPARAMS", EditParams(table.vStr("INIPARAMS"), edit.params));
  StampModification(table, edit.fields);
}

// Runs `fill` on the record in edit or insert state and posts it; any failure
// drops the whole record edit.
void PostOnce(JobCtrl_Table& table, const std::function<void()>& fill) {
  try {
    fill();
    table.Post();
  } catch (...) {
    table.Cancel();
    throw;
  }
}

}  // namespace

int RunSet(const Invocation& inv, Session& session, std::ostream& out) {
  const RowEdit edit = CheckedEdit(inv);
  session.FindJob(inv.code);
  JobCtrl_Table& table = session.Jobs();
  // Edit waits for the record lock and re-reads the row, so the memo edit
  // starts from what is on disk now; Post writes only the fields set here.
  table.Edit();
  PostOnce(table, [&] { ApplyEdit(table, edit); });
  out << "Changed " << inv.code << ": " << edit.Describe() << "\n";
  return kExitOk;
}

int RunAdd(const Invocation& inv, Session& session, std::ostream& out) {
  const RowEdit edit = CheckedEdit(inv);
  JobCtrl_Table& table = session.Jobs();
  const std::string exists = "Job row " + inv.code + " already exists; change it with jobctl set";
  if (table.FindKey({inv.code})) throw CommandFailure(kExitError, exists);
  table.Append();
  try {
    PostOnce(table, [&] {
      table.sStr("CODE", inv.code);
      // Flags and counters start false and zero rather than empty.
      for (const FieldSpec& field_def : JobFields()) {
        if (edit.Sets(field_def.name)) continue;
        if (field_def.type == 'L') table.sBool(field_def.name, false);
        if (field_def.type == 'N') table.sInt(field_def.name, 0);
      }
      ApplyEdit(table, edit);
    });
  } catch (const EAdsDatabaseError& e) {
    // Another program added the same code meanwhile.
    if (e.code() == ads_code::kKeyViolation) throw CommandFailure(kExitError, exists);
    throw;
  }
  out << "Added " << inv.code << "\n";
  return kExitOk;
}

}  // namespace velm::jobctl
