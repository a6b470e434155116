/*
 * Implements the simulated seams over one SimWorld. SimStore reads and changes the site's folders
 * on world_.disk, SimPrintPath stands for the spooler, SimCentral for the server, and SimBook for
 * the operator's records. Most calls open with world_.Begin, may fail through StoreFailure or the
 * world's fault chances, and close with world_.End, while Inside marks crash points in the middle
 * of a step. Changes reach the disk in the order a real store makes them, and only some are
 * flushed, so a crash or power loss at any of these points leaves the disk as a real one would.
 * The server side also updates each Life, so the world can check what was acknowledged against
 * what is on disk.
 */
#include "distribution/SimSeams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "util/Text.h"
#include "util/VelmError.h"

namespace velm::sim {
namespace {

// Side files live beside an instruction under hidden names: ".<name>.state" holds its record,
// ".<name>.outcome" its outcome text, and ".orphans" the drop counts of the site folder.
constexpr const char* kStateSuffix = ".state";
constexpr const char* kOutcomeSuffix = ".outcome";
constexpr const char* kOrphansFile = ".orphans";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Names starting with a dot are side files, never instructions or data; an empty name is not
// hidden.
bool Hidden(const std::string& name) {
  return !name.empty() && name[0] == '.';
}

// For "A.INI" this gives ".A.INI.state"; List strips the dot and the suffix back off.
std::string StateName(const std::string& name) {
  return "." + name + kStateSuffix;
}

std::string OutcomeName(const std::string& name) {
  return "." + name + kOutcomeSuffix;
}

// Names as ListFiles gives them: sorted ignoring case.
void SortIgnoringCase(std::vector<std::string>& names) {
  // Compares upper-cased copies first and falls back to byte order, so names equal but for case
  // still get a fixed order: "A.INI" comes before "a.ini".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string ua = UpperCase(a), ub = UpperCase(b);
    return ua != ub ? ua < ub : a < b;
  });
}

}  // namespace

SimStore::SimStore(SimWorld& world, const std::string& site)
    : world_(world),
      site_(site),
      site_folder_(SiteFolderOf(site)),
      sent_folder_(SentFolderOf(site)),
      web_sent_folder_(WebSentFolderOf(site)) {}

// Traces the errno, then throws EInOutError carrying the code and strerror's text. The caller's
// Begin is left without its End, so no after-call crash point follows a failure.
void SimStore::Raise(int code, const std::string& what) {
  world_.Trace("  raises errno ", code);
  throw EInOutError("Error " + std::to_string(code) + " " + what + " (" + std::strerror(code) + ")",
                    code);
}

// Records whose instruction is gone go first, as the real listing does.
std::vector<std::string> SimStore::List(const std::string& folder, const char* call) {
  world_.Begin(call, " ", site_);
  // One read-failure check covers the whole listing, and it comes before any side file is touched.
  if (const int code = world_.StoreFailure(SimWorld::Op::kRead)) {
    Raise(code, "reading folder " + folder);
  }
  std::vector<std::string> names;
  for (const std::string& name : world_.disk.Names(folder)) {
    for (const char* suffix : {kStateSuffix, kOutcomeSuffix}) {
      if (!Hidden(name) || !EndsWith(name, suffix)) continue;
      // Strips the leading dot and the suffix, so ".A.INI.state" gives "A.INI". When that file is
      // gone from the folder, its side file is erased as a volatile change.
      const std::string instruction = name.substr(1, name.size() - 1 - std::strlen(suffix));
      if (!world_.disk.Has(folder, instruction)) world_.disk.Erase(folder, name);
    }
    // Only visible names ending in .INI, in any case, are listed; data files and side files stay
    // out.
    if (!Hidden(name) && EndsWith(UpperCase(name), ".INI")) names.push_back(name);
  }
  SortIgnoringCase(names);
  world_.End();
  return names;
}

std::vector<std::string> SimStore::Waiting() {
  return List(site_folder_, "Waiting");
}

std::vector<std::string> SimStore::Sent() {
  return List(sent_folder_, "Sent");
}

bool SimStore::WebSent(const std::string& name) {
  // Only traces: there is no Begin or End, so no fault or crash point comes with this check.
  // LoadRecord and LoadOrphans work the same way.
  world_.Trace("WebSent ", name);
  return world_.disk.Has(web_sent_folder_, name);
}

TRemDist SimStore::LoadFrom(const std::string& folder, const std::string& name) {
  const std::string* text = world_.disk.Read(folder, name);
  // A missing file raises ENOENT before the fault check; either way End is never reached.
  if (text == nullptr) Raise(ENOENT, "opening file for read: " + folder + name);
  if (const int code = world_.StoreFailure(SimWorld::Op::kRead)) {
    Raise(code, "opening file for read: " + folder + name);
  }
  const TRemDist ins = ParseIni(*text);
  world_.End();
  return ins;
}

TRemDist SimStore::Load(const std::string& name) {
  world_.Begin("Load ", name);
  return LoadFrom(site_folder_, name);
}

TRemDist SimStore::LoadSent(const std::string& name) {
  world_.Begin("LoadSent ", name);
  return LoadFrom(sent_folder_, name);
}

std::string SimStore::FindData(const std::string& file) {
  world_.Begin("FindData ", file);
  if (const int code = world_.StoreFailure(SimWorld::Op::kRead)) {
    Raise(code, "reading folder " + site_folder_);
  }
  std::string found;
  // An exact visible match wins. Otherwise a case-blind match is taken only when it is the only
  // one, so asking for "x.dat" beside "X.DAT" and "X.Dat" returns the empty string.
  if (!file.empty() && !Hidden(file) && world_.disk.Has(site_folder_, file)) {
    found = file;
  } else if (!file.empty()) {
    std::vector<std::string> matches;
    for (const std::string& name : world_.disk.Names(site_folder_)) {
      if (!Hidden(name) && SameText(name, file)) matches.push_back(name);
    }
    if (matches.size() == 1) found = matches[0];
  }
  world_.End();
  return found;
}

InstructionRecord SimStore::LoadRecord(const std::string& name) {
  world_.Trace("LoadRecord ", name);
  const std::string* text = world_.disk.Read(site_folder_, StateName(name));
  // A missing record gives a default InstructionRecord, as for an instruction never tried.
  return text == nullptr ? InstructionRecord() : ParseRecord(*text);
}

void SimStore::WriteWhole(const std::string& folder, const std::string& name,
                          const std::string& bytes) {
  if (const int code = world_.StoreFailure(SimWorld::Op::kWrite)) {
    // What reached the temporary goes with it: nothing to see.
    Raise(code, "writing: " + folder + name);
  }
  world_.Inside();  // written and synced under a temporary name
  world_.disk.Put(folder, name, bytes);
  world_.Inside();  // renamed; the folder not flushed yet
  // The flush makes this Put and every earlier journalled change durable, so once WriteWhole
  // returns, the file survives a power loss. A crash at the first Inside leaves no trace; a power
  // loss at the second may lose the file.
  world_.disk.Flush(folder);
}

void SimStore::SaveRecord(const std::string& name, const InstructionRecord& record) {
  world_.Begin("SaveRecord ", name, " copies=", record.copies_printed,
               " files=", record.files_written, " made=", record.output_made,
               " attempts=", record.attempts);
  WriteWhole(site_folder_, StateName(name), RecordText(record));
  world_.End();
}

void SimStore::ForceDir(const std::string& folder) {
  // An existing folder needs nothing and meets no fault. A new one is durable at once through
  // MakeFolder, so no flush follows.
  if (world_.disk.IsFolder(folder)) return;
  if (const int code = world_.StoreFailure(SimWorld::Op::kWrite)) {
    world_.Trace("  raises errno ", code);
    throw EInOutError("Unable to create directory: " + folder, code);
  }
  world_.disk.MakeFolder(folder);
}

void SimStore::WriteInterfaceFile(const std::string& data_file, const std::string& folder,
                                  const std::string& target_name) {
  world_.Begin("WriteInterfaceFile ", data_file, " -> ", folder, target_name);
  ForceDir(folder);
  // Like CopyFileEx: a source that is not there copies nothing, and says nothing.
  const std::string* data = world_.disk.Read(site_folder_, data_file);
  // A hidden source is treated like a missing one.
  if (data == nullptr || Hidden(data_file)) {
    world_.End();
    return;
  }
  const std::string failure =
      "CopyFileEx failed. Source=" + site_folder_ + data_file + " Target=" + folder + target_name;
  // A folder under the target's name makes the copy fail with EISDIR, before any fault chance is
  // drawn.
  if (world_.disk.IsFolder(folder + target_name + "/")) {
    world_.Trace("  raises EISDIR");
    throw EInOutError(failure + " Error=" + std::to_string(EISDIR), EISDIR);
  }
  if (const int code = world_.StoreFailure(SimWorld::Op::kWrite)) {
    world_.Trace("  raises errno ", code);
    throw EInOutError(failure + " Error=" + std::to_string(code), code);
  }
  world_.Inside();  // written and synced under a temporary name
  const std::string bytes = *data;
  world_.disk.Put(folder, target_name, bytes);
  // The copy is put but not flushed. Remembering its folder lets the next Sync flush it; until
  // then a power loss may lose it.
  unsynced_.insert(folder);
  size_t index = 0;
  // When the target belongs to a Life, the world counts one output for it.
  if (Life* life = world_.ByTarget(folder, target_name, index)) {
    world_.Output(*life, "file " + target_name);
  }
  world_.End();  // renamed; the folder flushed by the next Sync
}

void SimStore::MoveToSent(const std::string& name, const std::string& outcome) {
  world_.Begin("MoveToSent ", name, " [", outcome, "]");
  ForceDir(sent_folder_);
  // The kOutcomeForgotten sabotage skips the outcome file; an empty outcome skips it as well.
  const bool keep_outcome = world_.switches.sabotage != SimSwitches::Sabotage::kOutcomeForgotten;
  if (!outcome.empty() && keep_outcome) {
    // The outcome reaches the sent folder durably before the move. A half-way failure then raises
    // EIO, leaving the outcome there while the instruction still waits.
    WriteWhole(sent_folder_, OutcomeName(name), outcome);
    world_.Inside();
    if (world_.HalfWay()) Raise(EIO, "renaming " + site_folder_ + name);
  }
  // The instruction must still be waiting; otherwise ENOENT is raised and nothing moves.
  if (!world_.disk.Has(site_folder_, name)) Raise(ENOENT, "renaming " + site_folder_ + name);
  if (const int code = world_.StoreFailure(SimWorld::Op::kMeta)) {
    Raise(code, "renaming " + site_folder_ + name);
  }
  world_.disk.Rename(site_folder_, name, sent_folder_);
  // The world learns of the site's end before the crash point that follows the rename.
  world_.Ended(site_);
  world_.Inside();  // renamed; lost with the power until the next Sync
  // The side files go last and are never flushed. If a power loss brings them back without their
  // instruction, List erases them later.
  world_.disk.Erase(site_folder_, StateName(name));
  world_.disk.Erase(site_folder_, OutcomeName(name));
  world_.End();
}

void SimStore::Sync() {
  world_.Begin("Sync ", site_);
  // The fault check comes before the sabotage, so a forgotten Sync can still fail.
  if (const int code = world_.StoreFailure(SimWorld::Op::kMeta)) {
    Raise(code, "flushing folder " + sent_folder_);
  }
  if (world_.switches.sabotage == SimSwitches::Sabotage::kSyncForgotten) {
    world_.End();
    return;
  }
  // Each flush commits its folder's changes and every change journalled before them. A crash at
  // the Inside between flushes leaves only later changes volatile.
  for (const std::string& folder : unsynced_) {
    world_.disk.Flush(folder);
    world_.Inside();
  }
  // Cleared only once every remembered folder has been flushed.
  unsynced_.clear();
  world_.disk.Flush(sent_folder_);
  world_.End();
}

std::string SimStore::Outcome(const std::string& name) {
  world_.Begin("Outcome ", name);
  if (const int code = world_.StoreFailure(SimWorld::Op::kRead)) {
    Raise(code, "opening file for read: " + sent_folder_ + OutcomeName(name));
  }
  const std::string* text = world_.disk.Read(sent_folder_, OutcomeName(name));
  // A missing outcome reads as the empty string, the same as an empty outcome.
  const std::string outcome = text == nullptr ? "" : *text;
  world_.End();
  return outcome;
}

void SimStore::EraseWaiting(const std::string& name) {
  world_.Begin("EraseWaiting ", name);
  if (const int code = world_.StoreFailure(SimWorld::Op::kMeta)) {
    Raise(code, "erasing " + site_folder_ + name);
  }
  // One the web side delivered leaves for good: that is its end.
  if (world_.disk.Has(web_sent_folder_, name)) world_.MovedOn(site_);
  // Saw notes the case without a violation: the sent copy stays, and only the waiting copy goes.
  if (world_.disk.Has(sent_folder_, name)) world_.Saw("waiting copy of a sent instruction dropped");
  // The instruction goes before its side files, with a crash point between them; none of these
  // erasures is flushed.
  world_.disk.Erase(site_folder_, name);
  world_.Inside();
  world_.disk.Erase(site_folder_, StateName(name));
  world_.disk.Erase(site_folder_, OutcomeName(name));
  world_.End();
}

void SimStore::EraseData(const std::string& file) {
  world_.Begin("EraseData ", file);
  if (const int code = world_.StoreFailure(SimWorld::Op::kMeta)) {
    Raise(code, "erasing " + site_folder_ + file);
  }
  world_.disk.Erase(site_folder_, file);
  world_.End();
}

void SimStore::EraseSent(const std::string& name) {
  world_.Begin("EraseSent ", name);
  if (const int code = world_.StoreFailure(SimWorld::Op::kMeta)) {
    Raise(code, "erasing " + sent_folder_ + name);
  }
  // Same order as EraseWaiting, in the sent folder: the instruction first, then its side files,
  // none flushed.
  world_.disk.Erase(sent_folder_, name);
  world_.Inside();
  world_.disk.Erase(sent_folder_, StateName(name));
  world_.disk.Erase(sent_folder_, OutcomeName(name));
  world_.End();
}

std::map<std::string, int> SimStore::LoadOrphans() {
  world_.Trace("LoadOrphans");
  std::map<std::string, int> drops;
  const std::string* text = world_.disk.Read(site_folder_, kOrphansFile);
  if (text == nullptr) return drops;
  // Each line is "<count> <name>". Reading stops at the first line that does not parse, and a
  // later line for a name replaces an earlier count.
  std::istringstream lines(*text);
  std::string name;
  int count = 0;
  while (lines >> count >> name) drops[name] = count;
  return drops;
}

void SimStore::SaveOrphans(const std::map<std::string, int>& drops) {
  std::string text;
  for (const auto& [name, count] : drops) text += std::to_string(count) + " " + name + "\n";
  world_.Begin("SaveOrphans ", text);
  // An empty map erases the file, unflushed, rather than writing an empty one.
  if (drops.empty()) {
    world_.disk.Erase(site_folder_, kOrphansFile);
  } else {
    WriteWhole(site_folder_, kOrphansFile, text);
  }
  world_.End();
}

PrintPath::Result SimPrintPath::PrintCopy(const std::string& data_file, const std::string& printer,
                                          std::string& error) {
  world_.Begin("PrintCopy ", data_file, " on ", printer);
  // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so the folder is "" and the
  // name is the whole path.
  const size_t slash = data_file.rfind('/');
  if (!world_.disk.Has(data_file.substr(0, slash + 1), data_file.substr(slash + 1))) {
    error = "File not found - " + data_file + " (PrintFile)";
    world_.End();
    return Result::kFailed;
  }
  // An unknown queue fails outright, while a stopped queue or a random refusal answers kPassing, a
  // refusal for now.
  if (world_.printers.count(printer) == 0) {
    error = "Could not open the printer - " + printer + " (PrintFile)";
    world_.End();
    return Result::kFailed;
  }
  SimRandom& random = world_.faults();
  // Chances are per million and scale with the world's intensity: at intensity 2, 40000 per
  // million is 4%.
  if (world_.PrinterStopped(printer) ||
      (world_.faults_on() && random.Chance(20000 * world_.intensity()))) {
    world_.Count(Fault::kPrintPassing);
    error = "StartDocPrinter error - the queue " + printer + " is stopped or rejects jobs";
    world_.Trace("  passing: ", error);
    world_.End();
    return Result::kPassing;
  }
  Life* life = world_.ByPrinter(printer);
  if (world_.faults_on() && random.Chance(8000 * world_.intensity())) {
    world_.Count(Fault::kPrintInFlight);
    // In half of these crashes (500000 per million) the copy already came out and counts as
    // output, but only for a known Life.
    if (random.Chance(500000) && life != nullptr) world_.Output(*life, "copy (in flight)");
    world_.Crash();
  }
  if (life != nullptr) {
    world_.Output(*life, "copy");
    // The kSpoolerPrintsTwice sabotage counts a second output for the same copy.
    if (world_.switches.sabotage == SimSwitches::Sabotage::kSpoolerPrintsTwice) {
      world_.Output(*life, "copy (again)");
    }
  }
  world_.End();
  return Result::kPrinted;
}

void SimBook::At(const std::string& instruction) {
  if (world_.BookFails()) throw EVelmError(std::string(kBookMark) + ": the journal went away");
  world_.Trace("  at ", instruction);
}

void SimBook::Entry(const char* what, const std::string& text) {
  if (world_.BookFails()) {
    world_.Trace("  book refuses ", what);
    throw EVelmError(std::string(kBookMark) + ": the database went away (" + what + ")");
  }
  world_.Trace("  book ", what, " ", text);
}

void SimBook::Unrecorded(const std::string& what) noexcept {
  // Counts first, then traces inside a catch-all, so a throwing Trace cannot break the noexcept
  // promise, which would end the program.
  ++unrecorded_;
  try {
    world_.Trace("  unrecorded: ", what);
  } catch (...) {
  }
}

CentralLink::Answer SimCentral::Acknowledge(const std::string& site, const std::string& name,
                                            const std::string& error_text,
                                            std::string& answer_text) {
  answer_text.clear();
  world_.Begin("Acknowledge ", site, " ", name, " [", error_text, "]");
  Life* life = world_.Find(name);
  // An unknown name, or one of another site, is refused; only a known Life is told of the refusal.
  if (life == nullptr || life->site != site) {
    answer_text = std::string(kServerMark) + ": no instruction " + name + " for site " + site;
    if (life != nullptr) world_.Acknowledged(*life, error_text, false, "refused: wrong site");
    world_.End();
    return Answer::kRefused;
  }
  SimRandom& random = world_.faults();
  const int intensity = world_.intensity();
  if (world_.faults_on()) {
    // The checks run in a fixed order: no answer, refused, then erase. All draw from the same
    // fault stream, so changing one shifts every later draw.
    if (world_.ServerDown() || random.Chance(15000 * intensity)) {
      world_.Count(Fault::kAckNoAnswer);
      // An unanswered ack may still have been taken, half the time and never while the server is
      // down; the world records which.
      const bool taken = !world_.ServerDown() && random.Chance(500000);
      world_.Acknowledged(*life, error_text, taken, taken ? "taken, never answered" : "lost");
      answer_text = std::string(kServerMark) + ": no answer within 120 s";
      world_.End();
      return Answer::kUnreachable;
    }
    if (world_.AcksRefused() || random.Chance(30000 * intensity)) {
      world_.Count(Fault::kAckRefused);
      world_.Acknowledged(*life, error_text, false, "refused");
      answer_text = std::string(kServerMark) + ": acknowledgement refused, database busy";
      world_.End();
      return Answer::kRefused;
    }
    // Answered erase: the server drops the instruction, and its Life ends as erased without any
    // output check.
    if (random.Chance(5000 * intensity)) {
      world_.Count(Fault::kAckErase);
      world_.Acknowledged(*life, error_text, false, "erase");
      life->ended = true;
      life->pending = false;
      life->end = "erased";
      world_.Ended(site);
      answer_text = "ERASE_REMOTE_INIFILE: " + std::string(kServerMark) + " " + name;
      world_.End();
      return Answer::kErase;
    }
  }
  // The kServerForgetsAcks sabotage leaves the Life untold, though the site still hears kAccepted.
  if (world_.switches.sabotage == SimSwitches::Sabotage::kServerForgetsAcks) {
    world_.Trace("  ack forgotten by the server");
  } else {
    world_.Acknowledged(*life, error_text, true, "taken");
  }
  // A crash after the server took the ack leaves the site without the answer.
  if (world_.faults_on() && random.Chance(2000 * intensity)) {
    world_.Count(Fault::kAckAfterCrash);
    world_.Crash();
  }
  world_.Ended(site);
  world_.End();
  return Answer::kAccepted;
}

std::vector<std::pair<std::string, std::string>> SimCentral::Listing(const std::string& site,
                                                                     bool& cut) {
  std::vector<std::vector<std::pair<std::string, std::string>>> groups;
  for (const Life& life : world_.lives) {
    // Groups are the file lists of the site's pending Lives, in the order of world_.lives.
    if (life.site == site && life.pending) groups.push_back(life.files);
  }
  // Whole instructions, as many as the answer carries.
  std::vector<std::pair<std::string, std::string>> taken;
  std::set<std::string> names;
  size_t used = 0;
  cut = false;
  for (const auto& group : groups) {
    size_t fresh = 0;
    // Only names not yet taken count against the limit, and the first group is always taken whole,
    // even past the limit. With a limit of 3 and two groups of 2 fresh names, the first makes used
    // 2 and the second would make 4, so the listing is cut.
    for (const auto& file : group) fresh += names.count(file.first) ? 0 : 1;
    if (used > 0 && used + fresh > static_cast<size_t>(world_.listing_limit)) {
      cut = true;
      world_.Saw("listing cut");
      break;
    }
    for (const auto& file : group) {
      // A name listed by two groups appears once, at its first place.
      if (names.insert(file.first).second) taken.push_back(file);
    }
    used += fresh;
  }
  SimRandom& random = world_.faults();
  switch (world_.order) {
    case SimWorld::Order::kGrouped:
      break;
    case SimWorld::Order::kDataFirst:
      // Moves every non-.INI file ahead of the instructions, keeping the order within each side.
      std::stable_partition(taken.begin(), taken.end(), [](const auto& file) {
        return !EndsWith(UpperCase(file.first), ".INI");
      });
      break;
    case SimWorld::Order::kShuffled:
      // Swaps each place, from the end down, with a drawn place at or below it, a Fisher-Yates
      // shuffle drawn from the fault stream.
      for (size_t k = taken.size(); k > 1; --k) std::swap(taken[k - 1], taken[random.Below(k)]);
      break;
  }
  return taken;
}

CentralLink::Answer SimCentral::Download(const std::string& site,
                                         const std::function<bool(const std::string&)>& skip,
                                         bool& listing_cut, std::string& answer_text) {
  answer_text.clear();
  listing_cut = false;
  world_.Begin("Download ", site);
  SimRandom& random = world_.faults();
  const int intensity = world_.intensity();
  if (world_.faults_on()) {
    // The faults come before the listing is built, so a refused download changes nothing on disk.
    if (world_.ServerDown() || random.Chance(15000 * intensity)) {
      world_.Count(Fault::kListingNoAnswer);
      answer_text = std::string(kServerMark) + ": the listing got no answer within 120 s";
      world_.End();
      return Answer::kUnreachable;
    }
    if (random.Chance(15000 * intensity)) {
      world_.Count(Fault::kListingRefused);
      answer_text = std::string(kServerMark) + ": database busy, try later";
      world_.End();
      return Answer::kRefused;
    }
    if (random.Chance(1500 * intensity)) {
      world_.Count(Fault::kServerStop);
      answer_text = std::string(kServerMark) + ": Remote site " + site + " is INACTIVE";
      world_.End();
      return Answer::kStop;
    }
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (auto& file : Listing(site, listing_cut)) {
    if (world_.disk.Has(SentFolderOf(site), file.first)) world_.Saw("listed again while in sent/");
    // A file still in sent/ is only noted. When skip is given, the names it returns true for are
    // dropped.
    if (!skip || !skip(file.first)) files.push_back(std::move(file));
  }
  // A broken_at past the end means no break. A drawn value breaks before the file at that place,
  // or after the last file when it equals the count. With 3 files, 1 breaks before the second
  // file, and 3 breaks after all three were written.
  size_t broken_at = files.size() + 1;
  if (world_.faults_on() && random.Chance(30000 * intensity)) {
    world_.Count(Fault::kDownloadBroken);
    broken_at = random.Below(files.size() + 1);
  }
  const std::string folder = SiteFolderOf(site);
  for (size_t k = 0; k < files.size(); ++k) {
    const auto& [name, bytes] = files[k];
    if (k == broken_at) {
      answer_text = std::string(kServerMark) + ": the transfer of " + name + " broke off";
      world_.Trace("  broken before ", name);
      world_.End();
      return Answer::kUnreachable;
    }
    world_.Trace("  fetch ", name);
    world_.disk.Erase(folder, name);  // the old file goes before the new one comes
    world_.Inside();
    // A write failure leaves the old file erased and the new one absent.
    if (const int code = world_.StoreFailure(SimWorld::Op::kWrite)) {
      answer_text = std::string(kServerMark) + ": error " + std::to_string(code) + " writing " +
                    folder + name;
      world_.End();
      return Answer::kUnreachable;
    }
    world_.disk.Put(folder, name, bytes);
    // Each file is flushed as it comes, so a download that breaks keeps the files before the
    // break.
    world_.disk.Flush(folder);
    // The web side delivered it: the server lists it no more once it came.
    Life* life = world_.Find(name);
    // A Life the web side already delivered ends as "web" once its file arrives.
    if (life != nullptr && life->web_sent) {
      life->pending = false;
      life->ended = true;
      life->end = "web";
    }
    world_.Inside();
  }
  if (broken_at == files.size()) {
    answer_text = std::string(kServerMark) + ": the answer broke off after the last file";
    world_.End();
    return Answer::kUnreachable;
  }
  world_.End();
  return Answer::kAccepted;
}

}  // namespace velm::sim
