// The status snapshot in the Prometheus text exposition format (0.0.4).
#pragma once

#include <string>

#include "StatusReport.h"

namespace velm::jobctl {

std::string StatusMetrics(const StatusSnapshot& snapshot);

}  // namespace velm::jobctl
