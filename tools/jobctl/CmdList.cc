// jobctl list: one line per job row.

#include "Commands.h"
#include "JobctlSession.h"
#include "StatusJson.h"
#include "TextOut.h"
#include "db/JobCtrl0.h"
#include "util/Text.h"

namespace velm::jobctl {
namespace {

std::string Joined(const std::string& a, const std::string& b) {
  return Trim(Trim(a) + " " + Trim(b));
}

// Empty cells show as "-" so that every line has the same columns.
std::string Cell(const std::string& value) {
  return IsBlank(value) ? "-" : value;
}

}  // namespace

std::string PidText(const std::string& pid) {
  long long id = 0;
  if (!TryStrToInt(Trim(pid), id) || id <= 0) return pid;
  return ProcessAlive(pid) ? pid : Trim(pid) + " (not running)";
}

int RunList(const Invocation& inv, Session& session, std::ostream& out) {
  JobCtrl_Table& table = session.Jobs();
  if (inv.json) {
    out << StatusJson(ReadStatus(table, {}));
    return 0;
  }
  Columns columns;
  // VERDICT: what the status page's line on top says, first so that a narrow
  // terminal does not cut it. SERVER: the machine a job runs on, when several
  // share the table.
  columns.Add({"CODE", "VERDICT", "SERVER", "STATUS", "STOP", "PID", "LAST ACTIVE", "TRANS",
               "ERRORS", "LAST ERROR"});
  StatusReader reader(0);
  int rows = 0;
  for (table.First(); !table.Eof(); table.Next()) {
    ++rows;
    const JobStatus job = reader.ReadJob(table, {});
    const std::string last_error = Trim(Joined(table.vStr("ERRORDATE"), table.vStr("ERRORTIME")) +
                                        " " + table.vStr("ERRORDESC"));
    columns.Add({Cell(table.vStr("CODE")), job.verdict_text, Cell(table.vStr("SERVERNAME")),
                 Cell(table.vStr("STATUS")), table.vBool("STOPFLAG") ? "yes" : "-",
                 Cell(PidText(table.vStr("PID"))),
                 Cell(Joined(table.vStr("ACTIVEDATE"), table.vStr("ACTIVETIME"))),
                 Cell(table.vStr("TRANTOTAL")), Cell(table.vStr("ERRORTOTAL")), Cell(last_error)});
  }
  if (rows == 0) {
    out << "No job rows in " << table.DatabaseName() << table.TableName() << "\n";
    return 0;
  }
  columns.Print(out, OutputWidth());
  return 0;
}

}  // namespace velm::jobctl
