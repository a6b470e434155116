/*
 * Runs a loopback TCP listener whose background thread accepts one connection at a time and stores
 * the bytes of each connection as one Document under mutex_, then wakes waiters through arrived_.
 * A pipe shuts it down: closing its write end makes every poll in the thread return, which ends a
 * pending accept or a half-read job. The destructor joins the thread before it closes the
 * descriptors that the thread polls.
 */
#include "support/SocketPrinter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velm::test {
namespace {

// Reads errno at the throw, so callers must keep errno from the failing call until they get here.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("SocketPrinter: " + what + ": " + std::strerror(errno));
}

// Waits for `fd` or the stop pipe; false when stopping.
bool WaitReadable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Closing the stop pipe's write end shows on the read end as POLLHUP or POLLIN; stopping wins
    // even when fd is ready as well.
    if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) return false;
    return true;
  }
}

}  // namespace

SocketPrinter::SocketPrinter(size_t close_after) : close_after_(close_after) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) Fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname reads the chosen port back into
  // address.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 8) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // close may change errno, so the error from bind, listen or getsockname is kept for the
    // message.
    const int saved = errno;
    close(listener_);
    errno = saved;
    Fail("listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    close(listener_);
    Fail("pipe");
  }
  server_ = std::thread([this] { Serve(); });
}

SocketPrinter::~SocketPrinter() {
  close(stop_pipe_[1]);
  server_.join();
  close(stop_pipe_[0]);
  close(listener_);
}

std::string SocketPrinter::DeviceUri() const {
  std::string uri = "socket://127.0.0.1:" + std::to_string(port_);
  if (close_after_ > 0) uri += "/?waiteof=false";
  return uri;
}

bool SocketPrinter::WaitForDocuments(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return documents_.size() >= count; });
}

std::vector<SocketPrinter::Document> SocketPrinter::Documents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return documents_;
}

size_t SocketPrinter::DocumentCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return documents_.size();
}

void SocketPrinter::Serve() {
  // One connection at a time, as a printer takes one job at a time.
  while (WaitReadable(listener_, stop_pipe_[0])) {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop polls again.
    if (connection < 0) continue;
    Receive(connection);
    close(connection);
  }
}

void SocketPrinter::Receive(int connection) {
  Document document;
  document.last_byte = Clock::now();
  char buffer[65536];
  for (;;) {
    size_t want = sizeof buffer;
    // With close_after_ at 1000 and 900 bytes stored, at most 100 more are read; at 1000 stored,
    // want becomes 0.
    if (close_after_ > 0) want = std::min(want, close_after_ - document.bytes.size());
    if (want == 0) break;  // hang up mid-job
    if (!WaitReadable(connection, stop_pipe_[0])) break;
    const ssize_t got = recv(connection, buffer, want, 0);
    if (got < 0 && errno == EINTR) continue;
    // 0 means the client closed the connection, so the job is complete.
    if (got <= 0) break;
    document.bytes.append(buffer, static_cast<size_t>(got));
    document.last_byte = Clock::now();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The document is stored however the loop ended, whether empty or cut short, so each call to
    // Receive adds exactly one.
    documents_.push_back(std::move(document));
  }
  arrived_.notify_all();
}

}  // namespace velm::test
