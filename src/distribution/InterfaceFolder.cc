#include "distribution/InterfaceFolder.h"

#include <cctype>

#include "util/zFunc.h"

namespace velm {

std::string InterfaceFolder(const std::string& expanded, const std::string& root_folder,
                            const ShareMap& shares, std::string& error) {
  error.clear();
  const std::string path = ToLocalPath(expanded);
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    error = "Interface folder names a Windows drive: " + expanded;
    return "";
  }
  if (path.rfind("//", 0) == 0) {
    // "//server/share" and what follows; only a share mounted here may be written.
    const size_t server_end = path.find('/', 2);
    const size_t share_end =
        server_end == std::string::npos ? std::string::npos : path.find('/', server_end + 1);
    const std::string share = path.substr(0, share_end);
    const std::string rest = share_end == std::string::npos ? "" : path.substr(share_end);
    for (const auto& [name, mount] : shares) {
      std::string mapped = ToLocalPath(Trim(name));
      while (mapped.size() > 2 && mapped.back() == '/') mapped.pop_back();
      if (!SameText(mapped, share)) continue;
      std::string local = ToLocalPath(Trim(mount));
      while (local.size() > 1 && local.back() == '/') local.pop_back();
      if (local.empty() || local[0] != '/') break;  // not a usable mount point
      return local + (rest.empty() ? "/" : rest);
    }
    error = "Interface folder names a network share: " + expanded;
    return "";
  }
  if (!path.empty() && path[0] == '/') return path;
  return root_folder + path;
}

}  // namespace velm
