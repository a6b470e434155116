/*
 * Judges a chaos campaign from its record: the workload, the server journal, printed documents,
 * renames and output files, kills, ends and fault windows. It first indexes instructions by
 * site/ini name, printed bytes and output target, then folds journal entries, documents and
 * renames into one Life per instruction and a per-site timeline of progress instants. Each Life is
 * then checked for complete output, truthful acknowledgements, repeats that kills can explain, and
 * an end within the cycle bound. Last, each fault window asks Blocked whether some instruction at
 * a site could move on, and if one could, whether that site's progress shows anything between
 * check_from and end.
 */
#include "support/CampaignOracle.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace velm::test {
namespace {

// A missing field reads as "", so an acknowledgement with no errstr counts as complete further
// down.
std::string Field(const JournalEntry& e, const char* name) {
  auto it = e.find(name);
  return it == e.end() ? "" : it->second;
}

// What the instruction needs next, judged at one instant.
enum class Stage { kOutput, kAcknowledgement, kOrphan };

// The faults under which an instruction at `stage` cannot move on.
bool Blocked(Stage stage, const ChaosInstruction& c, bool fetched,
             const std::set<FaultKind>& faults) {
  auto any = [&faults](std::initializer_list<FaultKind> kinds) {
    for (FaultKind k : kinds)
      if (faults.count(k)) return true;
    return false;
  };
  // A database restart holds every stage alike.
  if (any({FaultKind::kDatabaseRestart})) return true;
  switch (stage) {
    case Stage::kOutput:
      // An instruction not yet in the site folder must be fetched before any output, and these
      // faults stop that fetch.
      if (!fetched && any({FaultKind::kServerError, FaultKind::kSiteDiskFull})) return true;
      if (c.print) {
        // Copies after the first are noted in the site folder before they go;
        // a stopped queue takes the copies but prints none, so only the
        // acknowledgement would show them.
        return any({FaultKind::kQueueRejecting}) ||
               (c.copies > 1 && any({FaultKind::kSiteDiskFull})) ||
               (any({FaultKind::kQueueStopped}) &&
                any({FaultKind::kAckRefused, FaultKind::kAckFailing, FaultKind::kServerError}));
      }
      // Interface output is held only by a full interface disk; server errors after the fetch do
      // not stop it.
      return any({FaultKind::kInterfaceDiskFull});
    case Stage::kAcknowledgement:
      return any({FaultKind::kAckRefused, FaultKind::kAckFailing, FaultKind::kServerError});
    case Stage::kOrphan:
      // Fetched again (the listing and a download), then acknowledged failed.
      return any({FaultKind::kServerError, FaultKind::kSiteDiskFull, FaultKind::kAckRefused,
                  FaultKind::kAckFailing});
    // Not reached for the three stages; anything else is treated as held.
    default:
      return true;
  }
}

// What one instruction went through. Instant::max() in the time fields means "never seen". `c`
// points into the record's workload, and `acks` into its journal, so a Life must not outlive the
// record.
struct Life {
  const ChaosInstruction* c = nullptr;
  bool orphan = false;
  std::vector<const JournalEntry*> acks;
  Instant first_download = Instant::max();
  Instant first_applied = Instant::max();
  // Printed documents and renames both land here, so its size is compared with what was asked when
  // judging repeats.
  std::vector<Instant> outputs;           // each document, or each rename of any of its files
  Instant output_whole = Instant::max();  // when the last part asked for was first made
  bool output_complete = false;
};

std::string Name(const ChaosInstruction& c) {
  return c.site + "/" + c.ini;
}

}  // namespace

// Reads "YYYY-MM-DDTHH:MM:SS.mmmZ" as UTC. For example, "...T12:00:05.250Z" gives timegm of
// 12:00:05 plus 250 ms. Any stamp missing one of the seven fields throws.
Instant JournalInstant(const JournalEntry& entry) {
  const std::string stamp = Field(entry, "time");
  struct tm t = {};
  int ms = 0;
  if (std::sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7) {
    throw std::runtime_error("not a journal time: " + stamp);
  }
  // struct tm counts years from 1900 and months from 0.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return WallClock::from_time_t(timegm(&t)) + std::chrono::milliseconds(ms);
}

CampaignVerdict JudgeCampaign(const CampaignRecord& record) {
  CampaignVerdict verdict;
  // On a duplicate key the later instruction overwrites the earlier one in each map.
  std::map<std::string, int> by_ini;  // site/ini -> index
  // Printed documents are matched to instructions by their whole content.
  std::map<std::string, int> by_bytes;
  std::map<std::string, int> by_target;
  std::vector<Life> lives(record.workload.size());
  for (const ChaosInstruction& c : record.workload) {
    // Needs every index to be unique and inside [0, workload size). A Life left with a null `c`
    // would be dereferenced when the lives are judged.
    lives[c.index].c = &c;
    lives[c.index].orphan = record.data_never_offered.count(c.index) != 0;
    by_ini[Name(c)] = c.index;
    if (c.print) by_bytes[c.bytes] = c.index;
    if (!c.target.empty()) by_target[c.target] = c.index;
    if (!c.target2.empty()) by_target[c.target2] = c.index;
  }

  // Progress of each site, as instants: downloads, acknowledgements taken,
  // documents printed, files renamed into place.
  std::map<std::string, std::vector<Instant>> progress;
  for (const JournalEntry& e : record.journal) {
    const std::string site = Field(e, "site");
    const Instant at = JournalInstant(e);
    // Downloads count as site progress whatever the file. Only a download named after an
    // instruction's ini sets its first_download.
    if (Field(e, "kind") == "download") {
      progress[site].push_back(at);
      auto it = by_ini.find(site + "/" + Field(e, "filename"));
      if (it != by_ini.end())
        lives[it->second].first_download = std::min(lives[it->second].first_download, at);
    } else if (Field(e, "request") == "RemoteDistributionComplete") {
      // Only an OK answer counts as progress, but every acknowledgement naming a known ini is kept
      // for judging.
      if (Field(e, "answer") == "OK") progress[site].push_back(at);
      auto it = by_ini.find(site + "/" + Field(e, "filename"));
      if (it == by_ini.end()) continue;
      lives[it->second].acks.push_back(&e);
      if (Field(e, "applied") == "true") {
        lives[it->second].first_applied = std::min(lives[it->second].first_applied, at);
      }
    }
  }
  // An end is progress too: the instruction's files left the site folders.
  for (const auto& [index, at] : record.ended) progress[record.workload[index].site].push_back(at);
  // Documents whose bytes match no printing instruction are counted together rather than reported
  // one by one.
  int foreign_documents = 0;
  for (const PrintedDocument& d : record.documents) {
    auto it = by_bytes.find(d.bytes);
    if (it == by_bytes.end()) {
      ++foreign_documents;
      continue;
    }
    Life& life = lives[it->second];
    life.outputs.push_back(d.at);
    progress[life.c->site].push_back(d.at);
    // output_whole is the moment the copy count is reached. With copies 3, that is the third
    // matching document's time.
    if (static_cast<int>(life.outputs.size()) == life.c->copies) life.output_whole = d.at;
  }
  if (foreign_documents > 0) {
    verdict.untruthful.push_back(std::to_string(foreign_documents) +
                                 " printed documents match no instruction (partial or foreign)");
  }
  // Earliest rename per target; used below to date when an interface instruction's output was
  // whole.
  std::map<std::string, Instant> first_rename;
  for (const auto& [target, instants] : record.renames) {
    auto it = by_target.find(target);
    if (it == by_target.end() || instants.empty()) continue;
    Life& life = lives[it->second];
    life.outputs.insert(life.outputs.end(), instants.begin(), instants.end());
    progress[life.c->site].insert(progress[life.c->site].end(), instants.begin(), instants.end());
    first_rename[target] = *std::min_element(instants.begin(), instants.end());
  }
  for (Life& life : lives) {
    const ChaosInstruction& c = *life.c;
    if (c.print) {
      // A print is complete once at least `copies` documents matched; extras are judged as repeats
      // later.
      life.output_complete = static_cast<int>(life.outputs.size()) >= c.copies;
      continue;
    }
    life.output_complete = true;
    Instant whole = Instant::min();
    // Each non-empty target must end with exactly its expected bytes. whole is the latest first
    // rename, or max if any target was never renamed. Renames at 10 s and 12 s give 12 s.
    for (const std::string& target : {c.target, c.target2}) {
      if (target.empty()) continue;
      auto out = record.outputs.find(target);
      const std::string& bytes = target == c.target ? c.bytes : c.bytes2;
      if (out == record.outputs.end() || out->second != bytes) life.output_complete = false;
      auto first = first_rename.find(target);
      whole = first == first_rename.end() ? Instant::max() : std::max(whole, first->second);
    }
    life.output_whole = whole;
  }

  for (Life& life : lives) {
    const ChaosInstruction& c = *life.c;
    const std::string what = Name(c);
    // For interface instructions, a target file that exists also counts as output, even if no
    // rename was recorded.
    const bool any_output = !life.outputs.empty() ||
                            (!c.print && (record.outputs.count(c.target) ||
                                          (!c.target2.empty() && record.outputs.count(c.target2))));
    bool complete_acked = false, failed_acked = false;
    std::string failure;
    // Any acknowledgement with an empty errstr counts as complete, any other as failed. The last
    // failure text is kept for messages.
    for (const JournalEntry* ack : life.acks) {
      const std::string errstr = Field(*ack, "errstr");
      (errstr.empty() ? complete_acked : failed_acked) = true;
      if (!errstr.empty()) failure = errstr;
    }
    const bool applied = life.first_applied != Instant::max();

    // Data was never offered, so every acknowledgement must name the missing data file exactly.
    // Only the first mismatch is reported.
    if (life.orphan) {
      const std::string expected = "Data file " + c.data + " did not arrive";
      if (any_output) verdict.untruthful.push_back(what + ": output made without its data");
      if (complete_acked)
        verdict.untruthful.push_back(what + ": acknowledged complete without data");
      for (const JournalEntry* ack : life.acks) {
        if (Field(*ack, "errstr") != expected) {
          verdict.untruthful.push_back(what + ": acknowledged [" + Field(*ack, "errstr") +
                                       "], expected [" + expected + "]");
          break;
        }
      }
      if (!applied) verdict.lost.push_back(what + ": its failure never reached the server");
    } else {
      if (!life.output_complete) {
        verdict.lost.push_back(what + (c.print
                                           ? ": printed " + std::to_string(life.outputs.size()) +
                                                 " of " + std::to_string(c.copies)
                                           : ": interface files missing or different"));
      }
      // Being applied on the server is required as well as a complete answer.
      if (!complete_acked || !applied)
        verdict.lost.push_back(what + ": never acknowledged complete");
      if (complete_acked && !life.output_complete) {
        verdict.untruthful.push_back(what + ": acknowledged complete, output not there in full");
      }
      if (failed_acked && any_output) {
        verdict.untruthful.push_back(what + ": output made, acknowledged failed [" + failure + "]");
      }
      if (failed_acked && !any_output) {
        verdict.lost.push_back(what + ": failed [" + failure + "]");
      }
    }

    // Repeats: beyond what was asked, at most one per kill during its life.
    int asked = c.print ? c.copies : (c.target2.empty() ? 1 : 2);
    const int extra = static_cast<int>(life.outputs.size()) - asked;
    if (extra > 0) {
      const Instant from =
          life.first_download == Instant::max() ? Instant::min() : life.first_download;
      const Instant to = record.ended.count(c.index) ? record.ended.at(c.index) : Instant::max();
      const int kills =
          static_cast<int>(std::count_if(record.kills.begin(), record.kills.end(),
                                         [&](const Instant& k) { return k >= from && k <= to; }));
      if (extra > kills) {
        verdict.repeated.push_back(what + ": output " + std::to_string(life.outputs.size()) +
                                   " times for " + std::to_string(asked) + ", " +
                                   std::to_string(kills) + " kills during its life");
      } else {
        ++verdict.carried_out_twice;
      }
    }

    // An instruction that ended but has no runs_to_end entry is not checked against the bound.
    auto runs = record.runs_to_end.find(c.index);
    if (!record.ended.count(c.index)) {
      verdict.unended.push_back(what + ": never reached its end");
    } else if (runs != record.runs_to_end.end()) {
      verdict.max_runs_to_end = std::max(verdict.max_runs_to_end, runs->second);
      if (runs->second > record.cycle_bound) {
        verdict.unended.push_back(what + ": ended " + std::to_string(runs->second) +
                                  " runs after the faults stopped (bound " +
                                  std::to_string(record.cycle_bound) + ")");
      }
    }
  }

  // Pacing: judged only where every site had full cycles inside the window.
  for (const WindowRecord& w : record.windows) {
    // A window with too few runs cannot show a stall.
    if (w.runs_checked < record.runs_needed_for_check) continue;
    const Instant at = w.check_from;
    std::map<std::string, std::string> could;  // site -> an instruction that could move on, and how
    std::set<std::string> download_only;       // sites where that needs a listing
    std::set<std::string> retrying;            // sites with a fetched instruction the faults hold
    for (const Life& life : lives) {
      const ChaosInstruction& c = *life.c;
      auto arrived = record.arrival_window.find(c.index);
      // Instructions that arrive after this window, or that ended by check_from, put no demand on
      // their site.
      if (arrived == record.arrival_window.end() || arrived->second > w.index) continue;
      if (record.ended.count(c.index) && record.ended.at(c.index) <= at) continue;
      const bool fetched = w.in_site_folder.count(c.index) != 0;
      Stage stage;
      if (life.orphan) {
        stage = Stage::kOrphan;
      } else if (life.first_applied <= at) {
        stage = Stage::kAcknowledgement;  // acknowledged again from the sent folder
      } else if (life.output_whole == Instant::max() || life.output_whole > at) {
        stage = Stage::kOutput;
      } else {
        stage = Stage::kAcknowledgement;
      }
      if (Blocked(stage, c, fetched, w.faults)) {
        // A fetched instruction whose output is held is retried each cycle; this is remembered for
        // the listing rule below.
        if (fetched && stage == Stage::kOutput) retrying.insert(c.site);
        continue;
      }
      // For each site, one candidate that moves on without a listing is preferred. download_only
      // marks sites whose kept candidate still needs one.
      const bool needs_listing = stage == Stage::kOrphan || (stage == Stage::kOutput && !fetched);
      if (!could.count(c.site) || (download_only.count(c.site) && !needs_listing)) {
        could[c.site] = c.ini + (stage == Stage::kOrphan   ? " (data never offered)"
                                 : stage == Stage::kOutput ? " (to be carried out)"
                                                           : " (to be acknowledged)");
        if (needs_listing) {
          download_only.insert(c.site);
        } else {
          download_only.erase(c.site);
        }
      }
    }
    for (const auto& [site, ini] : could) {
      // A postponed instruction that is due again holds back its site's
      // listing for that cycle: where only a listing can move the site on,
      // one cycle more is needed to judge it.
      const bool held = download_only.count(site) && retrying.count(site);
      // Such a site is judged only with one run beyond the usual minimum.
      if (held && w.runs_checked < record.runs_needed_for_check + 1) continue;
      ++verdict.pacing_checks;
      // operator[] gives an empty timeline for a site that never made progress, so the window
      // counts as stalled.
      const std::vector<Instant>& seen = progress[site];
      // Progress counts when it falls anywhere in [check_from, end], ends included.
      const bool moved = std::any_of(seen.begin(), seen.end(), [&](const Instant& t) {
        return t >= w.check_from && t <= w.end;
      });
      if (!moved) {
        std::string faults;
        for (FaultKind k : w.faults)
          faults += std::string(faults.empty() ? "" : ", ") + FaultKindName(k);
        verdict.stalled.push_back("window " + std::to_string(w.index) + " [" + faults + "]: site " +
                                  site + " had " + ini + " able to move on, and nothing moved in " +
                                  std::to_string(w.runs_checked) + " runs");
      }
    }
  }
  // Carried over from the record unjudged.
  verdict.left_behind = record.left_behind;
  return verdict;
}

}  // namespace velm::test
