// The commands of jobctl. Each returns the exit code and raises
// CommandFailure (or one of its kinds) for what ends it early.
#pragma once

#include <ostream>

#include "JobctlArgs.h"

namespace velm::jobctl {

class Session;

int RunList(const Invocation& inv, Session& session, std::ostream& out);
int RunShow(const Invocation& inv, Session& session, std::ostream& out);
int RunAdd(const Invocation& inv, Session& session, std::ostream& out);
int RunSet(const Invocation& inv, Session& session, std::ostream& out);
int RunStop(const Invocation& inv, Session& session, std::ostream& out);
int RunLog(const Invocation& inv, Session& session, std::ostream& out);
int RunServe(const Invocation& inv, Session& session, std::ostream& out);

}  // namespace velm::jobctl
