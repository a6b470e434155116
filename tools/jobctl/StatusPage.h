// The status snapshot as one HTML page: plain tables that read without
// script, and a small script (served beside it) that refreshes them in place
// and applies the log filter without a reload.
#pragma once

#include <string>

#include "StatusReport.h"

namespace velm::jobctl {

// `min_level`: the log filter the page was asked for ('0', '1' or '2').
std::string StatusPage(const StatusSnapshot& snapshot, char min_level);

// The page's script, served as /status.js.
const std::string& StatusScript();

}  // namespace velm::jobctl
