/*
 * Reads the interface-folder settings from ads.ini and derives the service's own folders from the
 * process-wide settings, for the configuration check and the report.
 */
#include "config/InterfaceSettings.h"

#include <algorithm>

#include "config/uGlobal.h"
#include "util/FolderPath.h"
#include "util/IniFile.h"
#include "util/Paths.h"

namespace velm {

std::vector<std::string> ListedInterfaceFolders(const std::string& ads_ini_path) {
  std::vector<std::string> folders;
  for (const std::string& line : TIniFile(ads_ini_path).ReadSectionLines("interfaces")) {
    // Each line is converted to a local path and given a trailing slash, so later comparisons with
    // folder names that end in "/" match.
    folders.push_back(AddSlash(ToLocalPath(line)));
  }
  return folders;
}

std::vector<std::pair<std::string, std::string>> MappedShares(const std::string& ads_ini_path) {
  return TIniFile(ads_ini_path).ReadSectionValues("shares");
}

std::vector<std::string> ServiceOwnFolders() {
  const GlobalSettings& g = Globals();
  std::vector<std::string> own;
  // An unset root gives no own folders at all.
  if (g.RootFolder.empty()) return own;
  const std::string root = RealFolder(g.RootFolder);
  for (const std::string& folder :
       {g.RootFolder + "system/", g.RootFolder + "bin/", g.BinFolder, g.UserDataFolder}) {
    if (folder.empty() || folder[0] != '/') continue;
    // A program kept in the root itself must not close the whole root.
    if (FolderWithin(root, RealFolder(folder), true)) continue;
    // Duplicates are dropped by exact string comparison, for example when BinFolder is already
    // <root>bin/.
    if (std::find(own.begin(), own.end(), folder) == own.end()) own.push_back(folder);
  }
  return own;
}

}  // namespace velm
