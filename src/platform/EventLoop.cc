#include "platform/EventLoop.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace velm {

namespace {
thread_local EventLoop* current_loop = nullptr;
}  // namespace

EventLoop::EventLoop() {
  if (current_loop != nullptr) throw std::logic_error("EventLoop: this thread already has a loop");
  current_loop = this;
  on_exception_ = [](const std::string& what) {
    std::cerr << "Unhandled exception in event handler: " << what << std::endl;
  };
}

EventLoop::~EventLoop() {
  if (current_loop == this) current_loop = nullptr;
}

EventLoop* EventLoop::Current() {
  return current_loop;
}

void EventLoop::Post(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(call));
  }
  wake_.notify_one();
}

void EventLoop::PumpOnce() {
  // Queued calls first: the original loop served posted messages before timers.
  RunQueuedCalls();
  RunDueTimers();
}

void EventLoop::PumpFor(std::chrono::milliseconds duration) {
  const Clock::time_point end = Clock::now() + duration;
  for (;;) {
    PumpOnce();
    if (Clock::now() >= end) return;
    SleepUntil(std::min(end, NextDue()), false);
  }
}

void EventLoop::Run() {
  while (!QuitRequested()) {
    PumpOnce();
    SleepUntil(NextDue(), true);
  }
}

void EventLoop::SleepUntil(Clock::time_point until, bool or_quit) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto woken = [this, or_quit] { return (or_quit && quit_) || !queue_.empty(); };
  if (until == Clock::time_point::max()) {
    wake_.wait(lock, woken);
  } else {
    wake_.wait_until(lock, until, woken);
  }
}

void EventLoop::Quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

bool EventLoop::QuitRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return quit_;
}

void EventLoop::SetExceptionHandler(std::function<void(const std::string& what)> handler) {
  on_exception_ = std::move(handler);
}

void EventLoop::AddTimer(Timer* t) {
  t->id_ = ++last_timer_id_;
  timers_.push_back(t);
}

void EventLoop::RemoveTimer(Timer* t) {
  timers_.erase(std::remove(timers_.begin(), timers_.end(), t), timers_.end());
}

Timer* EventLoop::FindTimer(uint64_t id) const {
  for (Timer* t : timers_) {
    if (t->id_ == id) return t;
  }
  return nullptr;
}

void EventLoop::RunDueTimers() {
  // Handlers may create, destroy or re-arm timers (their own included) and pump
  // the loop again, so work from a snapshot of ids and look each one up anew.
  const Clock::time_point now = Clock::now();
  std::vector<std::pair<Clock::time_point, uint64_t>> due;
  for (const Timer* t : timers_) {
    if (t->IsDue(now)) due.emplace_back(t->due_, t->id_);
  }
  // A late pass fires timers in the order they fell due (the older first when
  // equal), as a loop on time would have: not in the order they were made.
  std::sort(due.begin(), due.end());
  for (const auto& entry : due) {
    const uint64_t id = entry.second;
    Timer* t = FindTimer(id);
    if (t == nullptr || !t->IsDue(now)) continue;
    // A late timer fires once, not once per missed interval.
    t->due_ = Clock::now() + std::chrono::milliseconds(t->interval_ms_);
    t->running_ = true;
    // A copy, so the handler may destroy its own timer.
    const std::function<void()> handler = t->handler_;
    Guarded(handler);
    if (Timer* still = FindTimer(id)) still->running_ = false;
  }
}

void EventLoop::RunQueuedCalls() {
  // Only the calls queued before this pass: a call that posts again runs on
  // the next pass instead of holding the loop forever.
  size_t budget;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    budget = queue_.size();
  }
  while (budget-- > 0) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return;  // a nested pump took them
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    Guarded(call);
  }
}

EventLoop::Clock::time_point EventLoop::NextDue() const {
  Clock::time_point next = Clock::time_point::max();
  // A timer whose handler is running cannot fire before it returns; counting
  // it would turn a wait inside that handler into a busy loop.
  for (const Timer* t : timers_) {
    if (t->Armed() && !t->running_) next = std::min(next, t->due_);
  }
  return next;
}

void EventLoop::Guarded(const std::function<void()>& fn) {
  if (!fn) return;
  std::string what;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  try {
    if (on_exception_) on_exception_(what);
  } catch (...) {
    std::cerr << "Exception handler failed while reporting: " << what << std::endl;
  }
}

Timer::Timer(EventLoop& loop, std::function<void()> handler, int interval_ms, bool enabled)
    : loop_(loop), handler_(std::move(handler)), interval_ms_(interval_ms), enabled_(enabled) {
  Restart();
  loop_.AddTimer(this);
}

Timer::~Timer() {
  loop_.RemoveTimer(this);
}

void Timer::SetInterval(int ms) {
  if (ms == interval_ms_) return;
  interval_ms_ = ms;
  Restart();
}

void Timer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Restart();
}

void Timer::Restart() {
  due_ = EventLoop::Clock::now() + std::chrono::milliseconds(std::max(interval_ms_, 0));
}

bool Timer::Armed() const {
  // As with the original timers, an interval of 0 never fires.
  return enabled_ && interval_ms_ > 0;
}

bool Timer::IsDue(EventLoop::Clock::time_point now) const {
  return Armed() && !running_ && due_ <= now;
}

void PumpOnce() {
  if (EventLoop* loop = EventLoop::Current()) loop->PumpOnce();
}

void PumpFor(std::chrono::milliseconds duration) {
  if (EventLoop* loop = EventLoop::Current()) {
    loop->PumpFor(duration);
  } else if (duration.count() > 0) {
    std::this_thread::sleep_for(duration);
  }
}

}  // namespace velm
