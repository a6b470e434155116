#include "util/Waits.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/EventLoop.h"

namespace velm {

void WaitTicks(int ticks) {
  if (ticks <= 0) return;
  // nearbyint rounds halves to even under the default rounding mode.
  const long pause = std::lrint(std::nearbyint(ticks * 1000.0 / 18.0));
  // Served in whole slices of at most 250 ms: 278 ms lasts two slices.
  const long slice = std::min<long>(pause, 250);
  const long slices = (pause + slice - 1) / slice;
  // Re-entrant: timers and posted calls run as they fall due during the wait;
  // the caller re-checks whatever it waited for (WaitWhileInUse tests the
  // file again).
  PumpFor(std::chrono::milliseconds(slices * slice));
}

}  // namespace velm
