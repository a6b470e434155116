#include "util/FolderPath.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "util/Text.h"

namespace velm {
namespace {

std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  return parts;
}

std::string Joined(const std::vector<std::string>& parts, size_t count) {
  std::string path = "/";
  for (size_t i = 0; i < count; ++i) path += parts[i] + "/";
  return path;
}

}  // namespace

std::string NormalFolder(const std::string& path) {
  const std::vector<std::string> parts = Parts(path);
  return Joined(parts, parts.size());
}

std::string RealFolder(const std::string& path) {
  const std::vector<std::string> parts = Parts(path);
  size_t existing = parts.size();
  struct stat st;
  while (existing > 0 && stat(Joined(parts, existing).c_str(), &st) != 0) --existing;
  std::unique_ptr<char, decltype(&free)> real(realpath(Joined(parts, existing).c_str(), nullptr),
                                              &free);
  std::string folder = real ? std::string(real.get()) : Joined(parts, existing);
  if (folder.back() != '/') folder += '/';
  for (size_t i = existing; i < parts.size(); ++i) folder += parts[i] + "/";
  return folder;
}

bool FolderWithin(const std::string& folder, const std::string& base, bool ignore_case) {
  if (folder.size() < base.size()) return false;
  const std::string head = folder.substr(0, base.size());
  return ignore_case ? SameText(head, base) : head == base;
}

}  // namespace velm
