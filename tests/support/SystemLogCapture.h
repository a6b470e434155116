// Receives what processes send to the system log through /dev/log, for as long
// as it lives. It only takes /dev/log where no logger owns it (containers and
// CI machines have none); a socket left by a killed test run is taken over.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace velm::test {

class SystemLogCapture {
 public:
  explicit SystemLogCapture(std::string socket_path = "/dev/log");
  ~SystemLogCapture();
  SystemLogCapture(const SystemLogCapture&) = delete;
  SystemLogCapture& operator=(const SystemLogCapture&) = delete;

  bool capturing() const { return socket_ >= 0; }
  const std::string& socket_path() const { return socket_path_; }
  // Why nothing is captured (empty while capturing).
  const std::string& why_not() const { return why_not_; }
  // Every message received so far, one a line.
  std::string Text() const;

 private:
  void Receive();
  void TakePending() const;  // mutex_ held

  const std::string socket_path_;
  int socket_ = -1;
  std::string why_not_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::string text_;
  std::thread receiver_;
};

}  // namespace velm::test
