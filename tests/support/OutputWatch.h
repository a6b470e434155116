// Counts the files renamed into place in a set of folders, as they happen
// (inotify), with the time of each: how often an output was made, not only
// whether it exists at the end. Interface files are written under a temporary
// name and renamed into place, so one rename is one output.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velm::test {

class OutputWatch {
 public:
  using Clock = std::chrono::system_clock;

  // Watches `folders` (each ending in "/"; they must exist); throws
  // std::runtime_error when inotify refuses.
  explicit OutputWatch(const std::vector<std::string>& folders);
  ~OutputWatch();
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;

  // Path -> the instants a file was renamed into place there.
  std::map<std::string, std::vector<Clock::time_point>> Renames() const;
  // Whether the kernel dropped events (the counts are then a lower bound).
  bool Overflowed() const;

 private:
  void Read();

  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::map<int, std::string> folders_;  // watch descriptor -> folder
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Clock::time_point>> renames_;
  bool overflowed_ = false;
  std::thread reader_;
};

}  // namespace velm::test
