// The counters a status server exports never go back while it runs, whatever
// the values they are made of do.
#include "StatusMetrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm::jobctl {
namespace {

TEST(CounterTotals, NeverGoBackAcrossNewDaysAndRestarts) {
  struct Step {
    const char* what;
    std::string epoch;
    int64_t value;
    int64_t total;
  };
  const std::vector<Step> steps = {
      {"first look: the day so far", "2026-12-14", 5, 5},
      {"two more", "2026-12-14", 7, 7},
      {"unchanged", "2026-12-14", 7, 7},
      {"smaller on the same day (a job begun again)", "2026-12-14", 1, 8},
      {"midnight: the day starts at 0", "2026-12-15", 0, 8},
      {"a new day counting more than the old one did", "2026-12-15", 9, 17},
      {"a new day seen only once it has counted", "2026-12-16", 12, 29},
  };
  CounterTotals totals;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(totals.Total("delivered S1", step.epoch, step.value), step.total);
  }
  EXPECT_EQ(totals.Total("delivered S2", "2026-12-16", 3), 3);  // each series apart
}

}  // namespace
}  // namespace velm::jobctl
