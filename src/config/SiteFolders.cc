/*
 * Builds the path strings of a site's folders from the installation's folder settings and decides
 * which names count as site files; nothing touches the disk.
 */
#include "config/SiteFolders.h"

#include "config/uGlobal.h"
#include "util/Paths.h"

namespace velm {

std::string SiteDistribFolder(const std::string& site) {
  return SiteDistribFolderIn(Globals().SitesFolder, site);
}

std::string SiteDistribFolderIn(const std::string& sites_folder, const std::string& site) {
  return sites_folder + site + "/Distrib/";
}

std::string WebSentFolder(const std::string& site) {
  // Unlike the distribution folder, this path has no trailing "/".
  return Globals().WebFolder + "sites/" + site + "/out/sent";
}

bool IsSiteFileName(const std::string& name) {
  return IsPlainFileName(name) && name[0] != '.' && name != "sent";
}

}  // namespace velm
