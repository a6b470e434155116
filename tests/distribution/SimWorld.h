// What the simulation of instruction lives runs in: a seeded source of
// faults, the disk, the clock, the central server's side of each instruction
// and the ledger the oracle judges by. Every number comes from the seed; the
// same seed gives the same world, call for call.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "distribution/DeliverySeams.h"
#include "distribution/SimDisk.h"
#include "distribution/uRemDist.h"

namespace velm::sim {

// splitmix64: the same numbers on every machine, compiler and library.
class SimRandom {
 public:
  explicit SimRandom(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  uint64_t Below(uint64_t bound) { return bound == 0 ? 0 : Next() % bound; }
  int Between(int low, int high) {
    return low + static_cast<int>(Below(static_cast<uint64_t>(high - low + 1)));
  }
  bool Chance(int per_million) { return static_cast<int>(Below(1000000)) < per_million; }

 private:
  uint64_t state_;
};

// A crash point was chosen: the process is gone. Not a std::exception, so no
// handler of the code under test takes it for a failure of a call.
struct SimCrash {
  bool power_loss = false;
};

enum class Fault {
  kStoreError,       // a call on the site's folders fails (EIO, EACCES, EBUSY, ...)
  kDiskFull,         // a write refused by a full disk
  kHalfWay,          // a move fails after its outcome was written
  kCrashBefore,      // the process dies before a call has any effect
  kCrashInside,      // ... between the steps of a call
  kCrashAfter,       // ... after a call's effect, before it returns
  kPowerLoss,        // a crash that also loses what was not flushed
  kPrintPassing,     // the spooler stopped, rejecting or unreachable
  kPrintInFlight,    // the process dies inside a copy
  kBookFailure,      // the operator's records refuse an entry
  kAckRefused,       // the server answers an acknowledgement with an error
  kAckErase,         // ... with ERASE_REMOTE_INIFILE
  kAckNoAnswer,      // ... never answers (it may have taken it)
  kAckAfterCrash,    // ... answers after the process died
  kListingRefused,   // the listing answers with an error
  kListingNoAnswer,  // the listing never answers
  kDownloadBroken,   // a download breaks after some of its files
  kServerStop,       // the listing says INACTIVE
  kClockForward,     // the clock jumps ahead (hours)
  kClockBack,        // the clock jumps back (hours)
  kStopRequest,      // the service is told to stop between two steps
  kCount,
};
const char* FaultName(Fault fault);
using FaultCounts = std::array<int64_t, static_cast<size_t>(Fault::kCount)>;

enum class CrashAt { kBefore, kInside, kAfter };

// One instruction as the server issues it, and what became of it.
struct Life {
  int id = 0;
  std::string site;
  std::string name;  // the instruction file
  std::string kind;  // how it was made, for the figures and the messages
  TRemDist ins;
  std::vector<std::pair<std::string, std::string>> files;  // what the server lists: name, bytes
  // Output asked for: copies printed, or interface files as folder + name with their bytes.
  int copies = 0;
  std::vector<std::pair<std::string, std::string>> targets;
  std::string printer;
  bool can_succeed = true;   // false: it can only end failed
  bool web_sent = false;     // the web side delivered it already
  bool made_before = false;  // its output was made before the simulation began
  int arrives = 0;           // the cycle the server starts listing it

  // The server's side.
  bool pending = false;  // listed until it ends
  bool ended = false;
  std::string end;       // "complete", "failed", "erased", "web"
  std::string end_text;  // the text of the acknowledgement that ended it
  int acks = 0;          // acknowledgements that reached the server
  bool told = false;     // an acknowledgement came since the process started

  // What happened here.
  int outputs = 0;         // copies accepted and interface files written, repeats included
  int made_now = 0;        // outputs the job's memory of it accounts for
  int allowed_extra = 0;   // repeats a crash may cause: one per crash that forgot output
  bool forgotten = false;  // a crash forgot output that was made
};

// The text of an instruction file as the simulation writes it, and back.
std::string IniText(const TRemDist& ins);
TRemDist ParseIni(const std::string& text);

// A record of the job as the simulated store keeps it, and back.
std::string RecordText(const InstructionRecord& record);
InstructionRecord ParseRecord(const std::string& text);

// Folders of a site.
std::string SiteFolderOf(const std::string& site);
std::string SentFolderOf(const std::string& site);
std::string WebSentFolderOf(const std::string& site);
constexpr const char* kRootFolder = "/sim/root/";
// Texts that only the server (or the link) and only the operator's records
// ever produce: an acknowledgement carrying one repeats a foreign answer.
constexpr const char* kServerMark = "SIMSRV";
constexpr const char* kBookMark = "SIMBOOK";

struct SimSwitches {
  bool faults = true;       // false: a world without faults
  bool book_faults = true;  // the operator's records may fail
  // Breaks one promise of a fake, so the tests can see the oracle catch it.
  enum class Sabotage {
    kNone,
    kSpoolerPrintsTwice,
    kServerForgetsAcks,
    kOutcomeForgotten,
    kSyncForgotten,  // Sync flushes nothing
  };
  Sabotage sabotage = Sabotage::kNone;
};

class SimWorld {
 public:
  SimWorld(uint64_t seed, const SimSwitches& switches);

  SimDisk disk;
  int64_t now = 0;
  int cycle = 0;
  std::vector<Life> lives;
  std::set<std::string> printers;  // queues that exist
  int listing_limit = 8;           // entries one listing carries
  enum class Order { kGrouped, kDataFirst, kShuffled } order = Order::kGrouped;
  const SimSwitches switches;

  Life* Find(const std::string& name);
  Life* ByPrinter(const std::string& printer);
  // The life and the index of its target written to folder + name; nullptr when none.
  Life* ByTarget(const std::string& folder, const std::string& name, size_t& index);

  // Faults, all drawn here. `Begin` (which traces the call) and `End` are the
  // crash points before and after a call's effect, `Inside` those between its steps.
  template <typename... Parts>
  void Begin(const Parts&... call) {
    Trace(call...);
    MaybeCrash(Fault::kCrashBefore, 500 * intensity_);
  }
  void Inside();
  void End();
  // An errno for a call that reads, writes or renames/erases; 0 when it goes through.
  enum class Op { kRead, kWrite, kMeta };
  int StoreFailure(Op op);
  bool HalfWay();
  bool BookFails();
  bool StopRequest();
  int printer_passing_permille() const;
  // The server's and the spooler's choices, drawn from the fault stream.
  SimRandom& faults() { return faults_; }
  bool faults_on() const { return faults_on_ && switches.faults; }
  int intensity() const { return intensity_; }
  void Count(Fault fault) { ++counts_[static_cast<size_t>(fault)]; }
  const FaultCounts& counts() const { return counts_; }
  // Situations worth counting that are no fault of their own.
  void Saw(const char* situation) { ++situations_[situation]; }
  const std::map<std::string, int64_t>& situations() const { return situations_; }
  [[noreturn]] void Crash();

  // Windows of faults, opened at the start of a cycle.
  void OpenWindows();
  void StopFaults() { faults_on_ = false; }
  bool DiskFull() const { return faults_on() && cycle < disk_full_until_; }
  bool ServerDown() const { return faults_on() && cycle < server_down_until_; }
  bool AcksRefused() const { return faults_on() && cycle < acks_refused_until_; }
  bool PrinterStopped(const std::string& printer) const;
  void MoveClock();

  // The ledger.
  void Output(Life& life, const std::string& what);
  void Acknowledged(Life& life, const std::string& text, bool taken, const std::string& answer);
  // For the pacing rule: something of the site moved on in this cycle (an
  // output, a failure told, a web-side delivery dropped), or even reached the
  // sent folder or the server's end.
  void MovedOn(const std::string& site) { moved_on_[site] = true; }
  void Ended(const std::string& site) { moved_on_[site] = ended_[site] = true; }
  void StartSiteCycle(const std::string& site);
  bool moved_on(const std::string& site) const;
  bool ended(const std::string& site) const;
  bool OutputInFull(const Life& life) const;
  // After a crash or a stop: what each instruction can still remember of its output.
  void Forget();
  void Violation(const std::string& text);
  const std::vector<std::string>& violations() const { return violations_; }

  // Every call and its result: a digest for replays, the last lines for
  // messages. The parts (texts and numbers) are joined only when a line is kept.
  template <typename... Parts>
  void Trace(const Parts&... parts) {
    (MixPart(parts), ...);
    MixPart("\n");
    if (keep == Keep::kDigest) return;
    std::string line;
    (Append(line, parts), ...);
    KeepLine(line);
  }
  uint64_t digest() const { return digest_; }
  // What the outside saw: acknowledgements taken and outputs made.
  uint64_t outside_digest() const { return outside_digest_; }
  const std::deque<std::string>& tail() const { return tail_; }
  // What the trace keeps besides the digest: nothing, the last lines, or every
  // line printed as it comes.
  enum class Keep { kDigest, kTail, kEveryLine } keep = Keep::kDigest;

 private:
  void MaybeCrash(Fault kind, int per_million);
  template <typename Part>
  void MixPart(const Part& part) {
    if constexpr (std::is_arithmetic_v<Part>) {
      MixText(std::to_string(part));
    } else {
      MixText(part);
    }
  }
  template <typename Part>
  static void Append(std::string& line, const Part& part) {
    if constexpr (std::is_arithmetic_v<Part>) {
      line += std::to_string(part);
    } else {
      line += part;
    }
  }
  void MixText(std::string_view text);
  void KeepLine(const std::string& line);
  int DurableParts(const Life& life) const;

  SimRandom faults_;
  SimRandom book_;  // its own stream: the records' faults change nothing else
  bool faults_on_ = true;
  int intensity_ = 0;
  int disk_full_until_ = -1;
  int unreadable_until_ = -1;
  int server_down_until_ = -1;
  int acks_refused_until_ = -1;
  int book_down_until_ = -1;
  std::map<std::string, int> printer_stopped_until_;
  FaultCounts counts_ = {};
  std::map<std::string, int64_t> situations_;
  std::map<std::string, bool> moved_on_, ended_;
  std::vector<std::string> violations_;
  uint64_t digest_ = 1469598103934665603ull;
  uint64_t outside_digest_ = 1469598103934665603ull;
  std::deque<std::string> tail_;
};

}  // namespace velm::sim
