// A seeded simulation of instruction lives: SiteDelivery driven cycle after
// cycle over the simulated folders, spooler, records and server, with faults
// at every call, crashes and restarts; then the faults stop and every
// instruction must reach its end within a bounded number of cycles. The
// oracle's findings come back with the run's figures; the seed alone replays it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "distribution/SimWorld.h"

namespace velm::sim {

struct SimReport {
  uint64_t seed = 0;
  int lives = 0;
  int cycles = 0;        // with faults, then quiet
  int quiet_cycles = 0;  // after the faults stopped, until every instruction ended
  int restarts = 0;      // crashes and stops
  FaultCounts faults = {};
  std::map<std::string, int> kinds;  // instructions by how they were made
  std::map<std::string, int64_t> situations;
  int can_complete = 0;  // instructions that can be carried out
  int completed = 0;     // ... that the server last heard of as complete
  int asked = 0;         // outputs they ask for
  int outputs = 0;       // outputs made, repeats included
  std::vector<std::string> violations;
  uint64_t digest = 0;          // every call and result
  uint64_t outside_digest = 0;  // what the server and the outputs saw
  std::deque<std::string> tail;
};

// `keep` says what the report keeps of the calls besides their digest.
SimReport SimulateLives(uint64_t seed, const SimSwitches& switches,
                        SimWorld::Keep keep = SimWorld::Keep::kDigest);

}  // namespace velm::sim
