// The main-thread loop that stands in for the Windows message loop and timers.
//
// One loop per thread at most; the thread that constructs a loop owns it and is
// the only one that may run timers or ProcessMessages. Post() may be called
// from any thread. An idle loop sleeps until the next due timer or post.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velm {

class Timer;

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop of the calling thread, or nullptr.
  static EventLoop* Current();

  // Queues a call to run on the loop's thread (thread-safe).
  void Post(std::function<void()> call);
  // Runs due timers and queued calls once, without waiting. Re-entrant: a
  // timer whose handler is running is not entered again.
  void ProcessMessages();
  // Runs until Quit(); sleeps while nothing is due.
  void Run();
  void Quit();  // thread-safe
  bool QuitRequested() const;

  // Called when a handler lets an exception escape; the loop goes on. The
  // default writes it to standard error; the service installs one that also
  // writes the system log and the day's error file.
  void SetExceptionHandler(std::function<void(const std::string& what)> handler);

 private:
  friend class Timer;
  using Clock = std::chrono::steady_clock;
  void AddTimer(Timer* t);
  void RemoveTimer(Timer* t);
  Timer* FindTimer(uint64_t id) const;
  void RunDueTimers();
  void RunQueuedCalls();
  Clock::time_point NextDue() const;
  void Guarded(const std::function<void()>& fn);

  std::vector<Timer*> timers_;  // touched only on the loop's thread
  uint64_t last_timer_id_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::function<void(const std::string&)> on_exception_;
};

// A timer on the loop: when enabled it fires every `interval` ms. Changing the
// interval or enabling a disabled timer restarts the countdown; setting the
// value it already has changes nothing (as the original timers did);
// an interval of 0 or less never fires. Create, use and destroy a timer on the
// loop's thread only, and destroy it before its loop.
class Timer {
 public:
  Timer(EventLoop& loop, std::function<void()> handler, int interval_ms = 1000,
        bool enabled = false);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void SetInterval(int ms);
  int Interval() const { return interval_ms_; }
  void SetEnabled(bool enabled);
  bool Enabled() const { return enabled_; }
  bool Running() const { return running_; }

 private:
  friend class EventLoop;
  void Restart();
  bool Armed() const;
  bool IsDue(EventLoop::Clock::time_point now) const;

  EventLoop& loop_;
  std::function<void()> handler_;
  int interval_ms_;
  bool enabled_;
  bool running_ = false;
  EventLoop::Clock::time_point due_;
  uint64_t id_ = 0;  // unique per loop, so a handler that frees timers is detected
};

// Pumps the calling thread's loop, if it has one (Application.ProcessMessages).
void ProcessMessages();

}  // namespace velm
