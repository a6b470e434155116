/*
 * Turns an expanded interface output folder into a normalized local folder and decides whether
 * writing there is allowed. InterfaceFolder rejects drive letters, maps share paths onto their
 * mount through MapShare, and places relative paths below the root. It then checks that the
 * normalized folder stays below its base. After following links with RealFolder, it refuses the
 * service's own folders and requires the root, a listed folder or the share's mount.
 * WithRealFolders computes the real forms once; rules passed unresolved are resolved again on
 * every call.
 */
#include "distribution/InterfaceFolder.h"

#include <cctype>
#include <optional>

#include "util/FolderPath.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace velm {
namespace {

// The local folder a share path ("//server/share/rest") is on, and the mount
// it must stay below; false when the share is not mapped to a usable folder.
bool MapShare(const std::string& path, const ShareMap& shares, std::string& local,
              std::string& mount) {
  // The search starts at 2 to skip the leading "//". For example, "//srv/data/out" gives
  // server_end 5 and share_end 10, so share is "//srv/data" and rest is "/out".
  const size_t server_end = path.find('/', 2);
  const size_t share_end =
      server_end == std::string::npos ? std::string::npos : path.find('/', server_end + 1);
  const std::string share = path.substr(0, share_end);
  const std::string rest = share_end == std::string::npos ? "" : path.substr(share_end);
  for (const auto& [name, folder] : shares) {
    std::string mapped = ToLocalPath(Trim(name));
    while (mapped.size() > 2 && mapped.back() == '/') mapped.pop_back();
    // The first entry whose name matches decides the outcome; later entries for the same share are
    // never consulted.
    if (!SameText(mapped, share)) continue;
    mount = ToLocalPath(Trim(folder));
    // An empty or relative mount makes the caller report the share as unmapped.
    if (mount.empty() || mount[0] != '/') return false;  // not a usable mount point
    mount = NormalFolder(mount);
    local = mount + rest;
    return true;
  }
  return false;
}

// Whether `real` lies within one of `folders` (whose real forms are `reals`);
// the folder it lies in goes to `which`. Relative entries are left out.
bool WithinAny(const std::string& real, const std::vector<std::string>& folders,
               const std::vector<std::string>& reals, bool ignore_case,
               std::string* which = nullptr) {
  for (size_t i = 0; i < folders.size(); ++i) {
    // Relative entries have "" in reals (see RealFolders), so they are skipped rather than
    // compared.
    if (folders[i].empty() || folders[i][0] != '/') continue;
    if (FolderWithin(real, reals[i], ignore_case)) {
      if (which) *which = folders[i];
      return true;
    }
  }
  return false;
}

std::vector<std::string> RealFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> reals;
  for (const std::string& folder : folders)
    reals.push_back(folder.empty() || folder[0] != '/' ? "" : RealFolder(folder));
  return reals;
}

}  // namespace

InterfaceRules WithRealFolders(InterfaceRules rules) {
  rules.real_root = RealFolder(NormalFolder(rules.root_folder));
  rules.real_listed = RealFolders(rules.listed);
  rules.real_own = RealFolders(rules.own);
  rules.resolved = true;
  return rules;
}

std::string InterfaceFolder(const std::string& expanded, const InterfaceRules& given,
                            std::string& error) {
  std::optional<InterfaceRules> resolved_now;
  // The optional owns the resolved copy, so the reference below stays valid for the whole call.
  if (!given.resolved) resolved_now = WithRealFolders(given);
  const InterfaceRules& rules = given.resolved ? given : *resolved_now;
  error.clear();
  const std::string path = ToLocalPath(expanded);
  // A drive-letter path such as "C:/out" is refused outright.
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    error = "Interface folder names a Windows drive: " + expanded;
    return "";
  }
  const std::string root = NormalFolder(rules.root_folder);
  std::string local, base;  // a relative or share folder stays below `base`
  if (path.rfind("//", 0) == 0) {
    if (!MapShare(path, rules.shares, local, base)) {
      error = "Interface folder names a network share: " + expanded;
      return "";
    }
  } else if (!path.empty() && path[0] == '/') {
    local = path;
  } else {
    local = root + path;
    base = root;
  }
  const std::string folder = NormalFolder(local);
  // Checked before links are followed, so ".." cannot climb out of the base. Absolute paths have
  // an empty base and skip this check.
  if (!base.empty() && !FolderWithin(folder, base)) {
    error = (base == root ? "Interface folder leaves the root folder: "
                          : "Interface folder leaves its share's folder: ") +
            expanded;
    return "";
  }
  // Where the writes will really land, links of existing folders followed.
  const std::string real = RealFolder(folder);
  std::string own;
  // The own folders are compared ignoring case and after links are followed, so a link into them
  // is refused too.
  if (WithinAny(real, rules.own, rules.real_own, true, &own)) {
    error = "Interface folder lies in the service's own folders: " + expanded + " (" + own + ")";
    return "";
  }
  // Relative and absolute folders must lead into the real root or a listed folder (compared with
  // case). A share's folder must stay below the real form of its mount.
  const bool allowed = base.empty() || base == root
                           ? FolderWithin(real, rules.real_root) ||
                                 WithinAny(real, rules.listed, rules.real_listed, false)
                           : FolderWithin(real, RealFolder(base));
  if (!allowed) {
    error =
        base.empty() || base == root
            ? "Interface folder outside the root is not listed in ads.ini [interfaces]: " + expanded
            : "Interface folder leaves its share's folder: " + expanded;
    // Shows where links led when that differs from the named folder.
    if (real != folder) error += " (" + real + ")";
    return "";
  }
  return folder;
}

}  // namespace velm
