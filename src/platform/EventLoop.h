// The main-thread loop that stands in for the Windows message loop and timers.
//
// One loop per thread at most; the thread that constructs a loop owns it and is
// the only one that may turn it. Post() may be called from any thread. An idle
// loop sleeps until the next due timer or post.
//
// Timers that are due together fire in the order they fell due.
//
// Long work keeps the loop turning through one pair only: PumpOnce() and
// PumpFor(). Either may run, inside the caller's stack:
//   - calls posted to the loop (a stop request from the control thread);
//   - the handler of any enabled timer that has fallen due (the heartbeat, the
//     run timer), except one whose handler is already running further up the
//     stack: a timer's handler is never entered twice at the same time.
// Nothing else runs there. What ran may have changed anything those handlers
// touch (a table closed, the job row written, a stop requested), so a caller
// re-checks its own state afterwards.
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
  // Runs once, without waiting, the calls posted before this pass and then the
  // timers due now. May be called from inside a handler (see above).
  void PumpOnce();
  // Waits `duration`, running posted calls and due timers as they come (as
  // PumpOnce) and sleeping in between. Ends when `duration` has passed, not
  // earlier: a caller that should give way to Quit() waits in slices and checks
  // QuitRequested() between them.
  void PumpFor(std::chrono::milliseconds duration);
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
  // The earliest due time of a timer that may run now (none whose handler runs).
  Clock::time_point NextDue() const;
  // Sleeps until `until`, a post or (with `or_quit`) Quit(), whichever is first.
  void SleepUntil(Clock::time_point until, bool or_quit);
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

// The pair for code that has no loop at hand: they turn the calling thread's
// loop. Without one, PumpOnce() does nothing and PumpFor() only sleeps (the
// tools and tests that use the libraries outside the service).
void PumpOnce();
void PumpFor(std::chrono::milliseconds duration);

}  // namespace velm
