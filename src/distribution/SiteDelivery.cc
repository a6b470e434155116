#include "distribution/SiteDelivery.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "config/SiteFolders.h"
#include "distribution/uTokens.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/VelmError.h"
#include "util/zDate.h"

namespace velm {
namespace {

// The spooler's own ceiling for one job's copies (CUPS MaxCopies default).
constexpr int kMaxCopies = 9999;
constexpr const char* kMoveFailure = "Could not move the instruction to the sent folder: ";
constexpr const char* kSyncFailure =
    "Could not flush the interface and sent folders; the acknowledgements wait: ";

std::string ClockText(int64_t seconds) {
  return LocalTimeText(seconds, "%m/%d/%Y %H:%M:%S");
}

std::string HoursText(int64_t seconds) {
  return IntToStr(static_cast<int>(seconds / 3600)) + " h";
}

// Names that come from the server and are joined to a folder must be plain
// file names; anything else could read or write outside the intended folder.
std::string CheckNames(const TRemDist& ins) {
  auto unsafe = [](const std::string& what, const std::string& name) {
    return "Unsafe " + what + " in instruction: \"" + name + "\" is not a plain file name";
  };
  // Data files sit in the site folder beside the service's own files.
  auto own = [](const std::string& what, const std::string& name) {
    return "Refused " + what + " in instruction: \"" + name +
           "\" is hidden or the name of the sent folder";
  };
  if (!IsPlainFileName(ins.DataFileName)) return unsafe("datafilename", ins.DataFileName);
  if (!ins.DataFileName2.empty() && !IsPlainFileName(ins.DataFileName2)) {
    return unsafe("datafilename2", ins.DataFileName2);
  }
  if (!IsSiteFileName(ins.DataFileName)) return own("datafilename", ins.DataFileName);
  if (!ins.DataFileName2.empty() && !IsSiteFileName(ins.DataFileName2)) {
    return own("datafilename2", ins.DataFileName2);
  }
  if (ins.IsInterface()) {
    if (!IsPlainFileName(ins.RemoteFileName)) return unsafe("remotefilename", ins.RemoteFileName);
    if (!ins.DataFileName2.empty() && !IsPlainFileName(ins.RemoteFileName2)) {
      return unsafe("remotefilename2", ins.RemoteFileName2);
    }
  }
  return "";
}

// Sets the instruction the operator's entries are about, for a scope.
class AtInstruction {
 public:
  AtInstruction(Bookkeeping& book, const std::string& name) : book_(book) { Set(name); }
  ~AtInstruction() { Set(""); }
  AtInstruction(const AtInstruction&) = delete;
  AtInstruction& operator=(const AtInstruction&) = delete;

 private:
  void Set(const std::string& name) {
    try {
      book_.At(name);
    } catch (...) {
      // Only the journal's fields; the entries themselves still go.
    }
  }
  Bookkeeping& book_;
};

}  // namespace

SiteDelivery::SiteDelivery(std::string site, DeliveryStore& store, PrintPath& print,
                           Bookkeeping& book, CentralLink& central, DeliveryClock& clock,
                           const DeliverySettings& settings)
    : site_(std::move(site)),
      store_(store),
      print_(print),
      book_(book),
      central_(central),
      clock_(clock),
      settings_(settings) {}

template <typename Write>
void SiteDelivery::Note(Write&& write) {
  try {
    write();
  } catch (const std::exception& e) {
    book_.Unrecorded(e.what());
  } catch (...) {
    book_.Unrecorded("Unknown failure while writing the operator's records");
  }
}

bool SiteDelivery::Stopping() {
  return stop_pending_ != nullptr && (*stop_pending_)();
}

SiteDelivery::Report SiteDelivery::Cycle(const std::function<bool()>& stop_pending) {
  report_ = {};
  stop_pending_ = &stop_pending;
  interface_rules_.reset();
  if (!group_.empty()) {
    // A cycle ended half-way: those of its group in the sent folder are told
    // from there, the others are carried on from their records.
    group_.clear();
    sync_owed_ = true;
  }
  CycleSteps();
  CommitGroup();
  Note([&] { book_.Flush(); });
  stop_pending_ = nullptr;
  return report_;
}

void SiteDelivery::CycleSteps() {
  Reacknowledge();
  std::vector<std::string> waiting;
  // Folders that cannot be listed fetch nothing: a fetch replaces a file of
  // the same name, and what waits here is not known.
  if (!Scan(waiting)) return;
  Sweep(waiting);
  const int64_t now = clock_.Now();
  bool any_due = false;
  for (const std::string& name : waiting) any_due = any_due || Due(lives_.at(name), now);
  // Instructions that cannot move on now (postponed, failing) hold back no download.
  if (!any_due && !Stopping()) {
    std::set<std::string> known;
    for (const auto& [name, life] : lives_) known.insert(name);
    if (!Download(known)) return;
    Scan(waiting);
    int arrived = 0;
    for (const std::string& name : waiting) arrived += known.count(name) == 0 ? 1 : 0;
    // Arrivals alone are no progress: one dropped again (its data missing)
    // would bring the next run forward every time.
    Note([&] { book_.PollEnded(arrived); });
  }
  for (const std::string& name : waiting) {
    if (GroupDue()) CommitGroup();
    if (Stopping()) break;
    Advance(name);
  }
}

// What the sent folder holds is acknowledged again and erased once the server
// takes it. One refusal holds back no other; a server that does not answer
// at all is not asked again in this cycle.
void SiteDelivery::Reacknowledge() {
  std::vector<std::string> sent;
  try {
    sent = store_.Sent();
  } catch (const std::exception& e) {
    Note([&] { book_.Failed(e.what()); });
    return;
  }
  // The operator's records of a group of acknowledgements are written together.
  struct Flushed {
    SiteDelivery& delivery;
    ~Flushed() {
      delivery.Note([this] { delivery.book_.Flush(); });
    }
  } flushed{*this};
  int told = 0;
  for (const std::string& name : sent) {
    if (Stopping()) return;
    if (told > 0 && told % std::max(1, settings_.group_size) == 0) Note([&] { book_.Flush(); });
    InstructionLife& life = lives_[name];
    if (!life.moved) {
      life = InstructionLife();
      life.moved = true;
      life.state = LifeState::kInSent;
    }
    if (life.state == LifeState::kAcknowledged) {
      EraseEverywhere(name, life);
      continue;
    }
    if (!AttemptDue(life.next_attempt, clock_.Now())) continue;
    AtInstruction at(book_, name);
    std::string outcome;
    try {
      outcome = store_.Outcome(name);
    } catch (const std::exception& e) {
      AckTrouble(life, e.what());
      continue;
    }
    // Nothing of the sent folder is told before it is on disk.
    if (sync_owed_ && !SyncStore()) return;
    ++told;
    std::string text;
    const CentralLink::Answer answer = Acknowledge(site_, name, outcome, text);
    if (answer == CentralLink::Answer::kAccepted || answer == CentralLink::Answer::kErase) {
      if (answer == CentralLink::Answer::kAccepted) {
        Note([&] { book_.Delivered(); });
      } else {
        Note([&] { book_.Failed(text); });
      }
      EraseEverywhere(name, life);
      report_.progressed = true;
      continue;
    }
    Note([&] { book_.Failed(text); });
    AckTrouble(life, text);
    if (answer == CentralLink::Answer::kUnreachable) return;
  }
}

// The instruction files now in the folders, each with its life: known ones
// keep theirs, new ones are read back from their records. A waiting file whose
// instruction is already in the sent folder is a second copy of it. False
// (none waiting) when the folders cannot be listed now.
bool SiteDelivery::Scan(std::vector<std::string>& waiting) {
  waiting.clear();
  std::vector<std::string> sent, listed;
  try {
    sent = store_.Sent();
    listed = store_.Waiting();
  } catch (const std::exception& e) {
    Note([&] { book_.Failed(e.what()); });
    return false;
  }
  std::set<std::string> present(sent.begin(), sent.end());
  for (const std::string& name : sent) {
    InstructionLife& life = lives_[name];
    if (!life.moved) {
      life = InstructionLife();
      life.moved = true;
      life.state = LifeState::kInSent;
    }
  }
  for (const std::string& name : listed) {
    present.insert(name);
    auto it = lives_.find(name);
    if (it != lives_.end() && it->second.moved) {
      DropDuplicate(name);
      continue;
    }
    if (it == lives_.end() || it->second.state == LifeState::kDropped) {
      lives_[name] = Restore(name);
    }
    waiting.push_back(name);
  }
  for (auto it = lives_.begin(); it != lives_.end();) {
    it = present.count(it->first) ? std::next(it) : lives_.erase(it);
  }
  return true;
}

InstructionLife SiteDelivery::Restore(const std::string& name) {
  InstructionLife life;
  const InstructionRecord record = store_.LoadRecord(name);
  try {
    life.instruction = store_.Load(name);
    life.loaded = true;
  } catch (const std::exception&) {
    // Loaded again when it is carried out; a failure then postpones it.
  }
  life.copies_printed = record.copies_printed;
  life.files_written = record.files_written;
  life.folder = record.folder;
  life.parts_recorded = record.copies_printed + record.files_written;
  if (record.output_made) {
    life.state = record.outcome.empty() ? LifeState::kMade : LifeState::kFailed;
    life.outcome = record.outcome;
  } else if (record.attempts > 0) {
    life.state = LifeState::kPostponed;
    life.failing_since = record.failing_since;
    life.attempts = record.attempts;
    life.reason = record.reason;
    life.next_attempt = record.next_attempt;
  } else if (record.copies_printed > 0 || record.files_written > 0) {
    life.state = LifeState::kPrinting;
  }
  return life;
}

bool SiteDelivery::Due(const InstructionLife& life, int64_t now) const {
  if (life.moved) return false;
  switch (life.state) {
    case LifeState::kWaiting:
    case LifeState::kPrinting:
      return true;
    case LifeState::kPostponed:
    case LifeState::kMade:
    case LifeState::kFailed:
      return AttemptDue(life.next_attempt, now);
    default:
      return false;
  }
}

// False when the cycle ends here: a failed listing (files fetched before the
// failure wait for the next cycle) or the server's stop.
bool SiteDelivery::Download(std::set<std::string>& known) {
  Note([&] { book_.PollStarted(); });
  // The data files of waiting instructions are not fetched again either: a
  // fetch erases the old file first, and one that then fails (a full disk)
  // would leave the instruction without its data, to be dropped and carried
  // out again from the start.
  std::set<std::string> data;
  for (const auto& [name, life] : lives_) {
    if (life.moved || life.state == LifeState::kDropped || life.state == LifeState::kAcknowledged) {
      continue;
    }
    for (const std::string& file :
         {life.instruction.DataFileName, life.instruction.DataFileName2, life.data, life.data2}) {
      if (!file.empty()) data.insert(UpperCase(file));
    }
  }
  std::set<std::string> listed;
  const auto skip = [&known, &data, &listed](const std::string& name) {
    listed.insert(name);
    return known.count(name) != 0 || data.count(UpperCase(name)) != 0;
  };
  bool cut = false;
  std::string text;
  CentralLink::Answer answer;
  try {
    answer = central_.Download(site_, skip, cut, text);
  } catch (const std::exception& e) {
    answer = CentralLink::Answer::kUnreachable;
    text = e.what();
  }
  report_.listing_cut = cut;
  report_.listing = answer == CentralLink::Answer::kAccepted ? Report::Listing::kAnswered
                                                             : Report::Listing::kFailed;
  if (answer == CentralLink::Answer::kAccepted) {
    if (!cut) {
      ForgetOrphans(listed);
      GiveUpAcknowledging(listed);
    }
    return true;
  }
  report_.listing_text = text;
  Note([&] { book_.Failed(text); });
  if (answer == CentralLink::Answer::kStop) report_.stop = true;
  return false;
}

void SiteDelivery::Advance(const std::string& name) {
  auto it = lives_.find(name);
  if (it == lives_.end()) return;
  InstructionLife& life = it->second;
  if (life.state == LifeState::kAcknowledged && !life.moved) {
    EraseEverywhere(name, life);  // its files would not go before
    return;
  }
  if (!Due(life, clock_.Now())) return;
  AtInstruction at(book_, name);
  if (life.state == LifeState::kMade || life.state == LifeState::kFailed) {
    Finish(name, life);
    return;
  }
  CarryOut(name, life);
}

// Every failure of a step before the output is a passing one unless the step
// says otherwise: postponed, and failed once it has lasted too long.
void SiteDelivery::CarryOut(const std::string& name, InstructionLife& life) {
  try {
    CarryOutSteps(name, life);
  } catch (const std::exception& e) {
    if (life.state == LifeState::kMade || life.state == LifeState::kFailed) {
      Finish(name, life);
    } else {
      Postpone(name, life, e.what());
    }
  }
}

void SiteDelivery::CarryOutSteps(const std::string& name, InstructionLife& life) {
  if (store_.WebSent(name)) {
    // Delivered by the web side already: erased without a word to the server.
    store_.EraseWaiting(name);
    life.state = LifeState::kDropped;
    report_.progressed = true;
    return;
  }
  if (!life.loaded) {
    life.instruction = store_.Load(name);
    life.loaded = true;
  }
  const TRemDist& ins = life.instruction;
  std::string missing;
  if (!ResolveData(life, missing)) {
    Orphan(name, life, missing);
    return;
  }
  const std::string refusal = CheckNames(ins);
  if (!refusal.empty()) {
    End(name, life, refusal);
    return;
  }
  ClearOrphan(name);
  Note([&] { book_.Info("Processing file: " + name + " DevCode: " + ins.DevCode); });
  Step step;
  if (ins.IsPrint()) {
    step = Print(name, life);
  } else if (ins.IsInterface()) {
    step = Interface(name, life);
  }
  switch (step.kind) {
    case Step::kStopped:
      return;  // what is still owed is carried out after the restart
    case Step::kPassing:
      Postpone(name, life, step.text);
      return;
    case Step::kFailed:
      End(name, life, step.text);
      return;
    case Step::kDone:
      life.state = LifeState::kMade;
      life.outcome.clear();
      report_.progressed = true;
      report_.ended.push_back({name, "", clock_.Now()});
      Finish(name, life);
      return;
  }
}

// False with `missing` set when a data file the instruction names is not
// there. Names that may not stand in the site folder are not looked for: the
// name check refuses them.
bool SiteDelivery::ResolveData(InstructionLife& life, std::string& missing) {
  const TRemDist& ins = life.instruction;
  auto find = [this](const std::string& file, std::string& found) {
    found = IsSiteFileName(file) ? store_.FindData(file) : file;
    return !found.empty();
  };
  if (ins.DataFileName.empty()) {
    missing = "(none named)";
    return false;
  }
  if (!find(ins.DataFileName, life.data)) {
    missing = ins.DataFileName;
    return false;
  }
  life.data2.clear();
  if (!ins.DataFileName2.empty() && !find(ins.DataFileName2, life.data2)) {
    missing = ins.DataFileName2;
    return false;
  }
  return true;
}

// The count of copies accepted is noted before each further copy: a copy whose
// predecessors cannot be noted is not printed now, so a crash afterwards
// prints at most the one copy in flight again.
SiteDelivery::Step SiteDelivery::Print(const std::string& name, InstructionLife& life) {
  const TRemDist& ins = life.instruction;
  if (!ins.CopiesValid() || ins.Copies < 0 || ins.Copies > kMaxCopies) {
    return {Step::kFailed, "Invalid number of copies: " +
                               (ins.CopiesValid() ? IntToStr(ins.Copies) : ins.CopiesText) +
                               " (1 to " + IntToStr(kMaxCopies) + " can be printed)"};
  }
  const int copies = ins.Copies == 0 ? 1 : ins.Copies;
  for (int n = life.copies_printed + 1; n <= copies; ++n) {
    if (Stopping()) {
      if (life.parts_recorded < life.copies_printed) {
        try {
          SaveRecordOf(name, life);
        } catch (const std::exception& e) {
          book_.Unrecorded(e.what());
        }
      }
      return {Step::kStopped, ""};
    }
    if (life.parts_recorded < life.copies_printed) {
      try {
        SaveRecordOf(name, life);
      } catch (const std::exception& e) {
        return {Step::kPassing,
                "Could not note the copies printed before copy " + IntToStr(n) + ": " + e.what()};
      }
      // A long print shows its progress, and a kill keeps the entries of the
      // copies it printed.
      Note([&] { book_.Flush(); });
    }
    std::string error;
    switch (print_.PrintCopy(store_.DataPath(life.data), ins.RemotePrinterName, error)) {
      case PrintPath::Result::kFailed:
        return {Step::kFailed, error};
      case PrintPath::Result::kPassing:
        return {Step::kPassing, error};
      case PrintPath::Result::kPrinted:
        break;
    }
    life.copies_printed = n;
    life.state = LifeState::kPrinting;
    Note([&] {
      book_.Info("Report printed to: " + ins.RemotePrinterName + " (Copy " + IntToStr(n) + ")");
    });
  }
  return {};
}

// Each file is written whole; a file already written is not written again,
// into the folder named when the first one was.
SiteDelivery::Step SiteDelivery::Interface(const std::string& name, InstructionLife& life) {
  const TRemDist& ins = life.instruction;
  if (life.folder.empty() || life.files_written == 0) {
    std::string error;
    const std::string expanded = ExpandTokens(ins.RemotePath, "", true).substr(0, 255);
    if (!interface_rules_) {
      InterfaceRules rules;
      rules.root_folder = settings_.root_folder;
      rules.shares = settings_.shares;
      rules.listed = settings_.interface_folders;
      rules.own = settings_.own_folders;
      interface_rules_ = WithRealFolders(std::move(rules));
    }
    life.folder = InterfaceFolder(expanded, *interface_rules_, error);
    if (!error.empty()) return {Step::kFailed, error};
  }
  std::vector<std::pair<std::string, std::string>> files = {{life.data, ins.RemoteFileName}};
  if (!ins.DataFileName2.empty()) files.emplace_back(life.data2, ins.RemoteFileName2);
  for (size_t k = static_cast<size_t>(life.files_written); k < files.size(); ++k) {
    if (life.parts_recorded < life.files_written) {
      try {
        SaveRecordOf(name, life);
      } catch (const std::exception& e) {
        return {Step::kPassing,
                std::string("Could not note the interface file written: ") + e.what()};
      }
    }
    try {
      store_.WriteInterfaceFile(files[k].first, life.folder, files[k].second);
    } catch (const EInOutError& e) {
      return {IsPassingErrno(e.code()) ? Step::kPassing : Step::kFailed, e.what()};
    } catch (const std::exception& e) {
      return {Step::kFailed, e.what()};
    }
    life.files_written = static_cast<int>(k) + 1;
    Note([&] { book_.Info("Interface file created: " + life.folder + files[k].second); });
  }
  return {};
}

void SiteDelivery::Postpone(const std::string& name, InstructionLife& life,
                            const std::string& reason) {
  const int64_t now = clock_.Now();
  if (life.failing_since == 0) life.failing_since = now;
  ++life.attempts;
  life.reason = reason;
  if (now - life.failing_since >= settings_.give_up_seconds) {
    End(name, life,
        reason + " (failing since " + ClockText(life.failing_since) + "; given up after " +
            HoursText(settings_.give_up_seconds) + ")");
    return;
  }
  life.next_attempt = now + BackoffSeconds(life.attempts);
  life.state = LifeState::kPostponed;
  try {
    SaveRecordOf(name, life);
  } catch (const std::exception& e) {
    book_.Unrecorded(e.what());
  }
  const char* what = life.instruction.IsPrint() ? "Printing" : "Delivery";
  Note([&] {
    book_.Error(std::string(what) + " postponed: " + reason + " (failing since " +
                ClockText(life.failing_since) + ", next try " + ClockText(life.next_attempt) + ")");
  });
  Note([&] { book_.Failed(reason); });
}

// A passing failure already reported: the next try after the back-off, and
// the end once it has lasted longer than the give-up time.
void SiteDelivery::Defer(const std::string& name, InstructionLife& life,
                         const std::string& reason) {
  const int64_t now = clock_.Now();
  if (life.failing_since == 0) life.failing_since = now;
  ++life.attempts;
  life.reason = reason;
  if (now - life.failing_since >= settings_.give_up_seconds) {
    End(name, life, reason);
    return;
  }
  life.next_attempt = now + BackoffSeconds(life.attempts);
  life.state = LifeState::kPostponed;
}

// An instruction whose data has not all arrived is dropped unacknowledged, so
// the server offers it again whole; after a few drops the server is told.
void SiteDelivery::Orphan(const std::string& name, InstructionLife& life,
                          const std::string& missing) {
  std::map<std::string, int>& drops = Orphans();
  if (drops[name] >= settings_.orphan_drops) {
    drops.erase(name);
    SaveOrphans();
    End(name, life, "Data file " + missing + " did not arrive");
    return;
  }
  // The data files that did come go with it: the server sends them again with
  // it, and should it not, nothing would name them any more.
  if (!KnowData(name, life) || !EraseData(name, life)) {
    Postpone(name, life,
             "Could not delete the data files of .INI file that had no .DAT file. " + name);
    return;
  }
  try {
    store_.EraseWaiting(name);
  } catch (const std::exception& e) {
    // Said once a try; tried again with back-off, failed after the give-up time.
    Note([&] { book_.SiteError("Could not delete .INI file that had no .DAT file. " + name); });
    Defer(name, life, e.what());
    return;
  }
  ++drops[name];
  SaveOrphans();
  life.state = LifeState::kDropped;
  report_.dropped[name] = missing;
  Note([&] { book_.SiteError("Deleted .INI file that had no .DAT file. " + name); });
}

// A whole listing without an instruction once dropped for its missing data:
// the server has ended it some other way, and its count would stay for good.
void SiteDelivery::ForgetOrphans(const std::set<std::string>& listed) {
  std::map<std::string, int>& drops = Orphans();
  bool changed = false;
  for (auto it = drops.begin(); it != drops.end();) {
    const bool gone = listed.count(it->first) == 0;
    changed = changed || gone;
    it = gone ? drops.erase(it) : std::next(it);
  }
  if (changed) SaveOrphans();
}

void SiteDelivery::ClearOrphan(const std::string& name) {
  if (Orphans().erase(name) > 0) SaveOrphans();
}

std::map<std::string, int>& SiteDelivery::Orphans() {
  if (!orphans_loaded_) {
    try {
      orphans_ = store_.LoadOrphans();
    } catch (const std::exception& e) {
      book_.Unrecorded(e.what());
    }
    orphans_loaded_ = true;
  }
  return orphans_;
}

void SiteDelivery::SaveOrphans() {
  try {
    store_.SaveOrphans(orphans_);
  } catch (const std::exception& e) {
    book_.Unrecorded(e.what());
  }
}

// A failure that will not pass: the instruction ends failed with `outcome`.
void SiteDelivery::End(const std::string& name, InstructionLife& life, const std::string& outcome) {
  life.state = LifeState::kFailed;
  life.outcome = outcome;
  report_.progressed = true;
  report_.ended.push_back({name, outcome, clock_.Now()});
  Finish(name, life);
}

// From an end (made or failed) to the server: the sent folder first, so the
// end is kept whatever follows; then, once its group is on disk, the
// acknowledgement.
void SiteDelivery::Finish(const std::string& name, InstructionLife& life) {
  // Read while it is still where Load looks: the acknowledgement names its site.
  if (!life.moved && !life.loaded) {
    try {
      life.instruction = store_.Load(name);
      life.loaded = true;
    } catch (const std::exception& e) {
      book_.Unrecorded(e.what());  // acknowledged without the site it names
    }
  }
  Settle(name, life);
  if (group_.empty()) group_since_ms_ = clock_.Millis();
  group_.push_back(name);
  // A printed page cannot be taken back: a print's end is made durable at
  // once, so a power cut repeats at most the copy in flight, never a group's
  // worth of prints. Interface files lost with the power are only made again.
  if (GroupDue() || life.copies_printed > 0) CommitGroup();
}

// A move that fails is the operator's business: the server still hears the
// end as it is, and its record keeps it.
void SiteDelivery::Settle(const std::string& name, InstructionLife& life) {
  if (!life.moved) {
    try {
      store_.MoveToSent(name, life.outcome);
      life.moved = true;
      report_.progressed = true;
    } catch (const std::exception& e) {
      Note([&] { book_.Failed(std::string(kMoveFailure) + e.what()); });
      try {
        SaveRecordOf(name, life);
      } catch (const std::exception& record_error) {
        book_.Unrecorded(record_error.what());
      }
    }
  }
  if (life.moved) {
    life.failing_since = 0;
    life.attempts = 0;
    life.next_attempt = 0;
  }
}

bool SiteDelivery::GroupDue() const {
  if (group_.empty()) return false;
  return static_cast<int>(group_.size()) >= settings_.group_size ||
         clock_.Millis() - group_since_ms_ >= settings_.group_wait_ms;
}

// One flush for the group, then each of it is told. When the flush fails none
// is: those in the sent folder are told from there once a flush went through,
// the others are carried on from their records.
void SiteDelivery::CommitGroup() {
  if (group_.empty()) return;
  const std::vector<std::string> group = std::move(group_);
  group_.clear();
  if (!SyncStore()) return;
  std::vector<std::pair<std::string, InstructionLife*>> ended;
  for (const std::string& name : group) {
    auto it = lives_.find(name);
    if (it == lives_.end()) continue;
    InstructionLife& life = it->second;
    if (life.state != LifeState::kMade && life.state != LifeState::kFailed) continue;
    ended.emplace_back(name, &life);
    if (life.outcome.empty()) continue;
    AtInstruction at(book_, name);
    Note([&] { book_.Error("Error:" + life.outcome); });
    Note([&] { book_.Failed(life.outcome); });
  }
  // The group's entries reach the log before the server hears of it: an
  // acknowledged instruction is not listed again, so an entry lost after the
  // acknowledgement would be lost for good.
  Note([&] { book_.Flush(); });
  // What the answers bring (the delivered count, its entry) waits for the
  // next group's commit or the cycle's end.
  for (const auto& [name, life] : ended) {
    AtInstruction at(book_, name);
    Tell(name, *life);
  }
}

bool SiteDelivery::SyncStore() {
  try {
    store_.Sync();
  } catch (const std::exception& e) {
    sync_owed_ = true;
    Note([&] { book_.Failed(std::string(kSyncFailure) + e.what()); });
    return false;
  }
  sync_owed_ = false;
  return true;
}

void SiteDelivery::Tell(const std::string& name, InstructionLife& life) {
  if (life.moved) EraseData(name, life);
  std::string text;
  const CentralLink::Answer answer = Acknowledge(life.instruction.Site, name, life.outcome, text);
  switch (answer) {
    case CentralLink::Answer::kAccepted:
      life.acknowledged = true;
      if (life.outcome.empty()) Note([&] { book_.Delivered(); });
      if (life.moved) {
        life.state = LifeState::kInSent;
      } else {
        EraseEverywhere(name, life);
      }
      report_.progressed = true;
      return;
    case CentralLink::Answer::kErase:
      Note([&] { book_.Failed(text); });
      EraseEverywhere(name, life);
      report_.progressed = true;
      return;
    default:
      // Acknowledged again later with its own end, never the server's words.
      Note([&] { book_.Failed(text); });
      if (life.moved) {
        life.state = LifeState::kInSent;
      } else {
        AckTrouble(life, text);
      }
      return;
  }
}

// A refused or unanswered acknowledgement is tried again with back-off, for
// as long as the server lists the instruction (GiveUpAcknowledging).
void SiteDelivery::AckTrouble(InstructionLife& life, const std::string& text) {
  const int64_t now = clock_.Now();
  if (life.failing_since == 0) life.failing_since = now;
  ++life.attempts;
  life.reason = text;
  life.next_attempt = now + BackoffSeconds(life.attempts);
}

// An acknowledgement refused longer than the give-up time is given up once a
// whole listing no longer holds its instruction. Erased while the server
// still lists it, the instruction would come again and be carried out again.
void SiteDelivery::GiveUpAcknowledging(const std::set<std::string>& listed) {
  const int64_t now = clock_.Now();
  for (auto& [name, life] : lives_) {
    const bool telling = life.moved
                             ? life.state == LifeState::kInSent
                             : life.state == LifeState::kMade || life.state == LifeState::kFailed;
    if (!telling || life.failing_since == 0 || listed.count(name) != 0 ||
        now - life.failing_since < settings_.give_up_seconds) {
      continue;
    }
    const std::string text = "Gave up acknowledging " + name + " after " +
                             HoursText(settings_.give_up_seconds) + ": " + life.reason;
    Note([&] { book_.Error(text); });
    EraseEverywhere(name, life);
  }
}

// Data files go with their instruction, except one that another waiting
// instruction names too. False when one that should go is still there.
bool SiteDelivery::EraseData(const std::string& name, const InstructionLife& life) {
  bool erased = true;
  for (const std::string& file : {life.data, life.data2}) {
    if (file.empty() || !IsSiteFileName(file) || NamedByOther(name, file)) continue;
    try {
      store_.EraseData(file);
    } catch (const std::exception& e) {
      book_.Unrecorded(e.what());
      erased = false;
    }
  }
  return erased;
}

// The data files an instruction names, as they are named in the site folder,
// when they are not known yet: it was found in the sent folder, or read back
// from its record, after a restart. False when its file cannot be read now.
bool SiteDelivery::KnowData(const std::string& name, InstructionLife& life) {
  const auto known = [](const std::string& named, const std::string& found) {
    return named.empty() || !found.empty();
  };
  if (life.loaded && known(life.instruction.DataFileName, life.data) &&
      known(life.instruction.DataFileName2, life.data2)) {
    return true;
  }
  try {
    if (!life.loaded) {
      life.instruction = life.moved ? store_.LoadSent(name) : store_.Load(name);
      life.loaded = true;
    }
    const TRemDist& ins = life.instruction;
    std::string data = IsSiteFileName(ins.DataFileName) ? store_.FindData(ins.DataFileName) : "";
    life.data2 = IsSiteFileName(ins.DataFileName2) ? store_.FindData(ins.DataFileName2) : "";
    life.data = std::move(data);
    return true;
  } catch (const std::exception& e) {
    book_.Unrecorded(e.what());
    return false;
  }
}

bool SiteDelivery::NamedByOther(const std::string& name, const std::string& file) const {
  for (const auto& [other, life] : lives_) {
    if (other == name || life.moved || life.state == LifeState::kDropped ||
        life.state == LifeState::kAcknowledged) {
      continue;
    }
    const TRemDist& ins = life.instruction;
    if (SameText(ins.DataFileName, file) || SameText(ins.DataFileName2, file)) return true;
  }
  return false;
}

// The end of the instruction's files; one that will not go now is tried again
// next cycle, and never carried out or acknowledged again meanwhile.
void SiteDelivery::EraseEverywhere(const std::string& name, InstructionLife& life) {
  life.state = LifeState::kAcknowledged;
  // Its data files first, while its instruction file still names them: they
  // may have come again while it waited in sent/, or outlived a failed erase
  // or a power loss.
  if (!KnowData(name, life) || !EraseData(name, life)) return;
  try {
    if (life.moved) {
      store_.EraseSent(name);
    } else {
      store_.EraseWaiting(name);
    }
  } catch (const std::exception& e) {
    book_.Unrecorded(e.what());
  }
}

// A second copy of an instruction the sent folder holds: the server listed it
// again before it heard the end. It is acknowledged again from there, never
// carried out again.
void SiteDelivery::DropDuplicate(const std::string& name) {
  TRemDist copy;
  try {
    copy = store_.Load(name);
  } catch (const std::exception&) {
  }
  try {
    store_.EraseWaiting(name);
  } catch (const std::exception& e) {
    book_.Unrecorded(e.what());
    return;
  }
  for (const std::string& file : {copy.DataFileName, copy.DataFileName2}) {
    if (file.empty() || !IsSiteFileName(file) || NamedByOther(name, file)) continue;
    try {
      store_.EraseData(file);
    } catch (const std::exception& e) {
      book_.Unrecorded(e.what());
    }
  }
  Note([&] {
    book_.Info("Instruction " + name +
               " is already in the sent folder: acknowledged again, not carried out again");
  });
}

// Data files that no waiting instruction names (a second copy under a
// duplicate key, the data of an instruction that failed before it was read)
// would stay for ever. Once older than the leftover age they go, with an
// entry; looked for at most once an hour, and not while an instruction could
// not be read (what it names is not known).
void SiteDelivery::Sweep(const std::vector<std::string>& waiting) {
  constexpr int64_t kSweepEvery = 60 * 60;
  const int64_t now = clock_.Now();
  if (last_sweep_ != 0 && now >= last_sweep_ && now - last_sweep_ < kSweepEvery) return;
  std::vector<std::string> named;
  for (const std::string& name : waiting) {
    const InstructionLife& life = lives_.at(name);
    if (!life.loaded) return;
    named.push_back(life.instruction.DataFileName);
    named.push_back(life.instruction.DataFileName2);
  }
  last_sweep_ = now;
  std::vector<std::pair<std::string, int64_t>> files;
  try {
    files = store_.LooseFiles();
  } catch (const std::exception& e) {
    book_.Unrecorded(e.what());
    return;
  }
  for (const auto& loose : files) {
    const std::string& file = loose.first;
    const int64_t written = loose.second;
    if (now - written < settings_.leftover_seconds) continue;
    bool wanted = false;
    for (const std::string& data : named) wanted = wanted || SameText(data, file);
    if (wanted) continue;
    try {
      store_.EraseData(file);
    } catch (const std::exception& e) {
      book_.Unrecorded(e.what());
      continue;
    }
    Note([&] {
      book_.Info("Removed leftover data file " + file +
                 ": no waiting instruction names it, last written " + ClockText(written));
    });
  }
}

void SiteDelivery::SaveRecordOf(const std::string& name, InstructionLife& life) {
  InstructionRecord record;
  record.copies_printed = life.copies_printed;
  record.files_written = life.files_written;
  record.folder = life.folder;
  record.output_made = life.state == LifeState::kMade || life.state == LifeState::kFailed;
  record.outcome = life.outcome;
  record.failing_since = life.failing_since;
  record.attempts = life.attempts;
  record.next_attempt = life.next_attempt;
  record.reason = life.reason;
  store_.SaveRecord(name, record);
  life.parts_recorded = life.copies_printed + life.files_written;
}

CentralLink::Answer SiteDelivery::Acknowledge(const std::string& site, const std::string& name,
                                              const std::string& outcome, std::string& text) {
  try {
    return central_.Acknowledge(site, name, outcome, text);
  } catch (const std::exception& e) {
    text = e.what();
    return CentralLink::Answer::kUnreachable;
  }
}

}  // namespace velm
