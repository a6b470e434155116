/*
 * Builds a throwaway installation of the service next to a simulated central server, runs the real
 * program in it and reads back what happened. The constructor installs the program, starts the
 * simulator with the installation's stored login and keys, writes the settings that point the
 * service at it (and at a PostgreSQL server when one is given), and adds the job row last.
 * StartService runs the program with a fake clock that ServiceClock and AgeFile share: kFakeNow
 * plus the real time since the first start. Results come from the simulator's JSON-lines journal
 * (Acks, Listings, Downloads), from the job and log tables, local or on the server, and from the
 * service's debug trace (CompletedRuns).
 */
#include "e2esupport/E2EInstallation.h"

#include <signal.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/uGlobal.h"
#include "db/AdsPgEngine.h"
#include "db/JobCtrl0.h"
#include "db/TableEngine.h"
#include "util/Text.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;

// How long StopService waits after SIGTERM before reporting the service still running.
constexpr auto kStopTimeout = 30s;  // the unit's stop limit

// The job row the service looks for, written through the table layer so the
// table file has the layout the service expects.
void AddJobRow(const std::string& root, const E2EOptions& options) {
  // The global Source is switched for the table calls and restored on both return paths, so later
  // table use in the test process sees it unchanged.
  GlobalSettings& g = Globals();
  const std::string saved_source = g.Source;
  g.Source = "2";
  // With a remote server the table engine is swapped for this call and reset to null on both
  // return paths.
  if (!options.remote_server.empty())
    SetTableEngine(std::make_unique<AdsPgEngine>(options.remote_server, "", root));
  JobCtrl_Table table;
  table.OpenJobCtrl(0, root + "system/shared/");
  // On a server another machine may have made the row: both then run it.
  if (table.FindKey({UpperCase(options.program_name)})) {
    table.CloseTable();
    SetTableEngine(nullptr);
    g.Source = saved_source;
    return;
  }
  table.Append();
  table.sStr("CODE", UpperCase(options.program_name));
  table.sStr("DESC", "Remote distribution");
  table.sInt("RUNSECS", options.run_secs);
  // Parameters joined with CRLF: sitelist "S1" and params {"a=1"} give "sitelist=S1\r\na=1\r\n".
  std::string params = "sitelist=" + options.sitelist + "\r\n";
  for (const std::string& line : options.params) params += line + "\r\n";
  table.sStr("INIPARAMS", params);
  table.sStr("SERVERNAME", options.server_name);
  table.PostRec();
  table.CloseTable();
  SetTableEngine(nullptr);
  g.Source = saved_source;
}

// The journal's complete lines: the simulator may be writing the last one.
std::vector<JournalEntry> CompleteJournal(const CentralSim& sim) {
  const std::string path = sim.dir() + ".journal.jsonl";
  std::vector<JournalEntry> entries;
  if (!Exists(path)) return entries;
  const std::string text = ReadFile(path);
  size_t start = 0;
  // Only text ended by a newline is parsed, so a trailing partial line is dropped; empty lines are
  // skipped.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start) entries.push_back(ParseJournalLine(text.substr(start, end - start)));
  }
  return entries;
}

std::vector<JournalEntry> Select(const std::vector<JournalEntry>& entries,
                                 const std::map<std::string, std::string>& wanted) {
  std::vector<JournalEntry> out;
  for (const JournalEntry& e : entries) {
    bool match = true;
    for (const auto& [field, value] : wanted) {
      auto it = e.find(field);
      // Every wanted field must be present with an equal value; an empty map matches every entry.
      match = match && it != e.end() && it->second == value;
    }
    if (match) out.push_back(e);
  }
  return out;
}

// "2026-12-14T09:05:30.123Z" as milliseconds since the epoch.
long long StampMillis(const std::string& stamp) {
  struct tm t = {};
  int ms = 0;
  // All seven fields must parse or it throws; the fields are read as UTC through timegm.
  if (std::sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7) {
    throw std::runtime_error("not a journal time: " + stamp);
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<long long>(timegm(&t)) * 1000 + ms;
}

// The first child of `parent` (the program a tracer runs); 0 when none.
pid_t WrappedPid(pid_t parent) {
  // The children file of the main thread lists child ids separated by spaces; reading one number
  // takes the first.
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
  long pid = 0;
  return children >> pid ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

E2EInstallation::E2EInstallation(E2EOptions options) : options_(std::move(options)) {
  InstallationOptions installation;
  installation.program_name = options_.program_name;
  install_ = std::make_unique<TempInstallation>(installation);
  install_->InstallProgram(BuiltProgram("src/service/vmremdist"));

  // The simulator expects the login stored in the installation's credentials
  // and uses the installation's keys, as the real server shares them.
  CentralSimOptions sim_options;
  sim_options.user = TestKeys::kStoredVelmoriaUserID;
  sim_options.password = TestKeys::kStoredVelmoriaPassword;
  // The fixed keys argument comes first and any extra simulator arguments from the options follow
  // it.
  sim_options.extra_args = {"--keys", install_->keys_file()};
  sim_options.extra_args.insert(sim_options.extra_args.end(), options_.sim_args.begin(),
                                options_.sim_args.end());
  sim_ = std::make_unique<CentralSim>(sim_options);

  // CACertFile is the simulator's authority, so the service accepts the simulator's certificate.
  std::string ads_ini = "RootPath=" + install_->root() + "\nCACertFile=" + sim_->ca_file() + "\n";
  if (!options_.remote_server.empty()) {
    ads_ini += "RemoteServer=" + options_.remote_server + "\n";
    // The empty RemoteADS file goes with the RemoteServer line; jobctl's third machine in the
    // tests writes the same pair.
    WriteFile(install_->root() + "system/RemoteADS", "");
  }
  install_->WriteAdsIni(ads_ini);
  install_->WriteLocalSettings("[settings]\nHostURL=" + sim_->HostURL() + "\n");
  // The job row is added after the settings so the table layer sees the remote server when one is
  // set.
  AddJobRow(install_->root(), options_);
}

E2EInstallation::~E2EInstallation() {
  // The service goes first, then the simulator it talks to.
  service_.reset();  // kills a service a failed test left running
  sim_.reset();
}

void E2EInstallation::StartService(const std::map<std::string, std::string>& env) {
  // Only a live service blocks a start; one that has exited is replaced by a new child.
  if (service_ && service_->Running()) throw std::logic_error("the service is already running");
  ChildOptions o;
  o.program = install_->program_file();
  if (!options_.wrapper.empty()) {
    // The wrapper's first element is the program run and the rest its arguments, with the service
    // appended: {"strace","-f"} runs strace -f followed by the service.
    o.args.assign(options_.wrapper.begin() + 1, options_.wrapper.end());
    o.args.push_back(o.program);
    o.program = options_.wrapper.front();
  }
  o.env = env;
  // Set only on the first start, so a restarted service's clock carries on from where it was
  // instead of going back to kFakeNow.
  if (first_start_ == std::chrono::steady_clock::time_point{})
    first_start_ = std::chrono::steady_clock::now();
  // emplace keeps a value the caller already gave for either variable.
  o.env.emplace("VELM_FAKE_NOW", ServiceClock());
  // A fault a test mends is met again within a second, not after the minutes
  // of back-off a site would wait (the schedule itself is tested in-process).
  o.env.emplace("VELM_TEST_BACKOFF_SECONDS", "1");
  o.cwd = install_->base();
  service_ = std::make_unique<ChildProcess>(o);
}

void E2EInstallation::AgeFile(const std::string& path, int64_t seconds) const {
  std::tm t = {};
  // Reads the service clock back and sets the file's time that many seconds earlier: clock
  // 09:05:30 and 90 seconds give 09:04:00.
  const std::string now = ServiceClock();
  std::sscanf(now.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
              &t.tm_min, &t.tm_sec);
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // Local time with DST left to mktime, matching the localtime formatting of ServiceClock.
  t.tm_isdst = -1;
  test::SetModificationTime(path, std::mktime(&t) - static_cast<time_t>(seconds));
}

std::string E2EInstallation::ServiceClock() const {
  std::tm t = {};
  std::sscanf(kFakeNow, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
              &t.tm_min, &t.tm_sec);
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = -1;
  if (first_start_ != std::chrono::steady_clock::time_point{}) {
    // The elapsed seconds may push tm_sec past 59; mktime normalises it, so 09:05:30 plus 95
    // seconds becomes 09:07:05.
    t.tm_sec += static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - first_start_)
                                     .count());
  }
  const time_t at = std::mktime(&t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&at));
  return text;
}

std::string E2EInstallation::StopService() {
  if (!service_) return "not started";
  if (service_->Running()) {
    // A tracer ends with the program it runs; the signal is the program's.
    const pid_t pid = options_.wrapper.empty() ? service_->pid() : WrappedPid(service_->pid());
    if (pid > 0) kill(pid, SIGTERM);
  }
  if (!service_->WaitExit(kStopTimeout)) return "still running after SIGTERM";
  return service_->Describe();
}

bool E2EInstallation::ServiceRunning() const {
  return service_ && service_->Running();
}

bool E2EInstallation::WaitFor(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout) {
  // Polls the condition every 20 ms until it holds or the timeout passes.
  return WaitUntil(condition, timeout, 20ms);
}

std::string E2EInstallation::SiteFolder(const std::string& site) const {
  return root() + "system/sites/" + site + "/Distrib/";
}

std::string E2EInstallation::SentFolder(const std::string& site) const {
  return SiteFolder(site) + "sent/";
}

std::string E2EInstallation::WebSentFolder(const std::string& site) const {
  return root() + "system/web/sites/" + site + "/out/sent/";
}

std::vector<std::string> E2EInstallation::FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error code makes a missing folder give an empty list rather than throw; subfolders are
  // skipped and names sorted.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<JournalEntry> E2EInstallation::Journal() const {
  return CompleteJournal(*sim_);
}

std::vector<JournalEntry> E2EInstallation::Acks(const std::string& ini_name) const {
  // An empty name gives every acknowledgement in the journal.
  std::map<std::string, std::string> wanted = {{"request", "RemoteDistributionComplete"}};
  if (!ini_name.empty()) wanted["filename"] = ini_name;
  return Select(CompleteJournal(*sim_), wanted);
}

std::vector<JournalEntry> E2EInstallation::Listings(const std::string& site) const {
  std::map<std::string, std::string> wanted = {{"request", "GetRemoteDistributionFiles"}};
  if (!site.empty()) wanted["site"] = site;
  return Select(CompleteJournal(*sim_), wanted);
}

std::vector<JournalEntry> E2EInstallation::Downloads(const std::string& file_name) const {
  std::map<std::string, std::string> wanted = {{"kind", "download"}};
  if (!file_name.empty()) wanted["filename"] = file_name;
  return Select(CompleteJournal(*sim_), wanted);
}

TableRow E2EInstallation::JobRow() const {
  // Locally the table file is queried with SQL; on a server the path key selects the table. No
  // matching row gives an empty TableRow.
  auto rows = options_.remote_server.empty()
                  ? QueryTableFile(install_->shared() + "JOBCTRL.ADT",
                                   "SELECT * FROM JOBCTRL WHERE CODE='" + JobCode() + "'")
                  : QueryServerTable(options_.remote_server, "system/shared/JOBCTRL.ADT",
                                     "WHERE code = '" + JobCode() + "'");
  return rows.empty() ? TableRow() : rows.front();
}

void E2EInstallation::SetStopFlag() const {
  const std::string file = install_->shared() + "JOBCTRL.ADT";
  sqlite3* db = nullptr;
  // Opened read-write without create, so a missing table file fails; the busy timeout waits up to
  // 5 seconds while the service holds the lock.
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    rc = sqlite3_exec(db, "UPDATE JOBCTRL SET STOPFLAG=1 WHERE CODE='VMREMDIST'", nullptr, nullptr,
                      nullptr);
  }
  // The message is taken before closing the handle; a null handle means the open could not
  // allocate one.
  const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
  sqlite3_close(db);
  if (rc != SQLITE_OK)
    throw std::runtime_error("cannot set the stop flag in " + file + ": " + message);
}

std::vector<TableRow> E2EInstallation::LogEntries() const {
  // The same key serves as the server's path and, under root(), as the local file: one table per
  // job code and day.
  const std::string key = "system/logs/" + JobCode() + "/" + kDay + ".ADT";
  if (!options_.remote_server.empty())
    return QueryServerTable(options_.remote_server, key, "ORDER BY rowid");
  const std::string file = root() + key;
  if (!Exists(file)) return {};
  // The local log table is named after the day and quoted as an identifier.
  return QueryTableFile(file, std::string("SELECT * FROM \"") + kDay + "\" ORDER BY rowid");
}

std::vector<std::string> E2EInstallation::LogMessages() const {
  std::vector<std::string> messages;
  for (TableRow& row : LogEntries()) messages.push_back(row["MSG"]);
  return messages;
}

std::string E2EInstallation::JobCode() const {
  return UpperCase(options_.program_name);
}

std::string E2EInstallation::ErrorFile(int number) const {
  const std::string path = root() + "system/logs/errors/" + kDay + "." + std::to_string(number);
  return Exists(path) ? ReadFile(path) : "";
}

std::string E2EInstallation::TraceText() const {
  const std::string path = install_->bin() + "debug.log";
  return Exists(path) ? ReadFile(path) : "";
}

size_t E2EInstallation::CompletedRuns() const {
  const std::string trace = TraceText();
  size_t runs = 0;
  // Counts each "run: C" in the trace; stepping one past each match keeps it from being counted
  // twice.
  for (size_t at = 0; (at = trace.find("run: C", at)) != std::string::npos; ++at) ++runs;
  return runs;
}

std::vector<std::string> E2EInstallation::PendingAtServer(const std::string& site) const {
  std::vector<std::string> pending;
  for (const std::string& name : FilesIn(sim_->SiteFolder(site))) {
    // Hidden dot files and names ending in ".encrypt" are left out; a name must be longer than the
    // suffix to count as a marker.
    const bool marker = name.size() > 8 && name.compare(name.size() - 8, 8, ".encrypt") == 0;
    if (name[0] != '.' && !marker) pending.push_back(name);
  }
  return pending;
}

std::string E2EInstallation::Diagnostics() const {
  std::ostringstream out;
  out << "--- service stderr\n" << (service_ ? service_->Stderr() : "(not started)") << "\n";
  out << "--- job row\n";
  // JobRow and LogEntries can throw, for example when the server is down; catching lets the rest
  // of the report still print.
  try {
    for (const auto& [field, value] : JobRow()) {
      if (!value.empty()) out << field << "=" << value << "\n";
    }
    out << "--- log\n";
    for (TableRow& row : LogEntries())
      out << row["TIME"] << " " << row["LEVEL"] << " " << row["MSG"] << "\n";
  } catch (const std::exception& e) {
    out << "(" << e.what() << ")\n";
  }
  out << "--- journal\n";
  try {
    for (const JournalEntry& e : CompleteJournal(*sim_)) {
      // A field missing from an entry prints as empty.
      auto get = [&](const char* k) {
        auto it = e.find(k);
        return it == e.end() ? std::string() : it->second;
      };
      out << get("seq") << " " << get("kind") << " " << get("request") << " " << get("site") << " "
          << get("filename") << " [" << get("errstr") << "] -> " << get("answer") << " "
          << get("errormsg") << "\n";
    }
  } catch (const std::exception& e) {
    out << "(" << e.what() << ")\n";
  }
  return out.str();
}

std::string InstructionText(const std::vector<std::pair<std::string, std::string>>& keys) {
  // One CRLF line per key under a [distribution] header, in the order given.
  std::string text = "[distribution]\r\n";
  for (const auto& [key, value] : keys) text += key + "=" + value + "\r\n";
  return text;
}

std::string TestBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The xorshift32 generator with its state drawn from the seed, one low byte per step, so the
  // same size and seed always give the same bytes.
  uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return bytes;
}

std::vector<TableRow> QueryServerTable(const std::string& conninfo, const std::string& path_key,
                                       const std::string& sql_after_from) {
  PgConn conn(conninfo, "");
  // velm_tables maps a path key to the SQL table name; an unknown key gives no rows.
  const PgResult table =
      conn.Exec("SELECT sqlname FROM velm_tables WHERE path = $1", {PgParam::Text(path_key)});
  if (table.Rows() == 0) return {};
  const PgResult result =
      conn.Exec("SELECT * FROM " + QuoteIdent(table.Text(0, 0)) + " " + sql_after_from);
  std::vector<TableRow> rows;
  for (int r = 0; r < result.Rows(); ++r) {
    TableRow row;
    for (int c = 0; c < result.Columns(); ++c)
      row[UpperCase(result.ColumnName(c))] = result.IsNull(r, c) ? "" : result.Text(r, c);
    rows.push_back(row);
  }
  return rows;
}

long long JournalMillisBetween(const JournalEntry& a, const JournalEntry& b) {
  // Positive when b was logged after a.
  return StampMillis(b.at("time")) - StampMillis(a.at("time"));
}

}  // namespace velm::test
