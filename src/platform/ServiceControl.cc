/*
 * Turns stop and reload signals into handler calls on a control thread, and sends service state to
 * systemd through sd_notify. The constructor blocks SIGTERM, SIGINT and SIGHUP, so threads started
 * later inherit the mask and only the control thread takes them, with sigwait. Start() launches
 * that thread once. Finish() sets finishing_, wakes the thread with a SIGTERM aimed at it, and
 * joins it. After the first stop signal, the thread waits against the hard deadline and ends the
 * process when the deadline passes.
 */
#include "platform/ServiceControl.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/SystemJournal.h"

namespace velm {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void Notify(const std::string& state) {
  sd_notify(0, state.c_str());
}

// STATUS= takes one line.
std::string OneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    // A line break would end the STATUS= value and start a new assignment in the notification.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

void NotifyReady(const std::string& status) {
  Notify("READY=1\nSTATUS=" + OneLine(status));
}

void NotifyStatus(const std::string& status) {
  Notify("STATUS=" + OneLine(status));
}

void NotifyStopping() {
  Notify("STOPPING=1");
}

void NotifyReloading(const std::string& status) {
  Notify("RELOADING=1\nSTATUS=" + OneLine(status));
}

void NotifyWatchdog() {
  Notify("WATCHDOG=1");
}

std::chrono::milliseconds WatchdogPingInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::chrono::milliseconds(0);
  // Dividing by 2000 halves the interval and converts it to ms: 30,000,000 us gives a 15000 ms
  // ping. The floor of 1 keeps an interval under 2 ms from reading as no watchdog.
  return std::chrono::milliseconds(std::max<uint64_t>(1, usec / 2000));
}

ServiceControl::ServiceControl() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ServiceControl::~ServiceControl() {
  Finish();
}

void ServiceControl::Start(StopHandler on_stop, ReloadHandler on_reload) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second Start() while the thread runs keeps the first handlers.
  if (thread_.joinable()) return;
  on_stop_ = std::move(on_stop);
  on_reload_ = std::move(on_reload);
  finishing_ = false;
  thread_ = std::thread([this] { ControlThread(); });
}

void ServiceControl::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_.joinable()) return;
  finishing_ = true;
  // The thread sleeps in sigwait; a signal aimed at it wakes it, and it sees
  // that it is finishing.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void ServiceControl::ControlThread() {
  const sigset_t set = StopSignals();
  bool stop_seen = false;
  struct timespec stop_at {};
  for (;;) {
    int sig = 0;
    if (stop_seen && deadline_ms_ > 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long long left_ns =
          (stop_at.tv_sec - now.tv_sec) * 1000000000LL + (stop_at.tv_nsec - now.tv_nsec);
      if (left_ns <= 0) {
        // During Finish(), an expired deadline ends the thread rather than the process.
        if (finishing_) return;
        JournalSend(LOG_ERR, "The service did not stop within " + std::to_string(deadline_ms_) +
                                 " ms of the stop request; ending it");
        std::fprintf(stderr, "The service did not stop in time; ending the process.\n");
        // _exit skips destructors and atexit handlers, so a stuck shutdown path cannot hold the
        // exit back.
        _exit(kExitStopTimeout);
      }
      struct timespec wait;
      wait.tv_sec = left_ns / 1000000000LL;
      wait.tv_nsec = left_ns % 1000000000LL;
      sig = sigtimedwait(&set, nullptr, &wait);
      if (sig < 0) continue;  // time-out or interruption: check the deadline again
    } else if (sigwait(&set, &sig) != 0) {
      continue;
    }
    if (finishing_) return;
    if (sig == SIGHUP) {
      if (on_reload_ && !stop_seen) {
        on_reload_();
      } else {
        JournalSend(LOG_NOTICE, stop_seen ? "SIGHUP ignored: the service is stopping"
                                          : "SIGHUP ignored: this program reads its settings "
                                            "at start only");
      }
      continue;
    }
    if (!stop_seen) {
      // Only the first stop signal sets the deadline; later ones still reach on_stop_ but never
      // extend it.
      stop_seen = true;
      clock_gettime(CLOCK_MONOTONIC, &stop_at);
      long long ms = deadline_ms_;
      stop_at.tv_sec += ms / 1000;
      stop_at.tv_nsec += (ms % 1000) * 1000000LL;
      // Carry: 2500 ms added to a tv_nsec of 700,000,000 gives 2 s and 1,200,000,000 ns, which
      // becomes 3 s and 200,000,000 ns.
      if (stop_at.tv_nsec >= 1000000000L) {
        stop_at.tv_sec += 1;
        stop_at.tv_nsec -= 1000000000L;
      }
    }
    if (on_stop_) on_stop_(sig);
  }
}

}  // namespace velm
