// Service control on Linux: stop requests arrive as SIGTERM / SIGINT, reload
// requests as SIGHUP, and a control thread hands them to the main loop;
// readiness and status go to systemd through sd_notify (nothing happens when
// systemd did not start us).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velm {

// systemd notifications; each is a no-op outside systemd.
void NotifyReady(const std::string& status);
void NotifyStatus(const std::string& status);
void NotifyStopping();
// A reload begins (RELOADING=1); NotifyReady says it ended.
void NotifyReloading(const std::string& status);
void NotifyWatchdog();
// The interval at which the watchdog must be pinged (half of WatchdogSec=);
// zero when systemd keeps no watchdog on this process.
std::chrono::milliseconds WatchdogPingInterval();

// Exit status of a process that had to be ended because it did not stop in time.
constexpr int kExitStopTimeout = 3;

class ServiceControl {
 public:
  // Run on the control thread for every stop signal and every SIGHUP; they
  // must only queue work.
  using StopHandler = std::function<void(int signal)>;
  using ReloadHandler = std::function<void()>;

  // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread. Construct it before any
  // other thread starts, so that every thread inherits the blocked set and the
  // signals reach only the control thread.
  ServiceControl();
  ~ServiceControl();  // Finish()
  ServiceControl(const ServiceControl&) = delete;
  ServiceControl& operator=(const ServiceControl&) = delete;

  // Starts the control thread. Without `on_reload`, SIGHUP is logged and ignored.
  void Start(StopHandler on_stop, ReloadHandler on_reload = {});
  // When the process still runs `deadline` after the first stop signal, the
  // control thread writes the system log and ends it (exit kExitStopTimeout).
  // Zero: no deadline.
  void SetHardDeadline(std::chrono::milliseconds deadline) { deadline_ms_ = deadline.count(); }
  // Ends the control thread; later signals stay pending (the process is ending).
  void Finish();

 private:
  void ControlThread();

  StopHandler on_stop_;
  ReloadHandler on_reload_;
  std::thread thread_;
  std::atomic<bool> finishing_{false};
  std::atomic<long long> deadline_ms_{0};
  std::mutex mutex_;
};

}  // namespace velm
