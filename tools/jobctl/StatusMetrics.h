// The status snapshot in the Prometheus text exposition format (0.0.4).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "StatusReport.h"

namespace velm::jobctl {

// The totals a serving process exports for its counters: they never go
// back for the life of the process. A value that starts again (the day's
// counts at midnight, a job's own counters when it is restarted) adds what it
// counts from then on.
class CounterTotals {
 public:
  // The total of series `key`, whose value now is `value`, counted since
  // `epoch` (a day, a start): the same epoch and a value not smaller adds the
  // difference; anything else adds the value whole.
  int64_t Total(const std::string& key, const std::string& epoch, int64_t value);

 private:
  struct Seen {
    std::string epoch;
    int64_t value = 0;
    int64_t total = 0;
  };
  std::map<std::string, Seen> seen_;
};

// `totals` carries the counters from one exposition to the next.
std::string StatusMetrics(const StatusSnapshot& snapshot, CounterTotals& totals);

}  // namespace velm::jobctl
