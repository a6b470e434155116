// The checks of `vmremdist --check-config` that need more than the settings:
// the job's row, the folders it names, the print spooler and, with --online,
// the central server itself. Nothing is written anywhere.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "config/CheckConfig.h"

namespace velm {

void CheckJobAndServer(bool online, ConfigFindings& findings);

// `vmremdist --set NAME=VALUE [--for-unit]`: stores a local setting (HostURL),
// for --for-unit in the local settings the installed unit reads. Returns the
// exit status.
int SetLocalSetting(const std::vector<std::string>& params, std::ostream& out, std::ostream& err);

}  // namespace velm
