// What a fault campaign saw, and the verdict on each instruction against it:
// the simulator's journal (every download and acknowledgement with its error
// text), the documents the printer received, every interface file renamed
// into place, the kills, the windows of faults, and when each instruction was
// seen at its end. The verdict holds the service to four rules:
//   - every instruction ends (acknowledged and gone from the site folders)
//     within a bounded number of runs once the faults stop;
//   - its output is made once, plus at most once more per kill during its life
//     (and, for a print, per stop of the queue: the spooler prints a copy it
//     was sending again once the queue is started);
//   - "complete" is acknowledged exactly when its output exists in full; an
//     instruction whose data never came is acknowledged failed with that reason;
//   - no site goes a whole window without progress while one of its
//     instructions could move on despite the window's faults.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chaos/FaultPlan.h"
#include "e2esupport/ChaosSupport.h"
#include "support/CentralSim.h"

namespace velm::test {

using WallClock = std::chrono::system_clock;
using Instant = WallClock::time_point;

// The journal's "time" ("2026-12-14T09:05:30.123Z", UTC) as an instant.
Instant JournalInstant(const JournalEntry& entry);

struct PrintedDocument {
  std::string bytes;
  Instant at;
};

struct WindowRecord {
  int index = 0;
  Instant start, end;
  std::set<FaultKind> faults;
  // From `check_from` (past any back-off begun before the window) to `end`:
  // whether the service completed runs enough that every site had full
  // cycles inside, so that a site without progress there really had none.
  Instant check_from;
  int runs_checked = 0;  // runs that ended between check_from and end
  std::set<int> in_site_folder =
      {};  // instructions whose file was in their site folder at check_from
};

struct CampaignRecord {
  std::vector<ChaosInstruction> workload;
  std::set<int> data_never_offered;
  std::map<int, int> arrival_window;  // instruction -> the window it arrived in
  std::vector<JournalEntry> journal;
  std::vector<PrintedDocument> documents;
  std::map<std::string, std::vector<Instant>> renames;  // below the root -> renames into place
  std::map<std::string, std::string> outputs;           // below the root -> bytes at the end
  std::vector<Instant> kills;
  std::vector<WindowRecord> windows;
  std::map<int, Instant> ended;    // instruction -> first seen at its end
  std::map<int, int> runs_to_end;  // instruction -> runs after the faults stopped, till its end
  std::vector<std::string> left_behind;  // files the site and interface folders still hold
  int cycle_bound = 0;
  int runs_needed_for_check = 3;
};

struct CampaignVerdict {
  std::vector<std::string> lost;      // a carried-out instruction without its output or "complete"
  std::vector<std::string> repeated;  // output more often than the kills during its life allow
  std::vector<std::string> untruthful;  // acknowledged other than what happened
  std::vector<std::string> unended;     // not at its end, or later than the bound
  std::vector<std::string> stalled;     // a site without progress while it could progress
  std::vector<std::string> left_behind;
  // Instructions with output beyond what was asked, within the kills' allowance.
  int carried_out_twice = 0;
  // The spooler's doing: copies cut by a stop of the queue, and copies it
  // printed again once the queue was started.
  int cut_by_queue_stop = 0;
  int reprinted_by_queue_stop = 0;
  int max_runs_to_end = 0;
  int pacing_checks = 0;  // (window, site) pairs where some instruction could progress
  bool Clean() const {
    return lost.empty() && repeated.empty() && untruthful.empty() && unended.empty() &&
           stalled.empty() && left_behind.empty();
  }
};

CampaignVerdict JudgeCampaign(const CampaignRecord& record);

}  // namespace velm::test
