#include "util/FolderPath.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "util/FileHandle.h"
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

// The real path of the folder open at `fd`, as the kernel resolved it: one
// readlink, where following each part of the path costs one per part.
std::string KernelPath(int fd) {
  char path[PATH_MAX];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path || path[0] != '/') return "";
  return std::string(path, static_cast<size_t>(n));
}

// Whether `folder` exists (a folder one can reach), and then its real path.
bool ExistingRealFolder(const std::string& folder, std::string& real) {
  FileHandle dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), folder);
  if (!dir.IsOpen()) return false;
  real = KernelPath(dir.fd());
  if (real.empty()) {
    // No /proc: follow the links part by part.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(folder.c_str(), nullptr), &free);
    real = resolved ? resolved.get() : folder;
  }
  return true;
}

}  // namespace

std::string NormalFolder(const std::string& path) {
  const std::vector<std::string> parts = Parts(path);
  return Joined(parts, parts.size());
}

std::string RealFolder(const std::string& path) {
  const std::vector<std::string> parts = Parts(path);
  size_t existing = parts.size();
  std::string folder;
  while (existing > 0 && !ExistingRealFolder(Joined(parts, existing), folder)) --existing;
  if (existing == 0) folder = "/";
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
