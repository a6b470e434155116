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
    loop.PumpOnce();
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
  // No loop: nothing to pump, no crash, and a wait is a plain sleep.
  PumpOnce();
  const auto start = Clock::now();
  PumpFor(milliseconds(30));
  EXPECT_GE(ElapsedMs(start), 29);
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

  // Timing-free ends: however long the machine stalls the test between passes,
  // both have fired repeatedly by then.
  const auto count = [&](const char* name) { return std::count(fired.begin(), fired.end(), name); };
  ASSERT_TRUE(PumpUntil(loop, [&] { return count("slow") >= 2 && count("fast") >= 2; }));
  EXPECT_GE(ElapsedMs(start), 239);
  // Even when one late pass finds both due, the one due first fires first.
  EXPECT_EQ(fired.front(), "fast");
  EXPECT_GE(fast_at[0], 29);
  // However late the machine lets it run, a timer never fires early.
  for (size_t i = 1; i < fast_at.size(); ++i) EXPECT_GE(fast_at[i] - fast_at[i - 1], 20);
  EXPECT_EQ(std::count(fired.begin(), fired.end(), "off"), 0);
  EXPECT_EQ(std::count(fired.begin(), fired.end(), "zero"), 0);
}

TEST(EventLoopTest, ChangingIntervalOrEnablingRestartsTheCountdown) {
  EventLoop loop;
  int count = 0;
  Clock::time_point fired_at;
  Timer t(
      loop,
      [&] {
        ++count;
        fired_at = Clock::now();
      },
      300, true);
  const auto start = Clock::now();
  std::this_thread::sleep_for(milliseconds(150));
  t.SetEnabled(true);  // already enabled: the countdown runs on (a restart: due at 450 ms)
  t.SetInterval(300);  // unchanged: likewise
  std::this_thread::sleep_until(start + milliseconds(320));
  loop.PumpOnce();
  EXPECT_EQ(count, 1);

  const auto changed = Clock::now();
  t.SetInterval(250);  // a new interval counts from now
  std::this_thread::sleep_for(milliseconds(50));
  loop.PumpOnce();
  // Unless the machine stalled this test for the whole new interval.
  if (ElapsedMs(changed) < 249) {
    EXPECT_EQ(count, 1);
  }
  ASSERT_TRUE(PumpUntil(loop, [&] { return count == 2; }));
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(fired_at - changed).count(), 249);

  t.SetEnabled(false);
  std::this_thread::sleep_for(milliseconds(300));
  loop.PumpOnce();
  EXPECT_EQ(count, 2);
  const auto enabled = Clock::now();
  t.SetEnabled(true);
  ASSERT_TRUE(PumpUntil(loop, [&] { return count == 3; }));
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(fired_at - enabled).count(), 249);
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
        // Long work that keeps the loop turning, well past both intervals,
        // until the other timer has fired twice in it.
        const auto start = Clock::now();
        const auto limit = start + milliseconds(3000);
        while ((inner_fired < 2 || Clock::now() < start + milliseconds(100)) &&
               Clock::now() < limit) {
          PumpOnce();
          std::this_thread::sleep_for(milliseconds(2));
        }
      },
      10, true);

  ASSERT_TRUE(PumpUntil(loop, [&] { return outer_entries == 1; }));
  EXPECT_EQ(outer_entries, 1);  // never re-entered while its handler ran
  EXPECT_GE(inner_fired, 2);
  EXPECT_EQ(posted_ran, 1);
}

double CpuMsSince(std::clock_t start) {
  return 1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

TEST(EventLoopTest, PumpForLastsItsDurationAndServesTimersAndPostsAsTheyCome) {
  EventLoop loop;
  const auto start = Clock::now();
  std::vector<long> ticks_at;
  std::atomic<long> sent_at{-1};
  long ran_at = -1;
  Timer t(
      loop, [&] { ticks_at.push_back(ElapsedMs(start)); }, 40, true);
  std::thread poster([&] {
    std::this_thread::sleep_for(milliseconds(60));
    sent_at = ElapsedMs(start);
    loop.Post([&] { ran_at = ElapsedMs(start); });
  });
  const auto cpu = std::clock();
  loop.PumpFor(milliseconds(250));
  const long returned_at = ElapsedMs(start);
  const double cpu_ms = CpuMsSince(cpu);
  poster.join();
  EXPECT_GE(returned_at, 249);
  // Whatever fell due before the end ran before the wait returned, never early.
  ASSERT_FALSE(ticks_at.empty());
  EXPECT_GE(ticks_at.front(), 39);
  for (size_t i = 1; i < ticks_at.size(); ++i) EXPECT_GE(ticks_at[i] - ticks_at[i - 1], 30);
  if (sent_at < 249) {
    EXPECT_GE(ran_at, sent_at.load());
    EXPECT_LE(ran_at, returned_at);
  }
  // A quarter of a second of waiting is not spent spinning.
  EXPECT_LT(cpu_ms, 50.0);
}

TEST(EventLoopTest, PumpForInsideAHandlerNeverReentersItsTimerAndSleeps) {
  EventLoop loop;
  int depth = 0;
  int deepest = 0;
  int entries = 0;
  int other_fired = 0;
  int other_inside = 0;
  double nested_cpu_ms = -1;
  Timer other(
      loop, [&] { ++other_fired; }, 25, true);
  Timer waiting(
      loop,
      [&] {
        ++entries;
        deepest = std::max(deepest, ++depth);
        if (entries == 1) {
          // Its own interval passes many times over while it waits; the
          // other timer falls due in it, so it fires in it.
          const auto cpu = std::clock();
          const int other_before = other_fired;
          PumpFor(milliseconds(200));
          nested_cpu_ms = CpuMsSince(cpu);
          other_inside = other_fired - other_before;
        }
        --depth;
      },
      5, true);

  ASSERT_TRUE(PumpUntil(loop, [&] { return entries >= 1 && depth == 0; }));
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(entries, 1);
  EXPECT_GE(other_inside, 1);
  // Its own past due time must not wake the wait over and over.
  EXPECT_GE(nested_cpu_ms, 0.0);
  EXPECT_LT(nested_cpu_ms, 40.0);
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
  loop.PumpOnce();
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
  const auto start = Clock::now();  // before the timer counts
  Timer t(
      loop,
      [&] {
        if (++ticks == 3) loop.Quit();
      },
      40, true);
  for (int i = 0; i < 5; ++i) loop.Post([&order, i] { order.push_back(i); });
  const auto start_cpu = std::clock();
  loop.Run();
  EXPECT_GE(ElapsedMs(start), 119);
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
  loop.PumpOnce();
  EXPECT_EQ(runs, 1);
  loop.PumpOnce();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace velm
