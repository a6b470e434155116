// Runs a fault plan against the real service: a temporary installation whose
// interface folder and site folders are small file systems of their own,
// central-sim, a real print queue on a loopback socket printer, and (on the
// remote type) a PostgreSQL cluster of its own. Window after window the plan's
// instructions arrive at the server and its faults are switched on and off;
// then the faults stop and the service is left to finish. What happened is
// gathered into a CampaignRecord for JudgeCampaign.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/CampaignOracle.h"
#include "support/CupsQueue.h"
#include "support/FaultPlan.h"
#include "support/SocketPrinter.h"

namespace velm::test {

struct CampaignOptions {
  bool remote = false;
  // Runs the service may take, after the faults stop, to bring every
  // instruction to its end.
  int cycle_bound = 16;
  std::chrono::milliseconds finish_limit{std::chrono::minutes(3)};
};

struct CampaignOutcome {
  CampaignRecord record;
  int kills = 0;
  int kills_after_event = 0;
  // The service ended when nobody stopped it: with a status after which its
  // unit leaves it down, or one after which the unit starts it again.
  std::vector<std::string> self_ended;
  std::vector<std::string> unit_restarts;
  std::string stop;  // how the last stop went: "exit 0"
  std::vector<std::string> unsound_tables;
  std::chrono::seconds elapsed{0};
  std::string diagnostics;  // the installation's, when something went wrong
};

// Throws std::runtime_error when the machine cannot host the campaign (no
// root for the mounts, no cupsd).
CampaignOutcome RunFaultCampaign(const FaultPlan& plan, SocketPrinter& printer,
                                 const CupsQueue& queue, const CampaignOptions& options);

}  // namespace velm::test
