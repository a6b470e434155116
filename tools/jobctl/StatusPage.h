// The status snapshot as one HTML page: a verdict line per job on top, then
// plain tables that read without script, and a small script (served beside
// it) that refreshes them in place and applies the log filter without a
// reload.
#pragma once

#include <string>

#include "StatusReport.h"

namespace velm::jobctl {

// `view`: the log filter the page was asked for.
std::string StatusPage(const StatusSnapshot& snapshot, const LogView& view);

// The page that turns a token into a session cookie; `refused` says the
// token given was wrong.
std::string SignInPage(bool refused);

// The page's script, served as /status.js.
const std::string& StatusScript();

}  // namespace velm::jobctl
