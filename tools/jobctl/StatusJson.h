// The status snapshot as JSON: the document of /api/status and
// "jobctl list --json", and one job's object for "jobctl show --json".
#pragma once

#include <string>

#include "StatusReport.h"

namespace velm::jobctl {

std::string StatusJson(const StatusSnapshot& snapshot);
std::string JobJson(const JobStatus& job);

}  // namespace velm::jobctl
