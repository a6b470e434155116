// The folders of one site below the root, and which names may stand in its
// distribution folder beside the service's own files.
#pragma once

#include <string>

namespace velm {

// SitesFolder + site + "/Distrib/": downloads land here.
std::string SiteDistribFolder(const std::string& site);
// The same below `sites_folder` (ending in "/") instead of the installation's.
std::string SiteDistribFolderIn(const std::string& sites_folder, const std::string& site);
// WebFolder + "sites/" + site + "/out/sent": what the web side has delivered.
std::string WebSentFolder(const std::string& site);

// A plain file name (IsPlainFileName) that may stand in a site's distribution
// folder: not hidden (the service's own records and temporaries are) and not
// the sent folder's name.
bool IsSiteFileName(const std::string& name);

}  // namespace velm
