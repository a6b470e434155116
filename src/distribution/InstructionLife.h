// The life of one distribution instruction, as the job keeps it between runs.
//
//   waiting ──► printing ──► made ──────┐
//      │  ╲         │                   ├─► in sent ──► acknowledged (erased)
//      │   ╲        ▼                   │
//      │    └──► postponed ──► failed ──┘
//      ▼
//   dropped (data missing: fetched again; failed after a bound)
//
// Output is made at most once: once made (or failed), an instruction only
// moves on towards its acknowledgement, whatever later steps fail. A passing
// failure (spooler, full disk) postpones it with back-off, and fails it once
// it has lasted longer than the give-up time.
#pragma once

#include <cstdint>
#include <string>

#include "distribution/uRemDist.h"

namespace velm {

enum class LifeState {
  kWaiting,       // in the site folder, nothing done yet
  kPrinting,      // some of its copies accepted by the spooler
  kPostponed,     // a passing failure; tried again at `next_attempt`
  kMade,          // output made; not yet in the sent folder
  kFailed,        // ends failed with `outcome`; not yet in the sent folder
  kInSent,        // in the sent folder, to be acknowledged (again)
  kDropped,       // erased unacknowledged (data missing, delivered by the web side)
  kAcknowledged,  // the server has its end; its files go
};

const char* LifeStateName(LifeState state);

struct InstructionLife {
  LifeState state = LifeState::kWaiting;
  TRemDist instruction;  // as loaded from its file
  bool loaded = false;
  std::string data, data2;  // its data files as named on disk
  int copies_printed = 0;
  int files_written = 0;
  int parts_recorded = 0;     // copies or files durably noted
  std::string folder;         // the interface folder of the files written so far
  std::string outcome;        // made: empty; failed: why
  bool moved = false;         // in the sent folder
  bool acknowledged = false;  // the server accepted an acknowledgement at least once
  // Passing failures (before the output) or refused acknowledgements (after
  // it): since when, how often, the last reason, when to try again.
  int64_t failing_since = 0;
  int attempts = 0;
  std::string reason;
  int64_t next_attempt = 0;
};

// Wait after the n-th failure in a row before the next try: none after the
// first (the next cycle tries again), then one minute, doubling, at most half
// an hour.
int64_t BackoffSeconds(int attempts);

// Whether a try set for `next_attempt` is due at `now`: once that time has
// come, or when it lies further ahead than any back-off (it was set before
// the clock was put back).
bool AttemptDue(int64_t next_attempt, int64_t now);

// Whether a failure with this system error code (errno) may pass: all but
// those that name a fault of the instruction itself (a target that is a
// folder, a name too long or invalid).
bool IsPassingErrno(int code);

}  // namespace velm
