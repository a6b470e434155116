// The local folder an interface instruction's output folder names.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velm {

// Windows shares an installation maps to the local folders they are mounted
// on (ads.ini [shares]): share name, local folder.
using ShareMap = std::vector<std::pair<std::string, std::string>>;

// The local folder the expanded output folder `expanded` names: "\" as "/",
// relative folders below `root_folder`, a Windows share (\\SRV\share\...) on
// the local folder `shares` maps it to (share names compared ignoring case).
// Empty with `error` set when it names a Windows drive or a share not mapped,
// which have no meaning here.
std::string InterfaceFolder(const std::string& expanded, const std::string& root_folder,
                            const ShareMap& shares, std::string& error);

}  // namespace velm
