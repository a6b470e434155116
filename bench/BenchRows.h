// The rows the table benchmarks write, the same for every engine, so that
// their figures compare.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "db/CommLog0.h"

namespace velm::bench {

inline const char* const kMessage = "PROCESSING FILE: 0001.INI DEVCODE: P1";

// One log row, appended and posted as the service writes one.
inline void AppendLogRow(CommLog_Table& log) {
  log.Append();
  log.sStr("SERVERNAME", "BENCHHOST");
  log.sStr("DATE", "12/14/2026");
  log.sStr("TIME", "10:00:00");
  log.sStr("ROUTINE", "4242");
  log.sStr("LEVEL", "0");
  log.sStr("MSG", kMessage);
  log.sBool("BAD", false);
  log.PostRec();
}

// A heartbeat time that changes every write: an engine may skip rewriting a
// row whose content is unchanged, which would measure nothing.
inline std::string Beat(int64_t n) {
  char text[16];
  snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(n / 3600 % 24),
           static_cast<int>(n / 60 % 60), static_cast<int>(n % 60));
  return text;
}

}  // namespace velm::bench
