/*
 * Records rename-into-place events from a background thread. The constructor opens an inotify
 * descriptor and a stop pipe, adds one IN_MOVED_TO watch per folder, and starts Read, which polls
 * both descriptors and appends a timestamp under folder + file name for each event. Renames and
 * Overflowed copy state under a mutex shared with that thread. The destructor writes one byte to
 * the pipe, joins the thread, then closes the descriptors.
 */
#include "support/OutputWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velm::test {

OutputWatch::OutputWatch(const std::vector<std::string>& folders) {
  // Non-blocking, so a read after a wakeup with nothing left returns at once.
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  for (const std::string& folder : folders) {
    // Only moves into the folder count; files created and written in place are not recorded.
    const int wd = inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    if (wd < 0) {
      const std::string error = std::strerror(errno);
      ::close(fd_);
      ::close(stop_pipe_[0]);
      ::close(stop_pipe_[1]);
      throw std::runtime_error("inotify_add_watch " + folder + ": " + error);
    }
    // The folder keeps its trailing "/", so folder + name is a full path.
    folders_[wd] = folder;
  }
  // Started last: `folders_` is complete and no longer changes, so the reader uses it without the
  // lock.
  reader_ = std::thread([this] { Read(); });
}

OutputWatch::~OutputWatch() {
  const char stop = 'x';
  if (::write(stop_pipe_[1], &stop, 1) != 1) {
    // The reader then ends with the process; nothing else to do here.
  }
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void OutputWatch::Read() {
  // Aligned so the records can be read in place as inotify_event.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop byte ends the reader even when events are still pending.
    if (fds[1].revents != 0) return;
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) continue;
    // One timestamp per read, so events read together share an instant.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Each record is its header followed by `len` bytes of name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) overflowed_ = true;
      if (!(event->mask & IN_MOVED_TO) || event->len == 0) continue;
      auto folder = folders_.find(event->wd);
      if (folder != folders_.end()) renames_[folder->second + event->name].push_back(now);
    }
  }
}

std::map<std::string, std::vector<OutputWatch::Clock::time_point>> OutputWatch::Renames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return renames_;
}

bool OutputWatch::Overflowed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return overflowed_;
}

}  // namespace velm::test
