// What a site feels, measured on the real program: vmremdist against the
// local central-sim over TLS. Each figure is printed next to a floor measured
// in the same round, rounds interleave measured and floor runs, and the
// medians over the rounds are reported, so ratios hold on a busy machine.
//
//   bench_service drain    [rounds]   500 waiting instructions carried out and acknowledged
//   bench_service download [rounds]   200 files of 64 KiB from one listing, waits excluded
//   bench_service ack      [rounds]   one acknowledgement conversation vs curl
//   bench_service idle                footprint over 60 s idle (RunSecs 10) vs a sleeper
//   bench_service growth   [rounds]   one cycle's time against sites and folder size
//
// Lines starting "RESULT " are what scripts/bench gathers.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/uGlobal.h"
#include "e2esupport/E2EInstallation.h"
#include "server/CentralServer.h"
#include "server/uXML.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::E2EInstallation;
using test::JournalEntry;
using test::JournalMillisBetween;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Processor time of this process (all threads) since `start`.
double CpuMillisSince(std::clock_t start) {
  return double(std::clock() - start) * 1000.0 / CLOCKS_PER_SEC;
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

void Require(bool ok, const std::string& what, const E2EInstallation& e2e) {
  if (!ok) throw std::runtime_error(what + "\n" + e2e.Diagnostics());
}

test::E2EOptions Options(const std::string& sitelist, int run_secs) {
  test::E2EOptions o;
  o.sitelist = sitelist;
  o.run_secs = run_secs;
  return o;
}

// --- floors ------------------------------------------------------------------

// One row per commit, in WAL with synchronous=FULL like the table engine.
double CommitsMillis(const std::string& file, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t(a TEXT, b TEXT, c TEXT, d INTEGER)", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2, ?3, ?4)", -1, &stmt, nullptr);
  const std::string text(60, 'M');
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    sqlite3_bind_text(stmt, 1, "12/14/2026", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, "09:05:30", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, text.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 4, i);
    if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
    sqlite3_reset(stmt);
  }
  const double ms = MillisSince(start);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ms;
}

int RunCommand(const std::vector<std::string>& args);

size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// How curl's handles meet the server: each on a new connection with a full
// handshake, on a new connection resuming a shared TLS session, or on one
// warm connection kept in a shared cache (as our client does).
// What conversations share: nothing, TLS sessions, warm connections (a new
// handle each), or one handle and its warm connection.
enum class Reuse { kNone, kSession, kConnection, kHandle };

// The text of an acknowledgement as the job posts it.
std::string AckBody() {
  TXMLRequest request;
  request.Clear();
  request.request = "RemoteDistributionComplete";
  request.site = "S1";
  request.filename = "bench.ini";
  return request.GetXML();
}

// `count` conversations, each on a new handle unless one is kept (kHandle):
// one post of an acknowledgement to `url` (the simulator journals it and
// answers), or a GET when `post` is false.
double ConversationsMillis(const std::string& url, const std::string& ca_file, int count,
                           Reuse reuse, bool post = true) {
  const std::string body = AckBody();
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (reuse == Reuse::kConnection)
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  CURL* kept = reuse == Reuse::kHandle ? curl_easy_init() : nullptr;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    CURL* curl = kept ? kept : curl_easy_init();
    if (reuse != Reuse::kNone) curl_easy_setopt(curl, CURLOPT_SHARE, share);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    if (post) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    const CURLcode rc = curl_easy_perform(curl);
    if (!kept) curl_easy_cleanup(curl);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
  }
  const double ms = MillisSince(start);
  if (kept) curl_easy_cleanup(kept);
  curl_share_cleanup(share);
  return ms;
}

double PostsMillis(const test::CentralSim& sim, int count, Reuse reuse) {
  return ConversationsMillis(sim.HostURL() + "revoveda.dll/request", sim.ca_file(), count, reuse);
}

// A TLS responder that is not ours: openssl s_server -WWW on loopback with a
// throwaway self-signed certificate, serving one small file. Every answer
// closes its connection (HTTP/1.0), so it is the floor of a conversation on
// a new connection, and shows what our simulator adds to one.
class OpenSslResponder {
 public:
  OpenSslResponder() {
    const std::string& d = dir_.path();
    cert_ = d + "cert.pem";
    if (RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "key.pem", "-out", cert_,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"}) != 0)
      throw std::runtime_error("openssl req failed");
    WriteFile(d + "answer.xml", std::string(200, 'x'));
    const std::string log = d + "s_server.log";
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(d.c_str()) != 0) _exit(127);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1), dup2(out, 2);
      execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem",
             "-key", "key.pem", "-WWW", nullptr);
      _exit(127);
    }
    // s_server says "ACCEPT 127.0.0.1:PORT" once it listens.
    const bool up = E2EInstallation::WaitFor(
        [&] {
          std::ifstream in(log);
          for (std::string line; std::getline(in, line);) {
            if (line.rfind("ACCEPT ", 0) == 0) {
              url_ = "https://127.0.0.1:" + line.substr(line.rfind(':') + 1) + "/answer.xml";
              return true;
            }
          }
          return false;
        },
        30s);
    if (!up) throw std::runtime_error("openssl s_server did not start");
  }
  ~OpenSslResponder() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  OpenSslResponder(const OpenSslResponder&) = delete;
  OpenSslResponder& operator=(const OpenSslResponder&) = delete;

  double Millis(int count) const {
    return ConversationsMillis(url_, cert_, count, Reuse::kSession, false);
  }

 private:
  test::TempDir dir_;
  std::string cert_, url_;
  pid_t pid_ = -1;
};

struct Footprint {
  long rss_kb = 0, private_kb = 0;  // private: pages no other process shares
  double cpu_ms = 0;
};

Footprint Measure(pid_t pid) {
  Footprint f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::stol(line.substr(6));
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      f.private_kb += std::stol(line.substr(line.find(':') + 1));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  f.cpu_ms = (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
  return f;
}

// --- backlog drain -----------------------------------------------------------

constexpr int kBacklog = 500;
constexpr size_t kReportSize = 4096;
// The group commit the service is run with (its job parameter); the floor
// replays the same pattern. VELM_BENCH_GROUP overrides it.
int GroupSize() {
  const char* text = getenv("VELM_BENCH_GROUP");
  return text && *text ? std::max(1, std::atoi(text)) : 16;
}

std::string BacklogName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "r%04d", i);
  return name;
}

void PlaceBacklog(const std::string& folder) {
  std::filesystem::create_directories(folder);
  const std::string data = test::TestBytes(kReportSize, 3);
  for (int i = 0; i < kBacklog; ++i) {
    const std::string name = BacklogName(i);
    WriteFile(folder + name + ".dat", data);
    WriteFile(folder + name + ".ini",
              test::InstructionText({{"site", "S1"},
                                     {"datafilename", name + ".dat"},
                                     {"devtype", "O"},
                                     {"devcode", "IF1"},
                                     {"remotepath", "%ROOT%\\OUT\\%YYMMDD%"},
                                     {"remotefilename", name + ".txt"}}));
  }
}

test::E2EOptions DrainOptions() {
  test::E2EOptions o = Options("S1", 3600);
  o.params = {"groupcommit=" + std::to_string(GroupSize())};
  return o;
}

// Seconds since the epoch of a journal stamp ("2026-12-14T09:05:30.123Z").
double StampSeconds(const std::string& stamp) {
  struct tm t = {};
  int ms = 0;
  if (std::sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
    throw std::runtime_error("not a journal time: " + stamp);
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return double(timegm(&t)) + ms / 1000.0;
}

// Processor time of a process's main thread, in nanoseconds (the job is one
// thread; schedstat counts to the nanosecond where /proc/PID/stat counts ticks).
double ThreadCpuNanos(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns;
}

struct CpuSample {
  double wall = 0;  // seconds since the epoch
  double cpu_ns = 0;
};

double WallSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The processor time at `wall`, between the samples around it.
double CpuAt(const std::vector<CpuSample>& samples, double wall) {
  if (samples.empty()) return 0;
  for (size_t k = 1; k < samples.size(); ++k) {
    if (samples[k].wall < wall) continue;
    const CpuSample &a = samples[k - 1], &b = samples[k];
    const double f = b.wall > a.wall ? (wall - a.wall) / (b.wall - a.wall) : 1;
    return a.cpu_ns + f * (b.cpu_ns - a.cpu_ns);
  }
  return samples.back().cpu_ns;
}

// What strace saw of the service while it carried out the backlog: from its
// first touch of the first instruction to the last acknowledgement of the
// pass, per instruction.
struct SyscallCount {
  double syscalls = 0, flushes = 0;
  std::map<std::string, double> by_call;
};

SyscallCount CountTrace(const std::string& trace, double end_wall) {
  std::ifstream in(trace);
  const std::string first = "/Distrib/" + BacklogName(0) + ".ini\"";
  SyscallCount count;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // "PID SECONDS.MICROS name(args) = result", "... <unfinished ...>",
    // "PID SECONDS <... name resumed> ...", "--- SIG...", "+++ exited ...".
    std::istringstream fields(line);
    std::string pid, stamp, call;
    if (!(fields >> pid >> stamp)) continue;
    std::getline(fields, call);
    call.erase(0, call.find_first_not_of(' '));
    if (call.rfind("<...", 0) == 0 || call.rfind("---", 0) == 0 || call.rfind("+++", 0) == 0)
      continue;
    if (!inside) {
      if (line.find(first) == std::string::npos) continue;
      inside = true;
    }
    if (std::stod(stamp) > end_wall) break;
    const std::string name = call.substr(0, call.find('('));
    count.syscalls += 1;
    count.by_call[name] += 1;
    if (name == "fsync" || name == "fdatasync" || name == "syncfs" || name == "sync_file_range" ||
        name == "msync")
      count.flushes += 1;
  }
  count.syscalls /= kBacklog;
  count.flushes /= kBacklog;
  for (auto& [name, n] : count.by_call) n /= kBacklog;
  return count;
}

// "name n.n" for each call, the most frequent first.
std::string CallsByName(const SyscallCount& count) {
  std::vector<std::pair<double, std::string>> calls;
  for (const auto& [name, n] : count.by_call) calls.emplace_back(n, name);
  std::sort(calls.rbegin(), calls.rend());
  std::string text;
  for (const auto& [n, name] : calls) {
    char item[64];
    std::snprintf(item, sizeof item, "%s%s %.2f", text.empty() ? "" : ", ", name.c_str(), n);
    text += item;
  }
  return text;
}

void PrintTrace(const SyscallCount& count) {
  std::printf("traced: %.1f system calls and %.2f flushes per instruction before the pass ended\n",
              count.syscalls, count.flushes);
  std::printf("traced, per instruction by call: %s\n", CallsByName(count).c_str());
}

SyscallCount CountDrain() {
  test::TempDir dir;
  // VELM_BENCH_TRACE names a file to keep the trace in, for reading it.
  const char* keep = std::getenv("VELM_BENCH_TRACE");
  const std::string trace = keep && *keep ? keep : dir.path() + "trace.txt";
  test::E2EOptions o = DrainOptions();
  o.wrapper = {"/usr/bin/strace", "-f", "-qq", "-ttt", "-o", trace};
  E2EInstallation e2e(o);
  PlaceBacklog(e2e.SiteFolder("S1"));
  e2e.StartService();
  Require(E2EInstallation::WaitFor([&] { return e2e.Acks().size() >= kBacklog; }, 600s),
          "backlog not drained under strace", e2e);
  e2e.StopService();
  return CountTrace(trace, StampSeconds(e2e.Acks()[kBacklog - 1].at("time")));
}

// The floor: the durable pattern the service makes, with plain system calls,
// sqlite3 and curl, over fresh folders on the same disk. Per instruction the
// interface file (written under a hidden name, data flushed, renamed) and the
// rename of its .ini into sent/; per group the two folders flushed, the
// group's log rows in one commit, then each acknowledgement posted on a warm
// connection and its data file erased, and one job-row commit.
struct Floor {
  double ms_per = 0, flushes_per = 0;
};

class FloorDb {
 public:
  explicit FloorDb(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    Exec(
        "CREATE TABLE IF NOT EXISTS log(a TEXT, b TEXT, c TEXT, d INTEGER);"
        "CREATE TABLE IF NOT EXISTS job(code TEXT, total INTEGER, at TEXT);"
        "INSERT INTO job VALUES('VMREMDIST', 0, '');");
    sqlite3_prepare_v2(db_, "INSERT INTO log VALUES(?1, ?2, ?3, ?4)", -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "UPDATE job SET total = total + ?1, at = ?2 WHERE code = 'VMREMDIST'",
                       -1, &update_, nullptr);
  }
  ~FloorDb() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(update_);
    sqlite3_close(db_);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  void Rows(int count) {
    const std::string text(60, 'M');
    Exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      sqlite3_bind_text(insert_, 1, "12/14/2026", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 2, "09:05:30", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 3, text.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int(insert_, 4, i);
      Step(insert_);
    }
    Exec("COMMIT");
  }
  void Job(int delivered) {
    sqlite3_bind_int(update_, 1, delivered);
    sqlite3_bind_text(update_, 2, "09:05:30", -1, SQLITE_STATIC);
    Step(update_);
  }

 private:
  static void Step(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error("sqlite step");
    sqlite3_reset(stmt);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
};

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("floor: ") + what + " failed");
}

int FlushFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(fd >= 0 && fsync(fd) == 0, "folder flush");
  close(fd);
  return 1;
}

// One interface file: hidden name, data on disk, renamed into place.
void InterfaceCopy(const std::string& from, const std::string& folder, const std::string& name) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string temp = folder + "." + name + ".tmp";
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  Check(in >= 0 && out >= 0, "open");
  char buffer[kReportSize];
  const ssize_t got = read(in, buffer, sizeof buffer);
  Check(got > 0 && write(out, buffer, got) == got, "copy");
  Check(fdatasync(out) == 0, "fdatasync");
  close(out);
  close(in);
  Check(rename(temp.c_str(), (folder + name).c_str()) == 0, "rename");
}

Floor RunFloor(const test::CentralSim& sim, const std::string& root, double log_rows_per) {
  const std::string site = root + "site/", sent = site + "sent/", out = root + "OUT/261214/";
  PlaceBacklog(site);
  std::filesystem::create_directories(sent);
  std::filesystem::create_directories(out);
  FloorDb db(root + "floor.db");
  const int group = GroupSize();
  const int rows = static_cast<int>(log_rows_per + 0.5);

  const std::string url = sim.HostURL() + "revoveda.dll/request", body = AckBody();
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  CURL* curl = curl_easy_init();  // one handle for every post, as the service keeps one
  auto post = [&] {
    curl_easy_setopt(curl, CURLOPT_SHARE, share);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, sim.ca_file().c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    Check(curl_easy_perform(curl) == CURLE_OK, "post");
  };
  post();  // the connection is warm before the clock starts

  int flushes = 0;
  const auto start = Clock::now();
  for (int first = 0; first < kBacklog; first += group) {
    const int last = std::min(kBacklog, first + group);
    for (int i = first; i < last; ++i) {
      const std::string name = BacklogName(i);
      InterfaceCopy(site + name + ".dat", out, name + ".txt");
      ++flushes;
      Check(rename((site + name + ".ini").c_str(), (sent + name + ".ini").c_str()) == 0, "move");
    }
    flushes += FlushFolder(out) + FlushFolder(sent);
    db.Rows(rows * (last - first));  // the log before the server hears
    for (int i = first; i < last; ++i) {
      post();
      Check(unlink((site + BacklogName(i) + ".dat").c_str()) == 0, "erase");
    }
    db.Job(last - first);
    flushes += 2;
  }
  Floor f;
  f.ms_per = MillisSince(start) / kBacklog;
  f.flushes_per = double(flushes) / kBacklog;
  curl_easy_cleanup(curl);
  curl_share_cleanup(share);
  return f;
}

// The disk's own latency: a new 4 KiB file made durable (its data and the
// size in its inode), as each interface file is; median of 200.
double FdatasyncMicros(const std::string& folder) {
  const std::string file = folder + "fdatasync.probe";
  const std::string block(kReportSize, 'p');
  std::vector<double> us;
  for (int i = 0; i < 200; ++i) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    Check(fd >= 0 && write(fd, block.data(), block.size()) == ssize_t(block.size()), "probe");
    const auto start = Clock::now();
    Check(fdatasync(fd) == 0, "probe fdatasync");
    us.push_back(MillisSince(start) * 1000.0);
    close(fd);
    unlink(file.c_str());
  }
  return Median(us);
}

struct DrainRound {
  double carry_ms_per = 0, reack_ms_per = 0, log_rows_per = 0;
  double pass1_cpu_ms_per = 0, service_cpu_ms_per = 0;
  double floor_ms_per = 0, floor_flushes_per = 0, fdatasync_us = 0;
};

DrainRound RunDrain() {
  DrainRound r;
  E2EInstallation e2e(DrainOptions());
  PlaceBacklog(e2e.SiteFolder("S1"));
  e2e.StartService();
  // The job's processor time, sampled while it works, tells pass 1 apart. The
  // journal is read seldom: reading it takes processor time the job and the
  // simulator would otherwise have (the times come from the journal itself).
  std::vector<CpuSample> samples;
  const pid_t pid = e2e.service().pid();
  size_t seen = 0;
  Require(E2EInstallation::WaitFor(
              [&] {
                for (int k = 0; k < 100; ++k) {
                  samples.push_back({WallSeconds(), ThreadCpuNanos(pid)});
                  std::this_thread::sleep_for(2ms);
                }
                seen = e2e.Acks().size();
                return seen >= 2 * kBacklog;
              },
              600s),
          "backlog not drained", e2e);
  r.service_cpu_ms_per = Measure(pid).cpu_ms / kBacklog;
  e2e.StopService();
  const auto acks = e2e.Acks();
  r.carry_ms_per = JournalMillisBetween(acks[0], acks[kBacklog - 1]) / double(kBacklog - 1);
  r.reack_ms_per =
      JournalMillisBetween(acks[kBacklog], acks[2 * kBacklog - 1]) / double(kBacklog - 1);
  r.pass1_cpu_ms_per = (CpuAt(samples, StampSeconds(acks[kBacklog - 1].at("time"))) -
                        CpuAt(samples, StampSeconds(acks[0].at("time")))) /
                       1e6 / double(kBacklog - 1);
  r.log_rows_per = double(e2e.LogEntries().size()) / kBacklog;

  const std::string scratch = e2e.root() + "floor/";
  const Floor f = RunFloor(e2e.sim(), scratch, r.log_rows_per);
  r.floor_ms_per = f.ms_per;
  r.floor_flushes_per = f.flushes_per;
  r.fdatasync_us = FdatasyncMicros(scratch);
  return r;
}

void Drain(int rounds) {
  std::vector<double> carry, reack, rows, floor, cpu1, cpu, fsync_us, ratios;
  double floor_flushes = 0;
  for (int i = 0; i < rounds; ++i) {
    const DrainRound r = RunDrain();
    std::printf(
        "round %d: carry %.2f ms/instr, floor %.2f ms, re-ack %.2f ms, pass-1 cpu %.2f ms/instr, "
        "service cpu %.2f ms/instr (start and both passes), log rows %.1f, fdatasync %.0f us\n",
        i + 1, r.carry_ms_per, r.floor_ms_per, r.reack_ms_per, r.pass1_cpu_ms_per,
        r.service_cpu_ms_per, r.log_rows_per, r.fdatasync_us);
    std::fflush(stdout);
    carry.push_back(r.carry_ms_per), reack.push_back(r.reack_ms_per);
    rows.push_back(r.log_rows_per), floor.push_back(r.floor_ms_per);
    cpu1.push_back(r.pass1_cpu_ms_per), cpu.push_back(r.service_cpu_ms_per);
    fsync_us.push_back(r.fdatasync_us);
    ratios.push_back(r.carry_ms_per / r.floor_ms_per);
    floor_flushes = r.floor_flushes_per;
  }
  // Counts do not drift with the machine's load: one traced run is enough.
  const SyscallCount count = CountDrain();
  PrintTrace(count);
  // ratio pairs each round with its own floor, measured just after it on the
  // same disk; ratio_of_medians pairs figures of different rounds.
  const double c = Median(carry), f = Median(floor);
  std::printf(
      "RESULT drain instr_per_s=%.1f ms_per_instr=%.3f floor_ms=%.3f ratio=%.2f "
      "ratio_of_medians=%.2f group=%d flushes_per_instr=%.2f syscalls_per_instr=%.1f "
      "floor_flushes_per_instr=%.2f pass1_cpu_ms=%.3f service_cpu_ms=%.2f log_rows=%.1f "
      "reack_ms=%.2f fdatasync_us=%.0f\n",
      1000.0 / c, c, f, Median(ratios), c / f, GroupSize(), count.flushes, count.syscalls,
      floor_flushes, Median(cpu1), Median(cpu), Median(rows), Median(reack), Median(fsync_us));
}

// --- download ----------------------------------------------------------------

constexpr int kFiles = 200;
constexpr size_t kFileSize = 64 * 1024;

int RunCommand(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1), dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string DataFileName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%03d.dat", i);
  return name;
}

void Download(int rounds) {
  std::vector<double> ours, curl;
  for (int round = 0; round < rounds; ++round) {
    E2EInstallation e2e(Options("S1", 3600));
    // A data file is fetched only for an instruction that names it: one
    // instruction names two, and is fetched after them.
    for (int i = 0; i < kFiles; ++i)
      e2e.sim().PutFile("S1", DataFileName(i), test::TestBytes(kFileSize, i));
    for (int i = 0; i < kFiles; i += 2) {
      char ini[32];
      std::snprintf(ini, sizeof ini, "d%03d.ini", i);
      e2e.sim().PutFile("S1", ini,
                        test::InstructionText({{"site", "S1"},
                                               {"datafilename", DataFileName(i)},
                                               {"datafilename2", DataFileName(i + 1)},
                                               {"devtype", "O"},
                                               {"remotepath", "%ROOT%\\OUT"},
                                               {"remotefilename", DataFileName(i) + ".txt"},
                                               {"remotefilename2", DataFileName(i + 1) + ".txt"}}));
    }
    // Floor, first (an acknowledged instruction's files leave the server):
    // curl fetching the same files from the same server in one run,
    // then their data put on disk (sync -d), as the client leaves each file.
    std::vector<std::string> args = {"curl", "-s", "-f", "--cacert", e2e.sim().ca_file()};
    std::vector<std::string> sync = {"sync", "-d"};
    const std::string out = e2e.root() + "curl/";
    std::filesystem::create_directories(out);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = DataFileName(i);
      args.push_back("-o");
      args.push_back(out + name);
      args.push_back(e2e.sim().HostURL() + "files/S1/" + name);
      sync.push_back(out + name);
    }
    const auto start = Clock::now();
    const int rc = RunCommand(args);
    const int synced = RunCommand(sync);
    const double ms = MillisSince(start) / kFiles;
    if (rc != 0) throw std::runtime_error("curl failed with " + std::to_string(rc));
    if (synced != 0) throw std::runtime_error("sync failed with " + std::to_string(synced));
    curl.push_back(ms);
    // The simulator journals curl's fetches too: the service's come after them.
    const size_t first = e2e.Downloads().size();
    const size_t fetches = first + kFiles + kFiles / 2;
    e2e.StartService();
    Require(E2EInstallation::WaitFor([&] { return e2e.Downloads().size() >= fetches; }, 600s),
            "downloads not done", e2e);
    e2e.StopService();
    // Each gap before a data file's fetch holds the 500 ms wait the client
    // makes on purpose; the rest is the fetch.
    const auto downloads = e2e.Downloads();
    std::vector<double> gaps;
    std::set<std::string> fetched;
    for (size_t i = first + 1; i < downloads.size(); ++i) {
      const std::string& name = downloads[i].at("filename");
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".dat") != 0) continue;
      fetched.insert(name);
      gaps.push_back(JournalMillisBetween(downloads[i - 1], downloads[i]) - 500.0);
    }
    if (fetched.size() + 1 < size_t(kFiles))
      throw std::runtime_error("not every data file was fetched");
    ours.push_back(Median(gaps));

    std::printf("round %d: fetch %.2f ms/file, curl %.2f ms/file\n", round + 1, ours.back(), ms);
    std::fflush(stdout);
  }
  const double o = Median(ours), c = Median(curl);
  std::printf(
      "RESULT download ms_per_file=%.2f curl_ms_per_file=%.2f ratio=%.2f MBps=%.1f "
      "curl_MBps=%.1f\n",
      o, c, o / c, kFileSize / 1048.576 / o, kFileSize / 1048.576 / c);
}

// --- one acknowledgement conversation ------------------------------------------

// The job's acknowledgements (one client kept for them all, as the job keeps
// it) against curl posting the same on one handle and its warm connection
// (the floor).
// Beside them, a conversation on a new connection (TLS session resumed) with
// the simulator and with openssl s_server: what the simulator itself costs.
void Acks(int rounds) {
  constexpr int kConversations = 200;
  std::vector<double> ours, warm, sim_new, openssl_new;
  test::CentralSim sim;
  const OpenSslResponder responder;
  Globals().HostURL = sim.HostURL();
  Globals().CACertFile = sim.ca_file();
  Globals().Keys.scramble_key = "bench";
  std::vector<double> ours_cpu, warm_cpu;
  for (int round = 0; round < rounds; ++round) {
    HTTPCentralServer server;
    const auto start = Clock::now();
    const std::clock_t cpu_start = std::clock();
    for (int i = 0; i < kConversations; ++i) {
      try {
        server.ReportComplete("S1", "bench.ini", "");
      } catch (const std::exception&) {
        // The simulator refuses the unknown login: still one whole conversation.
      }
    }
    ours.push_back(MillisSince(start) / kConversations);
    ours_cpu.push_back(CpuMillisSince(cpu_start) / kConversations);
    const std::clock_t curl_start = std::clock();
    warm.push_back(PostsMillis(sim, kConversations, Reuse::kHandle) / kConversations);
    warm_cpu.push_back(CpuMillisSince(curl_start) / kConversations);
    sim_new.push_back(PostsMillis(sim, kConversations, Reuse::kSession) / kConversations);
    openssl_new.push_back(responder.Millis(kConversations) / kConversations);
    std::printf(
        "round %d: client %.3f ms, curl warm %.3f ms; new connection: simulator %.3f ms, "
        "s_server %.3f ms\n",
        round + 1, ours.back(), warm.back(), sim_new.back(), openssl_new.back());
    std::fflush(stdout);
  }
  std::printf(
      "RESULT ack client_ms=%.3f curl_warm_ms=%.3f ratio=%.2f sim_new_conn_ms=%.3f "
      "s_server_new_conn_ms=%.3f sim_ratio=%.2f client_cpu_ms=%.3f curl_cpu_ms=%.3f\n",
      Median(ours), Median(warm), Median(ours) / Median(warm), Median(sim_new), Median(openssl_new),
      Median(sim_new) / Median(openssl_new), Median(ours_cpu), Median(warm_cpu));
}

// --- idle footprint ----------------------------------------------------------

void Idle() {
  E2EInstallation e2e(Options("S1", 10));
  e2e.StartService();
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    execlp("sleep", "sleep", "120", nullptr);
    _exit(127);
  }
  Require(E2EInstallation::WaitFor([&] { return !e2e.Listings().empty(); }), "no first run", e2e);
  const Footprint svc0 = Measure(e2e.service().pid()), sl0 = Measure(sleeper);
  std::this_thread::sleep_for(60s);
  const Footprint svc = Measure(e2e.service().pid()), sl = Measure(sleeper);
  const size_t runs = e2e.Listings().size();
  e2e.StopService();
  kill(sleeper, SIGTERM);
  waitpid(sleeper, nullptr, 0);
  const double cpu_ms = svc.cpu_ms - svc0.cpu_ms;
  std::printf(
      "RESULT idle cpu_percent=%.3f private_kb=%ld rss_kb=%ld sleeper_private_kb=%ld "
      "sleeper_rss_kb=%ld cpu_ms_60s=%.0f sleeper_cpu_ms_60s=%.0f runs=%zu\n",
      cpu_ms / 600.0, svc.private_kb, svc.rss_kb, sl.private_kb, sl.rss_kb, cpu_ms,
      sl.cpu_ms - sl0.cpu_ms, runs);
}

// --- growth ------------------------------------------------------------------

struct Cycle {
  double ms = 0, floor_ms = 0, rows_per_site = 0;
};

// The job-control row is written as a run starts and as it ends.
constexpr int kJobRowWritesPerRun = 2;

// Time of one idle cycle: listings of two consecutive runs are RunSecs (1 s)
// apart plus the cycle itself. Floor, in the same round: per site one post on
// a warm connection and the commits of the log rows the cycle wrote, and the
// run's job-row commits.
Cycle CycleMillis(int sites, int files) {
  std::string list;
  for (int i = 1; i <= sites; ++i) {
    if (i > 1) list += ',';
    list += 'S';
    list += std::to_string(i);
  }
  E2EInstallation e2e(Options(list, 1));
  if (files > 0) {
    const std::string folder = e2e.SiteFolder("S1");
    std::filesystem::create_directories(folder);
    for (int i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "x%05d.dat", i);
      WriteFile(folder + name, "d");
    }
  }
  e2e.StartService();
  const size_t want = 3 * sites + 1;
  Require(E2EInstallation::WaitFor([&] { return e2e.Listings().size() >= want; }, 600s),
          "runs did not happen", e2e);
  e2e.StopService();
  const auto listings = e2e.Listings();
  std::vector<double> cycles;
  for (int run = 0; run < 3; ++run)
    cycles.push_back(JournalMillisBetween(listings[run * sites], listings[(run + 1) * sites]) -
                     1000.0);
  Cycle c;
  c.ms = Median(cycles);
  c.rows_per_site = double(e2e.LogEntries().size()) / double(listings.size());
  constexpr int kSamples = 100;
  const double post_ms = PostsMillis(e2e.sim(), kSamples, Reuse::kConnection) / kSamples;
  const double commit_ms = CommitsMillis(e2e.root() + "floor.db", kSamples) / kSamples;
  c.floor_ms = sites * (post_ms + c.rows_per_site * commit_ms) + kJobRowWritesPerRun * commit_ms;
  return c;
}

void Growth(int rounds) {
  const std::vector<std::pair<int, int>> shapes = {{1, 0},  {10, 0},   {100, 0},
                                                   {1, 10}, {1, 1000}, {1, 10000}};
  std::vector<std::vector<double>> ms(shapes.size()), floor(shapes.size()), rows(shapes.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < shapes.size(); ++i) {
      const Cycle c = CycleMillis(shapes[i].first, shapes[i].second);
      ms[i].push_back(c.ms), floor[i].push_back(c.floor_ms), rows[i].push_back(c.rows_per_site);
    }
  }
  for (size_t i = 0; i < shapes.size(); ++i) {
    const double m = Median(ms[i]), f = Median(floor[i]);
    std::printf(
        "RESULT growth sites=%d files=%d cycle_ms=%.1f floor_ms=%.1f ratio=%.2f "
        "ms_per_site=%.2f log_rows_per_site=%.1f\n",
        shapes[i].first, shapes[i].second, m, f, m / f, m / shapes[i].first, Median(rows[i]));
  }
}

}  // namespace
}  // namespace velm

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    if (what == "drain") {
      velm::Drain(rounds);
    } else if (what == "drain-trace") {
      velm::PrintTrace(velm::CountDrain());
    } else if (what == "download") {
      velm::Download(rounds);
    } else if (what == "ack") {
      velm::Acks(rounds);
    } else if (what == "idle") {
      velm::Idle();
    } else if (what == "growth") {
      velm::Growth(rounds);
    } else {
      std::fprintf(stderr,
                   "usage: bench_service drain|drain-trace|ack|download|idle|growth [rounds]\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_service: %s\n", e.what());
    return 1;
  }
  return 0;
}
