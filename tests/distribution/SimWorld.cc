/*
 * Supplies the world the fakes run in. It holds a seeded fault stream, a separate stream for the
 * operator's records, the simulated clock, windows of lasting trouble, and the Lives the fakes
 * update. Calls reach it through crash points (Inside, End, Crash) that throw SimCrash, through
 * StoreFailure and the other fault checks, and through Output and Acknowledged, which check each
 * step against the disk and record violations. Forget aligns the Lives with what the disk kept for
 * a restart. The file also turns instructions and records into text and back, and names each
 * site's folders.
 */
#include "distribution/SimWorld.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace velm::sim {
namespace {

// KeepLine holds at most this many recent lines in tail_, dropping the oldest.
constexpr size_t kTailLines = 80;
constexpr int kPowerLossShare = 300000;  // of the crashes, per million

constexpr uint64_t kPrime = 1099511628211ull;  // FNV-1a

// Runs FNV-1a over the text and then a newline, so mixing "ab" then "c" differs from "a" then
// "bc". MixText adds no newline.
uint64_t Mix(uint64_t digest, const std::string& text) {
  for (unsigned char c : text) digest = (digest ^ c) * kPrime;
  return (digest ^ '\n') * kPrime;
}

// The fields the job reads, one per line.
const char* const kIniKeys[] = {
    "datafilename", "datafilename2",     "site",           "devcode",        "devtype", "copies",
    "remotepath",   "remoteprintername", "remotefilename", "remotefilename2"};

// Returns nullptr for "copies", an int kept apart, and for any unknown key.
std::string* Field(TRemDist& ins, const std::string& key) {
  if (key == "datafilename") return &ins.DataFileName;
  if (key == "datafilename2") return &ins.DataFileName2;
  if (key == "site") return &ins.Site;
  if (key == "devcode") return &ins.DevCode;
  if (key == "devtype") return &ins.DevType;
  if (key == "remotepath") return &ins.RemotePath;
  if (key == "remoteprintername") return &ins.RemotePrinterName;
  if (key == "remotefilename") return &ins.RemoteFileName;
  if (key == "remotefilename2") return &ins.RemoteFileName2;
  return nullptr;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// kCount and any value out of range give "?".
const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kStoreError:
      return "store call failed";
    case Fault::kDiskFull:
      return "write refused, disk full";
    case Fault::kHalfWay:
      return "move failed half-way";
    case Fault::kCrashBefore:
      return "crash before a call";
    case Fault::kCrashInside:
      return "crash inside a call";
    case Fault::kCrashAfter:
      return "crash after a call";
    case Fault::kPowerLoss:
      return "power loss (of the crashes)";
    case Fault::kPrintPassing:
      return "spooler stopped or rejecting";
    case Fault::kPrintInFlight:
      return "crash inside a copy";
    case Fault::kBookFailure:
      return "operator's records refused";
    case Fault::kAckRefused:
      return "acknowledgement refused";
    case Fault::kAckErase:
      return "acknowledgement answered erase";
    case Fault::kAckNoAnswer:
      return "acknowledgement never answered";
    case Fault::kAckAfterCrash:
      return "acknowledgement answered after the crash";
    case Fault::kListingRefused:
      return "listing refused";
    case Fault::kListingNoAnswer:
      return "listing never answered";
    case Fault::kDownloadBroken:
      return "download broken half-way";
    case Fault::kServerStop:
      return "server said inactive";
    case Fault::kClockForward:
      return "clock jumped ahead";
    case Fault::kClockBack:
      return "clock jumped back";
    case Fault::kStopRequest:
      return "stop requested";
    case Fault::kCount:
      break;
  }
  return "?";
}

// Advances the state by a fixed odd step and scrambles it with xor-shifts and multiplies; the same
// seed always yields the same sequence.
uint64_t SimRandom::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string IniText(const TRemDist& ins) {
  // Field needs a non-const TRemDist, hence the copy. Each key but "copies" has a field, so the
  // dereference always has a target.
  TRemDist copy = ins;
  std::string text = "[distribution]\n";
  for (const char* key : kIniKeys) {
    const std::string value =
        std::string(key) == "copies" ? std::to_string(ins.Copies) : *Field(copy, key);
    text += std::string(key) + "=" + value + "\n";
  }
  return text;
}

TRemDist ParseIni(const std::string& text) {
  TRemDist ins;
  // Copies default to 1 when the key is missing, and a value strtol cannot read gives 0.
  ins.Copies = 1;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    // Lines without "=", such as the section header, are skipped. The value keeps everything after
    // the first "=", and unknown keys are ignored.
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "copies") {
      ins.Copies = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
    } else if (std::string* field = Field(ins, key)) {
      *field = value;
    }
  }
  return ins;
}

std::string RecordText(const InstructionRecord& r) {
  std::ostringstream out;
  // Six numbers come first, then the outcome and the reason as the last two lines. ParseRecord
  // reads them back in this order, so the outcome is one line.
  out << r.copies_printed << "\n"
      << r.files_written << "\n"
      << r.output_made << "\n"
      << r.failing_since << "\n"
      << r.attempts << "\n"
      << r.next_attempt << "\n"
      << r.outcome << "\n"
      << r.reason;
  return out.str();
}

InstructionRecord ParseRecord(const std::string& text) {
  InstructionRecord r;
  std::istringstream in(text);
  in >> r.copies_printed >> r.files_written >> r.output_made >> r.failing_since >> r.attempts >>
      r.next_attempt;
  // Skips the newline after next_attempt so the outcome line is read whole.
  in.ignore(1);
  std::getline(in, r.outcome);
  std::getline(in, r.reason);
  return r;
}

std::string SiteFolderOf(const std::string& site) {
  return "/sim/root/system/sites/" + site + "/Distrib/";
}

std::string SentFolderOf(const std::string& site) {
  return SiteFolderOf(site) + "sent/";
}

std::string WebSentFolderOf(const std::string& site) {
  return "/sim/root/system/web/sites/" + site + "/out/sent/";
}

SimWorld::SimWorld(uint64_t seed, const SimSwitches& switches_in)
    : switches(switches_in), faults_(seed ^ 0x66617573ull), book_(seed ^ 0x626f6f6bull) {
  intensity_ = switches.faults ? faults_.Between(0, 3) : 0;
  now = 1797238800;  // a Monday morning in December 2026
}

Life* SimWorld::Find(const std::string& name) {
  for (Life& life : lives) {
    if (life.name == name) return &life;
  }
  return nullptr;
}

Life* SimWorld::ByPrinter(const std::string& printer) {
  for (Life& life : lives) {
    // An empty printer never matches, even when it is what is asked for.
    if (!life.printer.empty() && life.printer == printer) return &life;
  }
  return nullptr;
}

Life* SimWorld::ByTarget(const std::string& folder, const std::string& name, size_t& index) {
  for (Life& life : lives) {
    for (size_t k = 0; k < life.targets.size(); ++k) {
      // Matches on the whole path, folder + name; index gets the target's place within that Life.
      if (life.targets[k].first == folder + name) {
        index = k;
        return &life;
      }
    }
  }
  return nullptr;
}

void SimWorld::MixText(std::string_view text) {
  for (unsigned char c : text) digest_ = (digest_ ^ c) * kPrime;
}

void SimWorld::KeepLine(const std::string& line) {
  // Each line is stamped with the cycle, and it is printed at once only under Keep::kEveryLine.
  const std::string stamped = std::to_string(cycle) + " " + line;
  if (keep == Keep::kEveryLine) std::printf("%s\n", stamped.c_str());
  tail_.push_back(stamped);
  if (tail_.size() > kTailLines) tail_.pop_front();
}

void SimWorld::MaybeCrash(Fault kind, int per_million) {
  if (!faults_on() || !faults_.Chance(per_million)) return;
  Count(kind);
  Crash();
}

void SimWorld::Crash() {
  SimCrash crash;
  // With 300000 per million, about 30% of crashes are power losses. The kind is drawn before the
  // throw, and the catcher reads power_loss.
  crash.power_loss = faults_.Chance(kPowerLossShare);
  if (crash.power_loss) Count(Fault::kPowerLoss);
  Trace(crash.power_loss ? "POWER LOSS" : "CRASH");
  throw crash;
}

void SimWorld::Inside() {
  MaybeCrash(Fault::kCrashInside, 1500 * intensity_);
}

void SimWorld::End() {
  MaybeCrash(Fault::kCrashAfter, 500 * intensity_);
}

int SimWorld::StoreFailure(Op op) {
  if (!faults_on()) return 0;
  // Windows come before chance: while open, a full disk refuses each write and an unreadable
  // window each read. Only after that comes a random failure, 6000 per million per intensity step.
  if (op == Op::kWrite && DiskFull()) {
    Count(Fault::kDiskFull);
    Trace("  ENOSPC (disk full)");
    return ENOSPC;
  }
  if (op == Op::kRead && cycle < unreadable_until_) {
    Count(Fault::kStoreError);
    Trace("  EIO (unreadable)");
    return EIO;
  }
  if (!faults_.Chance(6000 * intensity_)) return 0;
  Count(Fault::kStoreError);
  // Mostly what passes by itself; now and then what someone must mend.
  static const int kRead[] = {EIO, EIO, EMFILE, EACCES};
  static const int kWrite[] = {EIO, ENOSPC, EDQUOT, ENOSPC, EIO, EACCES};
  static const int kMeta[] = {EIO, EBUSY, EIO, EACCES};
  int code = 0;
  switch (op) {
    case Op::kRead:
      code = kRead[faults_.Below(std::size(kRead))];
      break;
    case Op::kWrite:
      code = kWrite[faults_.Below(std::size(kWrite))];
      break;
    case Op::kMeta:
      code = kMeta[faults_.Below(std::size(kMeta))];
      break;
  }
  Trace("  errno ", code);
  return code;
}

bool SimWorld::HalfWay() {
  if (!faults_on() || !faults_.Chance(30000 * intensity_)) return false;
  Count(Fault::kHalfWay);
  Trace("  half-way");
  return true;
}

bool SimWorld::BookFails() {
  if (!switches.book_faults || !faults_on()) return false;
  // The book has its own stream, so its draws never shift the fault stream; a down window fails
  // each entry.
  if (cycle < book_down_until_ || book_.Chance(20000 * intensity_)) {
    Count(Fault::kBookFailure);
    return true;
  }
  return false;
}

bool SimWorld::StopRequest() {
  if (!faults_on() || !faults_.Chance(400 * intensity_)) return false;
  Count(Fault::kStopRequest);
  Trace("STOP REQUESTED");
  return true;
}

bool SimWorld::PrinterStopped(const std::string& printer) const {
  if (!faults_on()) return false;
  const auto it = printer_stopped_until_.find(printer);
  return it != printer_stopped_until_.end() && cycle < it->second;
}

void SimWorld::OpenWindows() {
  if (!faults_on()) return;
  // Each kind of trouble opens with the same chance and replaces any open window. An
  // unreadable_until_ of 13 set in cycle 10 makes reads fail in cycles 10, 11 and 12.
  const int start = 12000 * intensity_;
  if (faults_.Chance(start)) disk_full_until_ = cycle + faults_.Between(1, 5);
  if (faults_.Chance(start)) unreadable_until_ = cycle + faults_.Between(1, 2);
  if (faults_.Chance(start)) server_down_until_ = cycle + faults_.Between(1, 4);
  if (faults_.Chance(start)) acks_refused_until_ = cycle + faults_.Between(1, 6);
  for (const std::string& printer : printers) {
    if (faults_.Chance(start)) printer_stopped_until_[printer] = cycle + faults_.Between(1, 6);
  }
  if (switches.book_faults && book_.Chance(start)) book_down_until_ = cycle + book_.Between(1, 8);
}

void SimWorld::MoveClock() {
  if (!faults_on()) {
    now += 31 * 60;  // past the longest back-off
    return;
  }
  // Each step adds 10 to 300 seconds. A rarer jump goes 1 to 30 hours ahead or, rarer still, 1 to
  // 48 hours back.
  now += faults_.Between(10, 300);
  if (faults_.Chance(10000 * intensity_)) {
    Count(Fault::kClockForward);
    now += faults_.Between(1, 30) * 3600;
    Trace("CLOCK AHEAD");
  } else if (faults_.Chance(3000 * intensity_)) {
    Count(Fault::kClockBack);
    now -= faults_.Between(1, 48) * 3600;
    Trace("CLOCK BACK");
  }
}

void SimWorld::StartSiteCycle(const std::string& site) {
  // Clears the site's moved-on and ended flags for its new cycle; sites never started read as
  // false.
  moved_on_[site] = false;
  ended_[site] = false;
}

bool SimWorld::moved_on(const std::string& site) const {
  const auto it = moved_on_.find(site);
  return it != moved_on_.end() && it->second;
}

bool SimWorld::ended(const std::string& site) const {
  const auto it = ended_.find(site);
  return it != ended_.end() && it->second;
}

void SimWorld::Violation(const std::string& text) {
  // Only the first 20 are kept for the report, but each violation is traced.
  if (violations_.size() < 20)
    violations_.push_back("cycle " + std::to_string(cycle) + ": " + text);
  Trace("VIOLATION ", text);
}

void SimWorld::Output(Life& life, const std::string& what) {
  ++life.outputs;
  ++life.made_now;
  // The outside digest sums up what left the site, output and acks, so two runs can be compared by
  // it.
  outside_digest_ = Mix(outside_digest_, "output " + life.name + " " + what);
  Trace("  OUTPUT ", life.name, " ", what, " (", life.outputs, ")");
  MovedOn(life.site);
  // Output for an instruction already in sent/ is a violation.
  if (disk.Has(SentFolderOf(life.site), life.name)) {
    Violation(life.name + " carried out while it waits in the sent folder");
  }
}

bool SimWorld::OutputInFull(const Life& life) const {
  // In full means at least as many outputs as copies, and each target on disk with its exact
  // bytes, durable or not.
  if (life.outputs < life.copies) return false;
  for (const auto& [path, bytes] : life.targets) {
    const size_t slash = path.rfind('/');
    const std::string* content = disk.Read(path.substr(0, slash + 1), path.substr(slash + 1));
    if (content == nullptr || *content != bytes) return false;
  }
  return true;
}

void SimWorld::Acknowledged(Life& life, const std::string& text, bool taken,
                            const std::string& answer) {
  ++life.acks;
  outside_digest_ = Mix(outside_digest_, "ack " + life.name + " [" + text + "] " + answer);
  Trace("  ACK ", life.name, " [", text, "] ", answer);
  if (Contains(text, kServerMark) || Contains(text, kBookMark)) {
    Violation(life.name + " acknowledged with a text that is not its own: " + text);
  }
  const bool wants_output = life.copies > 0 || !life.targets.empty();
  // Its first word to the server in this process: it was carried out or failed.
  if (!life.told) {
    life.told = true;
    MovedOn(life.site);
  }
  if (text.find(" did not arrive") != std::string::npos && !life.ended) {
    Saw("instruction failed as its data did not arrive");
  }
  // Whatever the server makes of it, no acknowledgement leaves before its
  // instruction's end is on disk: the move to the sent folder, and the output
  // it tells complete (group commit shares the flushes, never skips them).
  const std::string sent = SentFolderOf(life.site);
  if (disk.Has(sent, life.name) && !disk.DurablyHas(sent, life.name)) {
    Violation(life.name + " acknowledged before its move to the sent folder was on disk");
  }
  // An empty text acknowledges completion, so each target must be durable with its bytes; one
  // violation is reported at most.
  if (text.empty()) {
    for (const auto& [path, bytes] : life.targets) {
      const size_t slash = path.rfind('/');
      const std::string* content =
          disk.DurableRead(path.substr(0, slash + 1), path.substr(slash + 1));
      if (content == nullptr || *content != bytes) {
        Violation(life.name + " acknowledged complete before its output was on disk");
        break;
      }
    }
  }
  // The checks below hold only for an ack the server took.
  if (!taken) return;
  const bool in_full = OutputInFull(life);
  if (text.empty() && !in_full) {
    Violation(life.name + " (" + life.kind + ") acknowledged complete without its output in full");
  }
  if (!text.empty() && in_full && wants_output && !life.forgotten) {
    Violation(life.name + " (" + life.kind +
              ") acknowledged failed with its output in full: " + text);
  }
  // A second end that differs from the first is a violation, except after an erase or web end, or
  // once the end was forgotten.
  if (life.ended && life.end != "erased" && life.end != "web" && life.end_text != text &&
      !life.forgotten) {
    Violation(life.name + " acknowledged again with another end: [" + life.end_text + "] then [" +
              text + "]");
  }
  life.ended = true;
  life.pending = false;
  life.end = text.empty() ? "complete" : "failed";
  life.end_text = text;
}

int SimWorld::DurableParts(const Life& life) const {
  const std::string* text = disk.DurableRead(SiteFolderOf(life.site), "." + life.name + ".state");
  if (text == nullptr) return 0;
  const InstructionRecord record = ParseRecord(*text);
  // Once the durable record says the output is made, the output made in this process counts as
  // kept. Otherwise only the copies and files the record counted are kept.
  return record.output_made ? life.made_now : record.copies_printed + record.files_written;
}

// The output a restart no longer knows of is made again, at most once per crash.
// An end the server took but nothing here kept (its move and its record
// refused, the erase of its file lost) is forgotten too: the instruction is
// carried out again and may end otherwise.
void SimWorld::Forget() {
  for (Life& life : lives) {
    const std::string site = SiteFolderOf(life.site);
    // Only instructions still waiting, and not also in sent/, can be carried out again.
    if (disk.Has(SentFolderOf(life.site), life.name) || !disk.Has(site, life.name)) continue;
    const std::string* record = disk.DurableRead(site, "." + life.name + ".state");
    const bool end_kept = record != nullptr && ParseRecord(*record).output_made;
    if (life.told && life.ended && !end_kept && !life.forgotten) {
      life.forgotten = true;
      Trace("  forgotten end of ", life.name);
    }
    if (life.made_now == 0) continue;
    const int kept = DurableParts(life);
    // With 2 outputs made and 1 kept, one extra output is allowed and made_now drops to 1.
    if (kept >= life.made_now) continue;
    ++life.allowed_extra;
    life.forgotten = true;
    life.made_now = kept;
    Trace("  forgotten output of ", life.name);
  }
}

}  // namespace velm::sim
