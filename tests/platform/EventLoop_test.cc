#include "platform/EventLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velm {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

// Pumps the loop without waiting until `done` holds or `limit` passes.
template <typename Pred>
bool PumpUntil(EventLoop& loop, Pred done, milliseconds limit = milliseconds(3000)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    loop.ProcessMessages();
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(EventLoopTest, CurrentIsTheLoopOfThisThreadOnly) {
  EXPECT_EQ(EventLoop::Current(), nullptr);
  {
    EventLoop loop;
    EXPECT_EQ(EventLoop::Current(), &loop);
    EventLoop* seen_elsewhere = &loop;
    std::thread([&] { seen_elsewhere = EventLoop::Current(); }).join();
    EXPECT_EQ(seen_elsewhere, nullptr);
    EXPECT_THROW(EventLoop second, std::logic_error);
  }
  EXPECT_EQ(EventLoop::Current(), nullptr);
  ProcessMessages();  // no loop: nothing to pump, no crash
}

TEST(EventLoopTest, TimersFireInIntervalOrderAndDisabledOnesNever) {
  EventLoop loop;
  const auto start = Clock::now();
  std::vector<std::string> fired;
  std::vector<long> fast_at;
  Timer slow(
      loop, [&] { fired.push_back("slow"); }, 120, true);
  Timer fast(
      loop,
      [&] {
        fired.push_back("fast");
        fast_at.push_back(ElapsedMs(start));
      },
      30, true);
  Timer off(
      loop, [&] { fired.push_back("off"); }, 10, false);
  Timer zero(
      loop, [&] { fired.push_back("zero"); }, 0, true);

  ASSERT_TRUE(PumpUntil(loop, [&] { return !fired.empty() && fired.back() == "slow"; }));
  EXPECT_GE(ElapsedMs(start), 119);
  EXPECT_EQ(fired.front(), "fast");
  ASSERT_GE(fast_at.size(), 2u);
  EXPECT_GE(fast_at[0], 29);
  // However late the machine lets it run, a timer never fires early.
  for (size_t i = 1; i < fast_at.size(); ++i) EXPECT_GE(fast_at[i] - fast_at[i - 1], 20);
  EXPECT_EQ(std::count(fired.begin(), fired.end(), "off"), 0);
  EXPECT_EQ(std::count(fired.begin(), fired.end(), "zero"), 0);
}

TEST(EventLoopTest, ChangingIntervalOrEnablingRestartsTheCountdown) {
  EventLoop loop;
  int count = 0;
  Timer t(
      loop, [&] { ++count; }, 300, true);
  const auto start = Clock::now();
  std::this_thread::sleep_for(milliseconds(150));
  t.SetEnabled(true);  // already enabled: the countdown runs on (a restart: due at 450 ms)
  t.SetInterval(300);  // unchanged: likewise
  std::this_thread::sleep_until(start + milliseconds(320));
  loop.ProcessMessages();
  EXPECT_EQ(count, 1);

  const auto changed = Clock::now();
  t.SetInterval(250);  // a new interval counts from now
  std::this_thread::sleep_for(milliseconds(50));
  loop.ProcessMessages();
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(PumpUntil(loop, [&] { return count == 2; }));
  EXPECT_GE(ElapsedMs(changed), 249);

  t.SetEnabled(false);
  std::this_thread::sleep_for(milliseconds(300));
  loop.ProcessMessages();
  EXPECT_EQ(count, 2);
  const auto enabled = Clock::now();
  t.SetEnabled(true);
  ASSERT_TRUE(PumpUntil(loop, [&] { return count == 3; }));
  EXPECT_GE(ElapsedMs(enabled), 249);
}

TEST(EventLoopTest, NestedPumpRunsOtherTimersAndPostsButNotTheRunningTimer) {
  EventLoop loop;
  int outer_entries = 0;
  int inner_fired = 0;
  int posted_ran = 0;
  Timer inner(
      loop, [&] { ++inner_fired; }, 20, true);
  Timer outer(
      loop,
      [&] {
        ++outer_entries;
        loop.Post([&] { ++posted_ran; });
        // Long work that keeps the loop turning, well past both intervals.
        const auto end = Clock::now() + milliseconds(150);
        while (Clock::now() < end) {
          ProcessMessages();
          std::this_thread::sleep_for(milliseconds(2));
        }
      },
      10, true);

  ASSERT_TRUE(PumpUntil(loop, [&] { return outer_entries == 1; }));
  EXPECT_EQ(outer_entries, 1);  // never re-entered while its handler ran
  EXPECT_GE(inner_fired, 2);
  EXPECT_EQ(posted_ran, 1);
}

TEST(EventLoopTest, HandlersMayDestroyCreateAndDisableTimers) {
  EventLoop loop;
  int self_destroyed = 0;
  int created_fired = 0;
  int disabled_fired = 0;
  std::unique_ptr<Timer> self;
  std::unique_ptr<Timer> created;
  Timer* self_disabling = nullptr;
  self = std::make_unique<Timer>(
      loop,
      [&] {
        ++self_destroyed;
        self.reset();  // the timer whose handler is running
        created = std::make_unique<Timer>(
            loop, [&] { ++created_fired; }, 5, true);
      },
      5, true);
  Timer disabling(
      loop,
      [&] {
        ++disabled_fired;
        self_disabling->SetEnabled(false);
      },
      5, true);
  self_disabling = &disabling;

  ASSERT_TRUE(PumpUntil(loop, [&] { return created_fired >= 2; }));
  std::this_thread::sleep_for(milliseconds(20));
  loop.ProcessMessages();
  EXPECT_EQ(self_destroyed, 1);
  EXPECT_EQ(self, nullptr);
  EXPECT_EQ(disabled_fired, 1);
}

TEST(EventLoopTest, ExceptionsInHandlersAreReportedAndTheLoopGoesOn) {
  EventLoop loop;
  std::vector<std::string> reported;
  loop.SetExceptionHandler([&](const std::string& what) { reported.push_back(what); });
  int ticks = 0;
  Timer throwing(
      loop,
      [&] {
        ++ticks;
        throw std::runtime_error("tick " + std::to_string(ticks));
      },
      5, true);
  loop.Post([] { throw 42; });
  loop.Post([&] { reported.push_back("after"); });

  ASSERT_TRUE(PumpUntil(loop, [&] { return ticks >= 2; }));
  ASSERT_GE(reported.size(), 4u);
  EXPECT_EQ(reported[0], "unknown exception");
  EXPECT_EQ(reported[1], "after");
  EXPECT_EQ(reported[2], "tick 1");
  EXPECT_EQ(reported[3], "tick 2");
}

TEST(EventLoopTest, PostFromAnotherThreadWakesRunAndQuitEndsIt) {
  EventLoop loop;
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  const auto start = Clock::now();
  std::thread poster([&] {
    std::this_thread::sleep_for(milliseconds(50));
    loop.Post([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    loop.Quit();
  });
  loop.Run();  // no timers: only the post and the quit can wake it
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(loop.QuitRequested());
  EXPECT_LT(ElapsedMs(start), 2000);
}

TEST(EventLoopTest, RunSleepsUntilTheNextTimerAndServesPostsInOrder) {
  EventLoop loop;
  std::vector<int> order;
  int ticks = 0;
  Timer t(
      loop,
      [&] {
        if (++ticks == 3) loop.Quit();
      },
      40, true);
  for (int i = 0; i < 5; ++i) loop.Post([&order, i] { order.push_back(i); });
  const auto start_cpu = std::clock();
  const auto start = Clock::now();
  loop.Run();
  EXPECT_GE(ElapsedMs(start), 115);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // About 120 ms of waiting must not be spent spinning.
  const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - start_cpu) / CLOCKS_PER_SEC;
  EXPECT_LT(cpu_ms, 60.0);
}

TEST(EventLoopTest, CallPostedByAPostRunsOnTheNextPass) {
  EventLoop loop;
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    loop.Post(again);
  };
  loop.Post(again);
  loop.ProcessMessages();
  EXPECT_EQ(runs, 1);
  loop.ProcessMessages();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace velm
