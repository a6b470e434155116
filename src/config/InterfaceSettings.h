// What the installation says about interface folders: the folders outside the
// root that an administrator opened to instructions, the Windows shares mapped
// here, and the service's own folders, which no instruction may write into.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velm {

// ads.ini [interfaces]: one folder a line, "\" read as "/", each ending in "/".
std::vector<std::string> ListedInterfaceFolders(const std::string& ads_ini_path);

// ads.ini [shares]: share name, local folder it is mounted on.
std::vector<std::pair<std::string, std::string>> MappedShares(const std::string& ads_ini_path);

// The service's state (<root>system/), its programs (<root>bin/ and the
// program's folder) and its data folder (the local settings), from the
// process-wide settings; a folder that holds the root itself is left out.
std::vector<std::string> ServiceOwnFolders();

}  // namespace velm
