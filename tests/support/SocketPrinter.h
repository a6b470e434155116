// A printer on loopback for CUPS's socket backend: a TCP listener on
// 127.0.0.1 and an ephemeral port that records the bytes of each connection
// as one document. Optionally it hangs up after a number of bytes, as a
// printer that fails in the middle of a job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velm::test {

class SocketPrinter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Document {
    std::string bytes;
    Clock::time_point last_byte;  // when its last byte arrived (its start when empty)
  };

  // `close_after` 0: every connection is read to its end.
  explicit SocketPrinter(size_t close_after = 0);
  ~SocketPrinter();
  SocketPrinter(const SocketPrinter&) = delete;
  SocketPrinter& operator=(const SocketPrinter&) = delete;

  int port() const { return port_; }
  // "socket://127.0.0.1:PORT", with "/?waiteof=false" when the printer hangs up
  // early, so the backend does not wait for an end the printer never sends.
  std::string DeviceUri() const;

  // Waits until at least `count` documents are complete; false on time-out.
  bool WaitForDocuments(size_t count, std::chrono::milliseconds timeout) const;
  std::vector<Document> Documents() const;
  size_t DocumentCount() const;

 private:
  void Serve();
  void Receive(int connection);

  const size_t close_after_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Document> documents_;
  std::thread server_;
};

}  // namespace velm::test
