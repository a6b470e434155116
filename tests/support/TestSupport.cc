/*
 * Shared test helpers. TempDir makes a unique folder with mkdtemp under $TMPDIR, or /tmp when it
 * is unset or empty, and on destruction grants the owner full rights on every entry before
 * removing the tree, with all errors swallowed. WriteFile and ReadFile move whole files as raw
 * bytes and throw std::runtime_error when a stream cannot open. Exists, NoonDaysAgo,
 * SetModificationTime and BuiltProgram wrap lstat, mktime, utimensat and the build folder.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velm::test {

TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  // mkdtemp rewrites the trailing XXXXXX in place, so the buffer must stay writable; with
  // TMPDIR=/var/t the result looks like /var/t/velm-test-a1B2c3.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velm-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern + "/";
}

TempDir::~TempDir() {
  // Only error_code overloads are used, so the destructor cannot throw; an iteration error ends
  // the loop, but remove_all is still tried.
  std::error_code ec;
  // Tests may leave read-only files or folders behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Rights are added when an entry is visited, before increment descends into it, so a folder
    // left unreadable can still be entered and emptied.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // trunc replaces any earlier content; binary keeps "\r\n" and NUL bytes as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat inspects a symlink itself, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

time_t NoonDaysAgo(int days) {
  const time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // mktime normalises a day below 1 into the previous month.
  tm.tm_mday -= days;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  // -1 lets mktime choose daylight saving for the target date rather than for today.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

void SetModificationTime(const std::string& path, time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the times of " + path);
}

std::string BuiltProgram(const std::string& relative_path) {
  return std::string(VELM_BINARY_DIR) + "/" + relative_path;
}

}  // namespace velm::test
