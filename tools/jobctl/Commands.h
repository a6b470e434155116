// The commands of jobctl. Each returns the exit code and raises
// CommandFailure (or one of its kinds) for what ends it early.
#pragma once

#include <ostream>
#include <string>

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
int RunReindex(const Invocation& inv, Session& session, std::ostream& out);

// The row's pid as list and show print it: followed by " (not running)" when
// no process of that id lives on this machine (a killed service leaves its
// pid behind).
std::string PidText(const std::string& pid);

}  // namespace velm::jobctl
