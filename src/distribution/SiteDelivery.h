// One site's instructions, from the server's listing to their end, one cycle
// at a time: the sent folder is acknowledged again, the listing is fetched when
// no waiting instruction can move on now, and every instruction that can move
// on is carried out (InstructionLife.h gives the states and their rules).
//
// Every call to the outside may fail; none leaves an instruction without an
// end. Bookkeeping that fails is reported to the operator and the delivery
// goes on; a failure after the output never makes it again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "distribution/DeliverySeams.h"
#include "distribution/InstructionLife.h"
#include "distribution/InterfaceFolder.h"

namespace velm {

struct DeliverySettings {
  std::string root_folder;  // relative interface folders lie below it
  ShareMap shares;
  std::vector<std::string> interface_folders;  // absolute ones outside the root that may be written
  std::vector<std::string> own_folders;        // the service's own: never written
  // A passing failure (or a refused acknowledgement) that lasts longer ends the instruction.
  int64_t give_up_seconds = 24 * 60 * 60;
  // Drops of an instruction whose data did not arrive before it is failed.
  int orphan_drops = 3;
  // A data file that no waiting instruction names goes once it is this old.
  int64_t leftover_seconds = 7 * 24 * 60 * 60;
  // Group commit: the ends of up to `group_size` instructions (their outputs
  // and their moves to the sent folder) are made durable together, one flush
  // of each folder, before any of their acknowledgements leaves; the first of
  // a group waits at most `group_wait_ms` for the others. 1: each on its own.
  int group_size = 16;
  int64_t group_wait_ms = 500;
};

class SiteDelivery {
 public:
  struct Report {
    bool progressed = false;   // an instruction moved towards its end, or new ones arrived
    bool listing_cut = false;  // the server holds more than it listed
    bool stop = false;         // the server said INACTIVE or EXCLUDED
    // For the operator's view of the site (SiteStatus.h).
    struct Ended {
      std::string name;
      std::string outcome;  // empty: carried out
      int64_t at = 0;
    };
    std::vector<Ended> ended;  // instructions that reached their end in this cycle
    std::map<std::string, std::string> dropped;  // for a data file that did not arrive: the file
    enum class Listing { kNone, kAnswered, kFailed } listing = Listing::kNone;
    std::string listing_text;  // why the listing failed
  };

  SiteDelivery(std::string site, DeliveryStore& store, PrintPath& print, Bookkeeping& book,
               CentralLink& central, DeliveryClock& clock, const DeliverySettings& settings);

  // One cycle; `stop_pending` is asked between steps (it may run the main loop).
  Report Cycle(const std::function<bool()>& stop_pending);

  const std::string& site() const { return site_; }
  // What is known of each instruction of the site now, by name.
  const std::map<std::string, InstructionLife>& Lives() const { return lives_; }

 private:
  struct Step {
    enum Kind { kDone, kFailed, kPassing, kStopped } kind = kDone;
    std::string text;
  };

  void CycleSteps();
  void Reacknowledge();
  bool Scan(std::vector<std::string>& waiting);
  InstructionLife Restore(const std::string& name);
  bool Due(const InstructionLife& life, int64_t now) const;
  bool Download(std::set<std::string>& known);
  void Advance(const std::string& name);
  void CarryOut(const std::string& name, InstructionLife& life);
  void CarryOutSteps(const std::string& name, InstructionLife& life);
  bool ResolveData(InstructionLife& life, std::string& missing);
  Step Print(const std::string& name, InstructionLife& life);
  Step Interface(const std::string& name, InstructionLife& life);
  void Postpone(const std::string& name, InstructionLife& life, const std::string& reason);
  void Defer(const std::string& name, InstructionLife& life, const std::string& reason);
  void Orphan(const std::string& name, InstructionLife& life, const std::string& missing);
  void ClearOrphan(const std::string& name);
  void ForgetOrphans(const std::set<std::string>& listed);
  void End(const std::string& name, InstructionLife& life, const std::string& outcome);
  void Finish(const std::string& name, InstructionLife& life);
  void Settle(const std::string& name, InstructionLife& life);
  void Tell(const std::string& name, InstructionLife& life);
  bool GroupDue() const;
  void CommitGroup();
  bool SyncStore();
  void AckTrouble(InstructionLife& life, const std::string& text);
  void GiveUpAcknowledging(const std::set<std::string>& listed);
  bool EraseData(const std::string& name, const InstructionLife& life);
  bool KnowData(const std::string& name, InstructionLife& life);
  void EraseEverywhere(const std::string& name, InstructionLife& life);
  void DropDuplicate(const std::string& name);
  void Sweep(const std::vector<std::string>& waiting);
  bool NamedByOther(const std::string& name, const std::string& file) const;
  void SaveRecordOf(const std::string& name, InstructionLife& life);
  CentralLink::Answer Acknowledge(const std::string& site, const std::string& name,
                                  const std::string& outcome, std::string& text);
  bool Stopping();
  std::map<std::string, int>& Orphans();
  void SaveOrphans();
  // Runs a write of the operator's records; its failure is reported, never raised.
  template <typename Write>
  void Note(Write&& write);

  std::string site_;
  DeliveryStore& store_;
  PrintPath& print_;
  Bookkeeping& book_;
  CentralLink& central_;
  DeliveryClock& clock_;
  const DeliverySettings& settings_;
  std::map<std::string, InstructionLife> lives_;
  bool orphans_loaded_ = false;
  std::map<std::string, int> orphans_;
  int64_t last_sweep_ = 0;
  const std::function<bool()>* stop_pending_ = nullptr;
  Report report_;
  // Ended and settled, waiting for the group's flush before they are told.
  std::vector<std::string> group_;
  int64_t group_since_ms_ = 0;
  // What the sent folder holds may not be on disk yet: left by an earlier
  // process, or a flush failed. Flushed before anything of it is told.
  bool sync_owed_ = true;
  // Where interface files may go, the rules' folders resolved once a cycle.
  std::optional<InterfaceRules> interface_rules_;
};

}  // namespace velm
