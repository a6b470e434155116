/*
 * Drives one fault campaign against a live installation. SetUp mounts small tmpfs file systems
 * over the OUT and site folders, prepares a file watch, a journal tail and a run counter, and
 * starts the service with a short back-off. Each planned window then goes through OpenWindow
 * (arrivals placed, faults switched on), LiveThrough (the service kept alive, with at most one
 * SIGKILL) and CloseWindow (faults switched off). Finish lets the service work until every
 * instruction has ended or a bound is hit, and Gather collects printed documents, renames,
 * outputs, leftovers and table checks. The shared set `open_` is filled as instructions arrive and
 * emptied by NoteEnded.
 */
#include "support/FaultCampaign.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/ChaosSupport.h"
#include "support/E2EInstallation.h"
#include "support/OutputWatch.h"
#include "support/PgCluster.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The longest back-off the service is given (VELM_TEST_BACKOFF_SECONDS): a
// window is judged for pacing only from this long after it opens. Several
// runs long, as the real back-off (a minute, doubling) is many runs long: a
// postponed instruction that is due again holds back its site's listing for
// that cycle.
constexpr auto kBackoffCap = 2s;
// Added to kBackoffCap to give a window's check_from: a window opening at 10:00:00.000 is judged
// from 10:00:02.200.
constexpr auto kCheckMargin = 200ms;
constexpr auto kUnitRestartDelay = 500ms;  // the unit's RestartSec, shortened
// Exit statuses (service/ExitStatus.h) after which the unit does not start
// the service again.
constexpr int kExitOk = 0, kExitServerStop = 77, kExitUnusable = 78;

// One hidden file that takes every byte a file system has left, while it is
// held; freed again, the file system has its room back.
class DiskFiller {
 public:
  // The filler's name is appended to `folder` as it stands, so `folder` must end in "/" for the
  // file to lie inside it; the Driver passes "OUT/" and "system/sites/".
  explicit DiskFiller(const std::string& folder) : path_(folder + ".campaign-filler") {}
  // Freeing on destruction gives the space back even when the campaign ends by an exception while
  // a window is open.
  ~DiskFiller() { Free(); }
  DiskFiller(const DiskFiller&) = delete;
  DiskFiller& operator=(const DiskFiller&) = delete;

  // Fill preallocates what fstatvfs reports as available (f_bavail * f_frsize, e.g. 1000 blocks of
  // 4096 bytes asks for 4,096,000 bytes), then writes past the end until no more fits. O_TRUNC
  // means a second Fill starts from an empty file rather than adding to the first.
  void Fill() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path_ + ": " + std::strerror(errno));
    struct statvfs fs = {};
    if (::fstatvfs(fd, &fs) == 0 && fs.f_bavail > 0) {
      posix_fallocate(fd, 0, static_cast<off_t>(fs.f_bavail * fs.f_frsize));
    }
    // What the allocation left, to the last byte.
    const std::string block(4096, 'F');
    // Writing starts after the allocated range: bytes written inside it would take no new room.
    off_t at = ::lseek(fd, 0, SEEK_END);
    // Whole 4096-byte blocks are written first until one no longer fits; the 1-byte pass then
    // takes the remainder. A short write only advances `at` by what was written.
    for (size_t size : {block.size(), size_t{1}}) {
      ssize_t wrote;
      while ((wrote = ::pwrite(fd, block.data(), size, at)) > 0) at += wrote;
    }
    ::close(fd);
  }
  // Fill closes its descriptor, so unlinking releases the room at once; unlinking a file that is
  // not there does no harm, so CloseWindow can call this for every window.
  void Free() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

// Runs the service has ended ("run: B" lines of its trace file), read as
// the file grows; the trace is moved to ".1" at its size limit.
class RunCounter {
 public:
  explicit RunCounter(std::string trace) : path_(std::move(trace)) {}

  // A missing trace leaves the count as it was. A file shorter than the bytes already read means
  // it was moved aside: the rest of ".1" is read from the old offset, then the new file from its
  // start. For example, offset 5000 and a 300-byte file: ".1" is read from 5000, then the new file
  // from 0.
  int Count() {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return count_;
    if (static_cast<size_t>(st.st_size) < offset_) {
      Consume(path_ + ".1");
      offset_ = 0;
    }
    Consume(path_);
    return count_;
  }

 private:
  void Consume(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // no line end yet: still being written
      // The 1 is the line end that getline drops; a line without one is not counted, so the offset
      // stays at its start and it is read whole next time.
      offset_ += line.size() + 1;
      if (line.find("run: B") != std::string::npos) ++count_;
    }
  }

  std::string path_;
  // Bytes consumed of the current trace file; reset to 0 when it is moved aside.
  size_t offset_ = 0;
  // Cumulative over moves of the trace, so callers take differences between two Count() results.
  int count_ = 0;
};

// A missing field reads as "", which equals no name the callers compare with.
std::string Field(const JournalEntry& e, const char* name) {
  auto it = e.find(name);
  return it == e.end() ? "" : it->second;
}

// The events a kill can follow: an acknowledgement request, or a download whose file name ends in
// ".ini" and is longer than ".ini" itself.
bool DownloadOrAcknowledgement(const JournalEntry& e) {
  const std::string name = Field(e, "filename");
  return Field(e, "request") == "RemoteDistributionComplete" ||
         (Field(e, "kind") == "download" && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".ini") == 0);
}

class Driver {
 public:
  // Only references to the plan, printer, queue and options are kept; they must outlive the
  // Driver, which RunFaultCampaign makes and discards within one call.
  Driver(const FaultPlan& plan, SocketPrinter& printer, const CupsQueue& queue,
         const CampaignOptions& options)
      : plan_(plan), printer_(printer), queue_(queue), options_(options) {}

  // Each window's record is appended only after CloseWindow, so a throw mid-window leaves it out.
  // Elapsed time covers setup and gathering as well as the windows. The outcome is moved out at
  // the end.
  CampaignOutcome Run() {
    const auto started = Steady::now();
    SetUp();
    for (const PlannedWindow& w : plan_.windows) {
      WindowRecord record;
      record.index = w.index;
      record.faults = w.faults;
      OpenWindow(w);
      LiveThrough(w, record);
      CloseWindow(w);
      outcome_.record.windows.push_back(record);
    }
    Finish();
    Gather();
    outcome_.elapsed = std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - started);
    return std::move(outcome_);
  }

 private:
  // run_secs = 1 gives the short runs the windows count on. A PostgreSQL cluster and database are
  // made only in remote mode, and `cluster_` stays null otherwise.
  void SetUp() {
    E2EOptions options;
    options.sitelist = SiteListOf(plan_.workload);
    options.run_secs = 1;
    if (options_.remote) {
      cluster_ = std::make_unique<PgCluster>();
      options.remote_server = cluster_->NewDatabase();
    }
    e2e_ = std::make_unique<E2EInstallation>(options);
    // Mounted for the whole campaign: what is written there must stay.
    out_fs_ = std::make_unique<ScopedTmpfs>(e2e_->root() + "OUT", "64m");
    sites_fs_ = std::make_unique<ScopedTmpfs>(e2e_->root() + "system/sites", "32m");
    // Without both mounts the disk-full faults could not be confined to these folders, so the
    // campaign stops here.
    for (const ScopedTmpfs* fs : {out_fs_.get(), sites_fs_.get()}) {
      if (!fs->mounted()) throw std::runtime_error(fs->error());
    }
    out_filler_ = std::make_unique<DiskFiller>(e2e_->root() + "OUT/");
    sites_filler_ = std::make_unique<DiskFiller>(e2e_->root() + "system/sites/");
    std::set<std::string> folders;
    for (const ChaosInstruction& c : plan_.workload) {
      for (const std::string& target : {c.target, c.target2}) {
        // The folder part of each target with its trailing "/": "OUT/a/b.txt" gives root +
        // "OUT/a/"; a target without "/" gives the root itself.
        if (!target.empty()) folders.insert(e2e_->root() + target.substr(0, target.rfind('/') + 1));
      }
    }
    // OutputWatch requires existing folders, so they are made before it is built.
    for (const std::string& folder : folders) std::filesystem::create_directories(folder);
    watch_ =
        std::make_unique<OutputWatch>(std::vector<std::string>(folders.begin(), folders.end()));
    tail_ = std::make_unique<JournalTail>(e2e_->sim().dir() + ".journal.jsonl");
    runs_ = std::make_unique<RunCounter>(e2e_->install().bin() + "debug.log");
    outcome_.record.workload = plan_.workload;
    outcome_.record.data_never_offered = plan_.data_never_offered;
    outcome_.record.cycle_bound = options_.cycle_bound;
    Start();
  }

  // The pauses before downloads shortened to one tick (1/18 s) from a second
  // and half a second: a window then holds several runs of every site.
  void Start() {
    // Every start, including those after kills and unit-style restarts, goes through here, so the
    // same environment holds for every run.
    e2e_->StartService(
        {{"VELM_TEST_BACKOFF_SECONDS", std::to_string(std::chrono::seconds(kBackoffCap).count())},
         {"VELM_TEST_DOWNLOAD_WAIT_TICKS", "1"}});
  }

  // Arrivals are placed before the faults are switched on, so this window's faults already apply
  // to them. The last argument leaves out the data file of instructions in data_never_offered.
  void OpenWindow(const PlannedWindow& w) {
    for (int i : w.arrivals) {
      const ChaosInstruction& c = plan_.workload[i];
      PlaceInstruction(e2e_->sim(), c, queue_.name(), plan_.data_never_offered.count(i) == 0);
      outcome_.record.arrival_window[i] = w.index;
      open_.insert(i);
    }
    // The simulator's fault text is replaced as a whole, so faults of the previous window do not
    // carry over.
    e2e_->sim().SetFaults(w.SimFaultLines());
    if (w.faults.count(FaultKind::kInterfaceDiskFull)) out_filler_->Fill();
    if (w.faults.count(FaultKind::kSiteDiskFull)) sites_filler_->Fill();
    if (w.faults.count(FaultKind::kQueueStopped)) RunCupsTool("cupsdisable", {queue_.name()});
    if (w.faults.count(FaultKind::kQueueRejecting)) RunCupsTool("cupsreject", {queue_.name()});
    // `cluster_` exists only when SetUp made it in remote mode.
    if (w.faults.count(FaultKind::kDatabaseRestart)) cluster_->Stop("immediate");
  }

  void CloseWindow(const PlannedWindow& w) {
    // An empty fault text turns off every simulator-side fault.
    e2e_->sim().SetFaults("");
    // Both fillers are freed whatever the window held; Free on a file that is not there is
    // harmless.
    out_filler_->Free();
    sites_filler_->Free();
    if (w.faults.count(FaultKind::kQueueStopped)) RunCupsTool("cupsenable", {queue_.name()});
    if (w.faults.count(FaultKind::kQueueRejecting)) RunCupsTool("cupsaccept", {queue_.name()});
    // pg_ctl start waits for the server (up to 60 s) before the next window opens.
    if (w.faults.count(FaultKind::kDatabaseRestart)) cluster_->Start();
  }

  // The window's length of service life, with its kill, if any.
  void LiveThrough(const PlannedWindow& w, WindowRecord& record) {
    const auto start = Steady::now();
    record.start = WallClock::now();
    record.check_from = record.start + kBackoffCap + kCheckMargin;
    tail_->NewEntries();  // a kill after an event waits for one of this window
    bool kill_due = w.faults.count(FaultKind::kKill) != 0;
    std::optional<Steady::time_point> kill_at;
    // A timed kill has a fixed instant into the window. An after-event kill gets its instant only
    // when the first matching journal entry appears, `kill_at` after it, and entries are scanned
    // only until then.
    if (kill_due && !w.kill_after_event) kill_at = start + w.kill_at;
    std::optional<int> runs_at_check;
    auto last_scan = Steady::time_point();
    while (Steady::now() < start + w.length) {
      if (kill_due && w.kill_after_event && !kill_at) {
        for (const JournalEntry& e : tail_->NewEntries()) {
          if (DownloadOrAcknowledgement(e)) kill_at = Steady::now() + w.kill_at;
        }
      }
      if (kill_due && kill_at && Steady::now() >= *kill_at) {
        Kill(w.kill_after_event);
        // Cleared after one kill, so a window never kills twice.
        kill_due = false;
      }
      KeepRunning();
      // Taken once per window: the run count at check_from, and which still-open instructions had
      // their ini file in the site folder at that moment.
      if (!runs_at_check && WallClock::now() >= record.check_from) {
        runs_at_check = runs_->Count();
        for (int i : open_) {
          const ChaosInstruction& c = plan_.workload[i];
          if (Exists(e2e_->SiteFolder(c.site) + c.ini)) record.in_site_folder.insert(i);
        }
      }
      if (Steady::now() - last_scan >= 100ms) {
        // No run count is passed, so instructions that end during the windows get an end time but
        // no runs_to_end.
        NoteEnded(std::nullopt);
        last_scan = Steady::now();
      }
      std::this_thread::sleep_for(5ms);
    }
    if (kill_due) Kill(false);  // no event came: at the window's end
    record.end = WallClock::now();
    // Runs ended between check_from and the window's end; 0 when the window was shorter than the
    // 2.2 s before checking.
    record.runs_checked = runs_at_check ? runs_->Count() - *runs_at_check : 0;
  }

  void Kill(bool after_event) {
    // A service already down is neither recorded nor restarted here; KeepRunning, called right
    // after, handles it.
    if (!e2e_->ServiceRunning()) return;
    outcome_.record.kills.push_back(WallClock::now());
    e2e_->service().Signal(SIGKILL);
    if (!e2e_->service().WaitExit(10s)) throw std::runtime_error("killed service did not end");
    ++outcome_.kills;
    outcome_.kills_after_event += after_event ? 1 : 0;
    // Started again without the unit's delay.
    Start();
  }

  // A service that ended when nobody stopped it is started again as its unit
  // would be (Restart=on-failure, RestartPreventExitStatus=77 78), a little
  // later; one that its unit would leave down is a finding, and is started
  // all the same so that the campaign goes on.
  void KeepRunning() {
    if (e2e_->ServiceRunning()) return;
    ChildProcess& service = e2e_->service();
    // Only a normal exit with 0, 77 or 78 counts as left down; an end for which Exited() is false
    // is recorded as a unit restart.
    const bool left_down = service.Exited() && (service.ExitCode() == kExitOk ||
                                                service.ExitCode() == kExitServerStop ||
                                                service.ExitCode() == kExitUnusable);
    const std::string err = service.Stderr();
    // Only the last 600 characters of stderr are kept: 1000 characters give those from 400 on.
    const std::string what =
        service.Describe() + ": " + err.substr(err.size() > 600 ? err.size() - 600 : 0);
    (left_down ? outcome_.self_ended : outcome_.unit_restarts).push_back(what);
    // The whole loop waits here, so window time also passes while the service is down.
    std::this_thread::sleep_for(kUnitRestartDelay);
    Start();
  }

  // Ended means the simulator holds the acknowledged ini file while neither the site folder nor
  // the sent folder still has a copy.
  bool Ended(const ChaosInstruction& c) const {
    return Exists(e2e_->sim().AckedFolder(c.site) + c.ini) &&
           !Exists(e2e_->SiteFolder(c.site) + c.ini) && !Exists(e2e_->SentFolder(c.site) + c.ini);
  }

  // `runs_since_faults`: set once the faults have stopped.
  void NoteEnded(std::optional<int> runs_since_faults) {
    for (auto it = open_.begin(); it != open_.end();) {
      if (!Ended(plan_.workload[*it])) {
        ++it;
        continue;
      }
      // Each instruction gets one end time, as it leaves `open_` here; erase returns the next
      // iterator for the loop.
      outcome_.record.ended[*it] = WallClock::now();
      if (runs_since_faults) outcome_.record.runs_to_end[*it] = *runs_since_faults;
      it = open_.erase(it);
    }
  }

  // Checks every site of the workload, so files of instructions that already ended, or were never
  // tracked, keep this false.
  bool SiteFoldersEmpty() const {
    for (const ChaosInstruction& c : plan_.workload) {
      if (!E2EInstallation::FilesIn(e2e_->SiteFolder(c.site)).empty() ||
          !E2EInstallation::FilesIn(e2e_->SentFolder(c.site)).empty()) {
        return false;
      }
    }
    return true;
  }

  // The faults have stopped: the service finishes what is left.
  void Finish() {
    // Starts a service that was down when the last window closed before the runs are counted from
    // here.
    KeepRunning();
    const int from = runs_->Count();
    const auto limit = Steady::now() + options_.finish_limit;
    // With the default cycle bound of 16, 42 runs after the faults stopped end the wait even if
    // work remains.
    const int hopeless = 2 * options_.cycle_bound + 10;
    while (Steady::now() < limit) {
      const int runs = runs_->Count() - from;
      // The run count passed here becomes runs_to_end for instructions ending now.
      NoteEnded(runs);
      if (open_.empty() && SiteFoldersEmpty()) break;
      if (runs > hopeless) break;
      KeepRunning();
      std::this_thread::sleep_for(100ms);
    }
    outcome_.stop = e2e_->StopService();
  }

  void Gather() {
    CampaignRecord& record = outcome_.record;
    size_t copies = 0;
    for (const ChaosInstruction& c : plan_.workload) {
      // Only instructions that print and whose data was offered can produce documents; their
      // copies are summed.
      if (c.print && !plan_.data_never_offered.count(c.index)) copies += c.copies;
    }
    printer_.WaitForDocuments(copies, 60s);
    queue_.WaitUntilIdle(30s);
    std::this_thread::sleep_for(500ms);  // a repeated copy still on its way
    const auto wall_now = WallClock::now();
    const auto printer_now = SocketPrinter::Clock::now();
    for (const SocketPrinter::Document& d : printer_.Documents()) {
      record.documents.push_back(
          {d.bytes,
           wall_now - std::chrono::duration_cast<WallClock::duration>(printer_now - d.last_byte)});
    }
    record.journal = e2e_->Journal();
    const std::string& root = e2e_->root();
    for (const auto& [path, instants] : watch_->Renames()) {
      // Only paths under the root are kept, stored relative to it, like the targets.
      if (path.rfind(root, 0) == 0) record.renames[path.substr(root.size())] = instants;
    }
    for (const ChaosInstruction& c : plan_.workload) {
      for (const std::string& target : {c.target, c.target2}) {
        if (!target.empty() && Exists(root + target))
          record.outputs[target] = ReadFile(root + target);
      }
      for (const std::string& folder : {e2e_->SiteFolder(c.site), e2e_->SentFolder(c.site)}) {
        for (const std::string& name : E2EInstallation::FilesIn(folder)) {
          // Sites shared by several instructions are listed once per instruction, hence the sort
          // and unique below.
          record.left_behind.push_back(folder.substr(root.size()) + name);
        }
      }
    }
    std::sort(record.left_behind.begin(), record.left_behind.end());
    record.left_behind.erase(std::unique(record.left_behind.begin(), record.left_behind.end()),
                             record.left_behind.end());
    // Hidden files under OUT/ are added after duplicates are removed, so they are not merged with
    // them.
    for (const std::string& hidden : HiddenFilesBelow(root + "OUT/")) {
      record.left_behind.push_back(hidden.substr(root.size()));
    }
    if (watch_->Overflowed()) {
      outcome_.unsound_tables.push_back(
          "(inotify dropped events: output counts are a lower bound)");
    }

    // The table checks run on the local type only.
    if (!options_.remote) {
      for (const std::string& table :
           {e2e_->install().shared() + "JOBCTRL.ADT",
            root + "system/logs/VMREMDIST/" + E2EInstallation::kDay + ".ADT"}) {
        const std::string result = TableIntegrity(table);
        if (result != "ok") outcome_.unsound_tables.push_back(table + ": " + result);
      }
    }
    // Keeping happens before the job row is read, so the copies are made whatever the row holds.
    if (const char* keep = std::getenv("VELM_CAMPAIGN_KEEP")) Keep(keep);
    const std::string status = e2e_->JobRow()["STATUS"];
    // After StopService the job row is expected to read "Stopped"; anything else is reported with
    // the table findings.
    if (status != "Stopped") outcome_.unsound_tables.push_back("job row STATUS " + status);
    const std::string err = e2e_->service().Stderr();
    // Only the last 4000 characters of stderr are kept.
    outcome_.diagnostics = "--- service stderr (end)\n" +
                           err.substr(err.size() > 4000 ? err.size() - 4000 : 0) +
                           "\n--- job row ERRORDESC " + e2e_->JobRow()["ERRORDESC"] + "\n";
  }

  // What a reader of a failure needs, copied before the installation goes.
  void Keep(const std::string& folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    std::ofstream log(folder + "/log.txt");
    for (TableRow& row : e2e_->LogEntries()) log << row["TIME"] << " " << row["MSG"] << "\n";
    std::ofstream(folder + "/errors.txt") << e2e_->ErrorFile(2);
    for (const auto& [from, to] : {std::pair{e2e_->sim().dir() + ".journal.jsonl", "journal.jsonl"},
                                   {e2e_->install().bin() + "debug.log", "debug.log"}}) {
      // Copy errors land in `ec`, so a missing file is passed over and the other one is still
      // copied.
      std::error_code ec;
      fs::copy_file(from, folder + "/" + to, fs::copy_options::overwrite_existing, ec);
    }
    auto stamp = [](Instant at) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
      // Seconds and three-digit milliseconds: 1234005 ms gives 1000 + 5 = 1005, whose last three
      // digits make "1234.005".
      return std::to_string(ms.count() / 1000) + "." +
             std::to_string(1000 + ms.count() % 1000).substr(1);
    };
    std::ofstream windows(folder + "/windows.txt");
    for (const WindowRecord& w : outcome_.record.windows) {
      windows << "window " << w.index << " " << stamp(w.start) << " .. " << stamp(w.end) << ", "
              << w.runs_checked << " runs judged:";
      for (FaultKind k : w.faults) windows << " " << FaultKindName(k) << ";";
      windows << "\n";
    }
    for (const Instant& k : outcome_.record.kills) windows << "kill " << stamp(k) << "\n";
  }

  // References to the caller's objects; they must outlive the Driver.
  const FaultPlan& plan_;
  SocketPrinter& printer_;
  const CupsQueue& queue_;
  const CampaignOptions& options_;
  // Null unless options_.remote.
  std::unique_ptr<PgCluster> cluster_;
  std::unique_ptr<E2EInstallation> e2e_;
  std::unique_ptr<ScopedTmpfs> out_fs_, sites_fs_;
  std::unique_ptr<DiskFiller> out_filler_, sites_filler_;
  std::unique_ptr<OutputWatch> watch_;
  std::unique_ptr<JournalTail> tail_;
  std::unique_ptr<RunCounter> runs_;
  // Workload indices placed at the server and not yet ended.
  std::set<int> open_;
  CampaignOutcome outcome_;
};

}  // namespace

CampaignOutcome RunFaultCampaign(const FaultPlan& plan, SocketPrinter& printer,
                                 const CupsQueue& queue, const CampaignOptions& options) {
  // A fresh Driver for each campaign, run once.
  return Driver(plan, printer, queue, options).Run();
}

}  // namespace velm::test
