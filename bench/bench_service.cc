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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/uGlobal.h"
#include "e2esupport/E2EInstallation.h"
#include "server/uHTTPClient.h"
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

// A copy made the way a careful program makes one: hidden name, data on disk,
// rename into place.
void DirectCopy(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string temp = to + ".tmp";
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) throw std::runtime_error("open failed for " + from);
  char buffer[65536];
  ssize_t got;
  while ((got = read(in, buffer, sizeof buffer)) > 0) {
    if (write(out, buffer, got) != got) throw std::runtime_error("write failed");
  }
  fdatasync(out);
  close(out);
  close(in);
  if (rename(temp.c_str(), to.c_str()) != 0) throw std::runtime_error("rename failed");
}

double CopiesMillis(const std::string& folder, int count, size_t size) {
  std::filesystem::create_directories(folder);
  const std::string source = folder + "source.dat";
  WriteFile(source, test::TestBytes(size, 7));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) DirectCopy(source, folder + "copy" + std::to_string(i));
  return MillisSince(start);
}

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
enum class Reuse { kNone, kSession, kConnection };

// The text of an acknowledgement as the job posts it.
std::string AckBody() {
  TXMLRequest request;
  request.Clear();
  request.request = "RemoteDistributionComplete";
  request.site = "S1";
  request.filename = "bench.ini";
  return request.GetXML();
}

// `count` conversations, each on a new handle: one post of an acknowledgement
// to `url` (the simulator journals it and answers), or a GET when `post` is
// false.
double ConversationsMillis(const std::string& url, const std::string& ca_file, int count,
                           Reuse reuse, bool post = true) {
  const std::string body = AckBody();
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (reuse == Reuse::kConnection)
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    CURL* curl = curl_easy_init();
    if (reuse != Reuse::kNone) curl_easy_setopt(curl, CURLOPT_SHARE, share);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    if (post) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
  }
  const double ms = MillisSince(start);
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

void PlaceBacklog(E2EInstallation& e2e) {
  const std::string folder = e2e.SiteFolder("S1");
  std::filesystem::create_directories(folder);
  const std::string data = test::TestBytes(kReportSize, 3);
  for (int i = 0; i < kBacklog; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "r%04d", i);
    WriteFile(folder + name + ".dat", data);
    WriteFile(folder + name + ".ini",
              test::InstructionText({{"site", "S1"},
                                     {"datafilename", std::string(name) + ".dat"},
                                     {"devtype", "O"},
                                     {"devcode", "IF1"},
                                     {"remotepath", "%ROOT%\\OUT\\%YYMMDD%"},
                                     {"remotefilename", std::string(name) + ".txt"}}));
  }
}

struct DrainRound {
  double carry_ms_per = 0, reack_ms_per = 0, log_rows_per = 0, service_cpu_ms_per = 0;
  double copy_ms_per = 0, commit_ms_per = 0, post_ms_per = 0, floor_ms_per = 0;
};

DrainRound RunDrain() {
  DrainRound r;
  E2EInstallation e2e(Options("S1", 3600));
  PlaceBacklog(e2e);
  e2e.StartService();
  Require(E2EInstallation::WaitFor([&] { return e2e.Acks().size() >= 2 * kBacklog; }, 600s),
          "backlog not drained", e2e);
  // The service's own processor time, start to both passes, per instruction.
  r.service_cpu_ms_per = Measure(e2e.service().pid()).cpu_ms / kBacklog;
  e2e.StopService();
  const auto acks = e2e.Acks();
  r.carry_ms_per = JournalMillisBetween(acks[0], acks[kBacklog - 1]) / double(kBacklog - 1);
  r.reack_ms_per =
      JournalMillisBetween(acks[kBacklog], acks[2 * kBacklog - 1]) / double(kBacklog - 1);
  const double log_rows = e2e.LogEntries().size();
  r.log_rows_per = log_rows / kBacklog;

  // The floor in the same round: per instruction, two copies (interface file
  // and sent folder), one commit per log row plus one status write, and one
  // post on a warm connection to the same server.
  const std::string scratch = e2e.root() + "floor/";
  r.copy_ms_per = CopiesMillis(scratch, 2 * kBacklog, kReportSize) / kBacklog;
  const int commits = static_cast<int>(log_rows) + kBacklog;
  r.commit_ms_per = CommitsMillis(scratch + "floor.db", commits) / kBacklog;
  r.post_ms_per = PostsMillis(e2e.sim(), kBacklog, Reuse::kConnection) / kBacklog;
  r.floor_ms_per = r.copy_ms_per + r.commit_ms_per + r.post_ms_per;
  return r;
}

void Drain(int rounds) {
  std::vector<double> carry, reack, rows, copy, commit, post, floor, cpu;
  for (int i = 0; i < rounds; ++i) {
    const DrainRound r = RunDrain();
    std::printf(
        "round %d: carry %.2f ms/instr, re-ack %.2f ms, floor %.2f ms (copies %.2f, "
        "commits %.2f, warm post %.2f), log rows %.1f, service cpu %.2f ms/instr\n",
        i + 1, r.carry_ms_per, r.reack_ms_per, r.floor_ms_per, r.copy_ms_per, r.commit_ms_per,
        r.post_ms_per, r.log_rows_per, r.service_cpu_ms_per);
    std::fflush(stdout);
    carry.push_back(r.carry_ms_per), reack.push_back(r.reack_ms_per);
    rows.push_back(r.log_rows_per), copy.push_back(r.copy_ms_per);
    commit.push_back(r.commit_ms_per), post.push_back(r.post_ms_per);
    floor.push_back(r.floor_ms_per), cpu.push_back(r.service_cpu_ms_per);
  }
  const double c = Median(carry), f = Median(floor);
  std::printf(
      "RESULT drain instr_per_s=%.1f ms_per_instr=%.2f floor_ms=%.2f ratio=%.2f "
      "copies_ms=%.2f commits_ms=%.2f post_ms=%.2f log_rows=%.1f reack_ms=%.2f "
      "service_cpu_ms=%.2f\n",
      1000.0 / c, c, f, c / f, Median(copy), Median(commit), Median(post), Median(rows),
      Median(reack), Median(cpu));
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

void Download(int rounds) {
  std::vector<double> ours, curl;
  for (int round = 0; round < rounds; ++round) {
    E2EInstallation e2e(Options("S1", 3600));
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%03d.dat", i);
      e2e.sim().PutFile("S1", name, test::TestBytes(kFileSize, i));
    }
    e2e.StartService();
    Require(E2EInstallation::WaitFor([&] { return e2e.Downloads().size() >= kFiles; }, 600s),
            "downloads not done", e2e);
    Require(E2EInstallation::WaitFor(
                [&] { return e2e.FilesIn(e2e.SiteFolder("S1")).size() >= size_t(kFiles); }, 60s),
            "files not in place", e2e);
    e2e.StopService();
    // Each gap between two fetches holds the 500 ms wait the client makes on
    // purpose; the rest is the fetch.
    const auto downloads = e2e.Downloads();
    std::vector<double> gaps;
    for (int i = 1; i < kFiles; ++i)
      gaps.push_back(JournalMillisBetween(downloads[i - 1], downloads[i]) - 500.0);
    ours.push_back(Median(gaps));

    // Floor: curl fetching the same files from the same server in one run,
    // then their data put on disk (sync -d), as the client leaves each file.
    std::vector<std::string> args = {"curl", "-s", "-f", "--cacert", e2e.sim().ca_file()};
    std::vector<std::string> sync = {"sync", "-d"};
    const std::string out = e2e.root() + "curl/";
    std::filesystem::create_directories(out);
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%03d.dat", i);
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

// Our client, a new object per acknowledgement as the job makes them, against
// curl with a new handle per post sharing one warm connection (the floor).
// Beside them, a conversation on a new connection (TLS session resumed) with
// the simulator and with openssl s_server: what the simulator itself costs.
void Acks(int rounds) {
  constexpr int kConversations = 200;
  std::vector<double> ours, warm, sim_new, openssl_new;
  test::CentralSim sim;
  const OpenSslResponder responder;
  Globals().HostURL = sim.HostURL();
  Globals().CACertFile = sim.ca_file();
  std::vector<double> ours_cpu, warm_cpu;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    const std::clock_t cpu_start = std::clock();
    for (int i = 0; i < kConversations; ++i) {
      THTTPClient client;
      client.HostURL = Globals().HostURL;
      client.Request.request = "RemoteDistributionComplete";
      client.Request.site = "S1";
      client.Request.filename = "bench.ini";
      try {
        client.SendRequest(120);
      } catch (const std::exception&) {
        // The simulator refuses the unknown login: still one whole conversation.
      }
    }
    ours.push_back(MillisSince(start) / kConversations);
    ours_cpu.push_back(CpuMillisSince(cpu_start) / kConversations);
    const std::clock_t curl_start = std::clock();
    warm.push_back(PostsMillis(sim, kConversations, Reuse::kConnection) / kConversations);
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
    } else if (what == "download") {
      velm::Download(rounds);
    } else if (what == "ack") {
      velm::Acks(rounds);
    } else if (what == "idle") {
      velm::Idle();
    } else if (what == "growth") {
      velm::Growth(rounds);
    } else {
      std::fprintf(stderr, "usage: bench_service drain|ack|download|idle|growth [rounds]\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_service: %s\n", e.what());
    return 1;
  }
  return 0;
}
