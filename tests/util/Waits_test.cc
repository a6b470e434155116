/*
 * Checks that WaitTicks blocks for the requested time while still firing EventLoop timers, and
 * that a count of zero or less returns at once.
 */
#include "util/Waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/EventLoop.h"
#include "support/TestSupport.h"
#include "util/FileTestSupport.h"

namespace velm {
namespace {

using test::ElapsedMs;
using Clock = std::chrono::steady_clock;

TEST(WaitTest, WaitTicksPausesInSlicesAndPumpsTheLoop) {
  EventLoop loop;
  int fired = 0;
  Timer timer(
      loop, [&] { ++fired; }, 100, true);
  const auto start = Clock::now();
  WaitTicks(5);  // 278 ms, served as two slices of 250 ms
  const long ms = ElapsedMs(start);
  // Two slices of 250 ms make 500 ms, and the bound of 495 allows for clock rounding.
  EXPECT_GE(ms, 495);
  EXPECT_LT(ms, 1500);
  EXPECT_GE(fired, 1);

  const auto quick = Clock::now();
  WaitTicks(0);
  WaitTicks(-3);
  EXPECT_LT(ElapsedMs(quick), 50);
}

}  // namespace
}  // namespace velm
