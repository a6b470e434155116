// jobctl reindex: rebuilds the indexes of the job-control table. Every open of
// the table mends an index found missing or changed, but only while nothing
// else has the table open; on the remote server type every service of every
// machine has it open, so a damaged index waits for this command, run once
// those services are stopped.
#include "Commands.h"
#include "JobctlErrors.h"
#include "JobctlSession.h"
#include "db/JobCtrl0.h"

namespace velm::jobctl {

int RunReindex(const Invocation& /*inv*/, Session& session, std::ostream& out) {
  // The open already rebuilds a damaged table; the rebuild below makes sure
  // of the rest. Both need the table alone and name who has it open if not.
  JobCtrl_Table& table = session.Jobs();
  table.Reindex();
  out << "Rebuilt the indexes of " << table.DatabaseName() << table.TableName() << "\n";
  return kExitOk;
}

}  // namespace velm::jobctl
