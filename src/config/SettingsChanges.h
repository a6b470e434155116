// What a re-read of the settings changed, in words for the journal (secrets
// are named, never shown), and the settings a running process keeps until
// its next start.
#pragma once

#include <string>
#include <vector>

#include "config/uGlobal.h"

namespace velm {

// One entry per changed setting: "HostURL https://a/ -> https://b/",
// "ScrambleKey changed".
std::vector<std::string> DescribeSettingsChanges(const GlobalSettings& before,
                                                 const GlobalSettings& after);

// The settings that place the tables and folders (root, server type,
// installation kind, database server) cannot change under a running job:
// `after` takes them back from `before`. One entry per setting kept:
// "Source 2 -> 1 applies at the next start".
std::vector<std::string> KeepStartOnlySettings(const GlobalSettings& before, GlobalSettings& after);

// Settings fields that live for the process, not in the files (who the job
// is logged in as, whether it runs unattended), back from `before`.
void KeepProcessState(const GlobalSettings& before, GlobalSettings& after);

}  // namespace velm
