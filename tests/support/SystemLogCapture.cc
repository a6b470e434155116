/*
 * Binds a Unix datagram socket at the log path, refusing when something else holds it, and appends
 * each received datagram to text_ followed by a newline. A receiver thread and Text() both drain
 * the socket through TakePending under mutex_, so a caller also sees messages sent just before it
 * asks. stopping_ ends the thread, and the destructor then closes and unlinks the socket.
 */
#include "support/SystemLogCapture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velm::test {
namespace {

bool SocketAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // sun_path must hold the name and its terminating zero, which the memset has already supplied.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

// True when a logger answers on `path`.
bool LoggerListening(const sockaddr_un& address) {
  // A datagram connect fails when no socket is bound to the name, which tells a stale socket file
  // apart from a live logger.
  const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool connected =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return connected;
}

}  // namespace

SystemLogCapture::SystemLogCapture(std::string socket_path) : socket_path_(std::move(socket_path)) {
  sockaddr_un address;
  if (!SocketAddress(socket_path_, address)) {
    why_not_ = socket_path_ + " is too long for a socket name";
    return;
  }
  struct stat st;
  if (lstat(socket_path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || LoggerListening(address)) {
      why_not_ = socket_path_ + " belongs to the machine's logger";
      return;
    }
    unlink(socket_path_.c_str());  // nobody listens: left by a killed run
  }
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    why_not_ = "cannot listen on " + socket_path_ + ": " + std::strerror(errno);
    if (s >= 0) close(s);
    return;
  }
  // Lets processes of any account send to the socket.
  chmod(socket_path_.c_str(), 0666);
  socket_ = s;
  receiver_ = std::thread([this] { Receive(); });
}

SystemLogCapture::~SystemLogCapture() {
  if (socket_ < 0) return;
  stopping_ = true;
  receiver_.join();
  close(socket_);
  unlink(socket_path_.c_str());
}

std::string SystemLogCapture::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Messages already sent but not yet taken by the receiver count too.
  if (socket_ >= 0) TakePending();
  return text_;
}

void SystemLogCapture::TakePending() const {
  char message[65536];
  ssize_t n;
  while ((n = recv(socket_, message, sizeof message, MSG_DONTWAIT)) > 0) {
    text_.append(message, static_cast<size_t>(n));
    text_ += '\n';
  }
}

void SystemLogCapture::Receive() {
  while (!stopping_) {
    pollfd ready = {socket_, POLLIN, 0};
    // The 50 ms limit lets the loop see stopping_ soon after the destructor sets it.
    if (poll(&ready, 1, 50) <= 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    TakePending();
  }
}

}  // namespace velm::test
