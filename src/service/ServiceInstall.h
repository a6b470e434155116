// Installing the service: "/install" writes the systemd unit
// XVMRemDist.service, "/uninstall" removes it. Neither calls systemctl; the
// operator reloads and enables the unit (the commands are printed).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velm {

extern const char kServiceUnitName[];     // "XVMRemDist.service"
extern const char kServiceDescription[];  // the unit's Description=
extern const char kDefaultUnitFolder[];   // "/etc/systemd/system/"
extern const char kServiceAccount[];      // the system account the unit runs as

struct ServiceUnitSettings {
  std::string program;      // absolute path of the program
  std::string root_folder;  // root of the installation, ending in "/"
  std::string source;       // value of "/Source=" to pass on; empty: none
  std::string keys_file;    // the keys file handed over as credential "velmoria.keys"
};

// The unit file's text.
std::string ServiceUnitText(const ServiceUnitSettings& settings);

// The unit of the program installed under `program_file`'s name: vmremdist
// runs as XVMRemDist.service, vmremdist-2 (a second machine's own job row,
// VMREMDIST-2) as XVMRemDist-2.service. Empty when the name cannot name a unit.
std::string ServiceUnitNameFor(const std::string& program_file);

// Folder of the unit: --unit-dir=DIR, else $VELM_SYSTEMD_UNIT_DIR, else the default.
std::string UnitFolder(const std::vector<std::string>& params);

// Both return the process exit status and write what they did to `out`,
// failures to `err`. `params` are the program's parameters.
int InstallService(const std::vector<std::string>& params, std::ostream& out, std::ostream& err);
int UninstallService(const std::vector<std::string>& params, std::ostream& out, std::ostream& err);

}  // namespace velm
