// Small fixtures shared by the tests: temporary folders, whole-file I/O and
// the message of what a call raises.
#pragma once

#include <ctime>
#include <exception>
#include <functional>
#include <string>

namespace velm::test {

// A fresh folder under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder, ending in "/".
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);  // creates parents
std::string ReadFile(const std::string& path);  // throws std::runtime_error when missing
bool Exists(const std::string& path);
// Local noon `days` ago, so daylight-saving changes cannot move the date.
time_t NoonDaysAgo(int days);
// Sets a file's modification and access times; throws std::runtime_error when it cannot.
void SetModificationTime(const std::string& path, time_t when);
// Path of a program built by this project (e.g. "vmremdist", "central-sim").
std::string BuiltProgram(const std::string& relative_path);

// What MessageOf gives for a call that raises nothing.
inline const std::string kNoError = "(no error)";

// The message of the `Raised` that `call` raises, or kNoError; any other
// exception passes on (and fails the test).
template <typename Raised = std::exception>
std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Raised& e) {
    return e.what();
  }
  return kNoError;
}

}  // namespace velm::test
