// Finding an installed unit as systemd does: the unit file from the first
// folder of the unit search path that holds it (a unit in /etc/systemd/system
// hides the packaged one in /lib/systemd/system), with its drop-ins
// ("<unit>.d/*.conf" in every folder of the path, by file name).
#pragma once

#include <string>
#include <vector>

namespace velm {

// $SYSTEMD_UNIT_PATH when set (":"-separated; a trailing ":" adds the
// standard folders), else the standard folders of system units. Each ends in "/".
std::vector<std::string> UnitSearchPath();

// The files that make up `unit_name`: its unit file, then its drop-ins in the
// order systemd reads them. Empty when no folder holds the unit file.
std::vector<std::string> UnitFiles(const std::string& unit_name,
                                   const std::vector<std::string>& search_path);

// The value the last Environment= of `files` gives `variable`; false when
// none sets it (an empty "Environment=" forgets the earlier ones).
bool UnitEnvironmentValue(const std::vector<std::string>& files, const std::string& variable,
                          std::string& value);

}  // namespace velm
