// The whole service on one machine, for end-to-end tests: a temp installation
// whose keys and login match a running central-sim, a JobCtrl row for
// VMREMDIST, the real vmremdist program run as a child process, and readers
// for everything it leaves behind (site folders, the simulator's journal, the
// job row, the day's log table, the error files, the trace file).
//
//   test::E2EInstallation e2e({.sitelist = "S1,S2"});
//   e2e.sim().PutFile("S1", "r1.dat", bytes);
//   e2e.sim().PutFile("S1", "r1.ini", test::InstructionText({{"datafilename", "r1.dat"}, ...}));
//   e2e.StartService();
//   ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Acks("r1.ini").size() >= 2; }));
//   e2e.StopService();
//
// The service runs with its clock at kFakeNow (VELM_FAKE_NOW), so the day's
// folder tokens and log table names are fixed. Every instance has its own
// folders, simulator port and processes; tests may run in parallel processes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/CentralSim.h"
#include "support/ChildProcess.h"
#include "support/TableFile.h"
#include "support/TempInstallation.h"

namespace velm::test {

struct E2EOptions {
  std::string sitelist = "S1";  // the value of "sitelist=" in the row's INIPARAMS
  int run_secs = 1;
  std::string server_name = "E2E-HOST";    // the row's SERVERNAME, sent with listings
  std::vector<std::string> sim_args = {};  // more central-sim options
  std::vector<std::string> params = {};    // more lines of INIPARAMS ("name=value")
  std::string program_name = "vmremdist";  // the job code is its upper-case form
  // A libpq connection string: the remote server type, with every table there.
  std::string remote_server = {};
  // A program the service runs under (a tracer), with its arguments; the
  // service's path and nothing else follow them.
  std::vector<std::string> wrapper = {};
};

class E2EInstallation {
 public:
  static constexpr char kFakeNow[] = "2026-12-14 09:05:30";
  static constexpr char kDay[] = "261214";  // the six digits of kFakeNow's day

  explicit E2EInstallation(E2EOptions options = {});
  ~E2EInstallation();
  E2EInstallation(const E2EInstallation&) = delete;
  E2EInstallation& operator=(const E2EInstallation&) = delete;

  TempInstallation& install() { return *install_; }
  CentralSim& sim() { return *sim_; }
  const std::string& root() const { return install_->root(); }
  std::string JobCode() const;

  // Starts vmremdist (after a previous stop, again on the same installation).
  void StartService(const std::map<std::string, std::string>& env = {});
  // The service's clock now ("YYYY-MM-DD hh:mm:ss"): kFakeNow at the first
  // start, running on in real time across later starts, so that a restarted
  // service does not go back in time (jobctl runs on it too).
  std::string ServiceClock() const;
  // Sets a file's times `seconds` before the service's clock (not the
  // machine's): ages the service compares are then what the test says.
  void AgeFile(const std::string& path, int64_t seconds) const;
  // SIGTERM, then waits for the process to end; returns its exit description
  // ("exit 0" for a clean stop).
  std::string StopService();
  ChildProcess& service() { return *service_; }
  bool ServiceRunning() const;

  // Polls `condition` until it holds; false after `timeout`.
  static bool WaitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Folders of the service's side; each ends in "/".
  std::string SiteFolder(const std::string& site) const;     // system/sites/<site>/Distrib/
  std::string SentFolder(const std::string& site) const;     // ... + "sent/"
  std::string WebSentFolder(const std::string& site) const;  // system/web/sites/<site>/out/sent/
  // Names of the files (not folders) in `folder`, hidden ones included, sorted.
  static std::vector<std::string> FilesIn(const std::string& folder);

  // The simulator's journal: its complete lines, then those of one kind.
  std::vector<JournalEntry> Journal() const;
  std::vector<JournalEntry> Acks(const std::string& ini_name = "") const;  // acknowledgements
  std::vector<JournalEntry> Listings(const std::string& site = "") const;  // download requests
  std::vector<JournalEntry> Downloads(const std::string& file_name = "") const;

  // The job's row and log, read from the table files as an operator would.
  TableRow JobRow() const;
  // Sets the operator's stop flag in the row, as an operator's tool would.
  void SetStopFlag() const;
  std::vector<TableRow> LogEntries() const;  // the day kDay, in the order written
  std::vector<std::string> LogMessages() const;
  std::string ErrorFile(int number) const;  // kDay + ".1" or ".2"; empty when missing
  std::string TraceText() const;            // debug.log beside the program
  // Runs that went to their end ("run: C" lines of the trace file).
  size_t CompletedRuns() const;
  // Files the simulator still offers `site` (acknowledged ones have left).
  std::vector<std::string> PendingAtServer(const std::string& site) const;

  // Everything worth seeing when a wait fails.
  std::string Diagnostics() const;

 private:
  E2EOptions options_;
  std::unique_ptr<TempInstallation> install_;
  std::unique_ptr<CentralSim> sim_;
  std::unique_ptr<ChildProcess> service_;
  std::chrono::steady_clock::time_point first_start_{};
};

// The text of an instruction file: section "distribution" with the keys in
// the order given.
std::string InstructionText(const std::vector<std::pair<std::string, std::string>>& keys);

// `size` bytes of every value 0..255, in an order that depends on `seed`.
std::string TestBytes(size_t size, unsigned seed);

// QueryTableFile (support/TableFile.h) for a table on the database server, named by its path
// relative to the root (`sql_after_from` follows "SELECT * FROM <table>"); column names
// upper-cased, NULL as "", no rows when the table is not there.
std::vector<TableRow> QueryServerTable(const std::string& conninfo, const std::string& path_key,
                                       const std::string& sql_after_from);

// Milliseconds between two journal "time" stamps (b - a).
long long JournalMillisBetween(const JournalEntry& a, const JournalEntry& b);

}  // namespace velm::test
