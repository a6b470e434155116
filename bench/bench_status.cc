// What a request to "jobctl serve" costs on a long day: the real program over
// an installation whose day log holds 100,000 entries (listings, deliveries,
// failures, as the job writes them), two sites with their status files and a
// live job row. Each page is asked for again and again; the figure is the
// median time of one request and the server's resident memory, beside a
// plain sqlite3 read of the same rows. Then the same server held down by four
// clients that send a header line every few seconds and a thousand that send
// nothing: how long /metrics takes then.
//
//   bench_status [rows] [requests]
//
// Lines starting "RESULT " are what scripts/bench gathers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/SiteFolders.h"
#include "config/uGlobal.h"
#include "db/AdsEngine.h"
#include "db/CommLog0.h"
#include "db/JobCtrl0.h"
#include "distribution/SiteStatus.h"
#include "e2esupport/StatusServer.h"
#include "log/JobHealth.h"
#include "support/ChildProcess.h"
#include "support/TempInstallation.h"
#include "support/TestSupport.h"
#include "util/zDate.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A field of /proc/PID/status in kB.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// The messages of one cycle of a site, as the job logs them (upper-cased).
const std::vector<std::pair<std::string, std::string>>& Cycle() {
  static const std::vector<std::pair<std::string, std::string>> kCycle = {
      {"0", "DOWNLOADING DISTRIBUTION FILES"},
      {"0", "DOWNLOAD COMPLETE"},
      {"0", "PROCESSING FILE: R0001.INI DEVCODE: IF"},
      {"0", "INTERFACE FILE CREATED: /SRV/VELM/OUT/S1/R0001.TXT"},
      {"0", "PROCESSING COMPLETE"},
      {"0", "PROCESSING COMPLETE"},
      {"0", "DOWNLOADING DISTRIBUTION FILES"},
      {"0", "DOWNLOAD COMPLETE"},
      {"2", "SENDREQUEST FAILED. ERROR=TIMEOUT WAS REACHED"},
      {"0", "DOWNLOADING DISTRIBUTION FILES"},
  };
  return kCycle;
}

void WriteDay(const std::string& logs, const std::string& ymd, const std::string& date, int rows) {
  CommLog_Table log;
  log.OpenCommLog(0, logs + "VMREMDIST/", ymd);
  const auto& cycle = Cycle();
  for (int i = 0; i < rows; ++i) {
    const auto& [level, message] = cycle[static_cast<size_t>(i) % cycle.size()];
    log.Append();
    log.sStr("DATE", date);
    log.sStr("TIME", "10:00:00");
    log.sStr("ROUTINE", "4242");
    log.sStr("LEVEL", level);
    log.sStr("SITE", i % 20 < 10 ? "S1" : "S2");
    log.sStr("USER", "VMSERVICE");
    log.sStr("MSG", message);
    log.PostRec();
  }
  log.CloseTable();
}

void WriteJobRow(const std::string& shared, const std::string& date, const std::string& time) {
  JobCtrl_Table table;
  table.OpenJobCtrl(0, shared);
  table.Append();
  table.sStr("CODE", "VMREMDIST");
  table.sInt("RUNSECS", 10);
  table.sStr("INIPARAMS", "sitelist=S1,S2\r\n");
  table.sStr("STATUS", "Idle");
  table.sStr("PID", std::to_string(getpid()));
  table.sStr("ACTIVEDATE", date);
  table.sStr("ACTIVETIME", time);
  table.PostRec();
  table.CloseTable();
}

void WriteSiteStatus(const std::string& site, int64_t now) {
  SiteStatus s;
  s.site = site;
  s.delivered = 4000;
  s.failed = 12;
  s.listing_at = now;
  s.delivery_at = now - 30;
  s.delivery_instruction = "R0001.INI";
  s.held = {{HeldInstruction::Kind::kPostponed, "P1.INI", "queue Q1 is rejecting jobs", now - 600,
             now + 60, 4}};
  test::WriteFile(SiteStatusFile(Globals().LogsFolder, "VMREMDIST", site), EncodeSiteStatus(s));
}

// Every row and field of the table, as text: what reading the whole day costs.
double SqliteReadAll(const std::string& file, const std::string& table, long& rows, size_t& bytes) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open " + file);
  const auto start = Clock::now();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\"").c_str(), -1, &stmt, nullptr);
  rows = 0;
  bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const unsigned char* text = sqlite3_column_text(stmt, c);
      bytes += text ? std::char_traits<char>::length(reinterpret_cast<const char*>(text)) : 0;
    }
  }
  sqlite3_finalize(stmt);
  const double ms = MillisSince(start);
  sqlite3_close(db);
  return ms;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  return fd;
}

double Request(int port, const std::string& target) {
  const auto start = Clock::now();
  const test::HttpAnswer answer = test::HttpGet(port, target);
  const double ms = MillisSince(start);
  if (answer.status != 200)
    throw std::runtime_error(target + " answered " + std::to_string(answer.status));
  return ms;
}

void Run(int rows, int requests) {
  test::TempInstallation install;
  GlobalSettings& g = Globals();
  g.Source = "2";
  g.RootFolder = install.root();
  g.SitesFolder = install.root() + "system/sites/";
  const std::string logs = install.root() + "system/logs/";
  g.LogsFolder = logs;
  AdsSettings().durable_commits = false;  // setting up, not measuring
  const std::string date = TodayStr();
  const std::string ymd = DateToYMD(date);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  WriteJobRow(install.shared(), date, NowTimeStr());
  for (const char* site : {"S1", "S2"}) WriteSiteStatus(site, now);
  const auto written = Clock::now();
  WriteDay(logs, ymd, date, rows);
  std::fprintf(stderr, "%d log rows written in %.0f ms\n", rows, MillisSince(written));
  JobHealth health;
  health.pid = std::to_string(getpid());
  health.last_good_run = now;
  SaveJobHealth(JobHealthFile(logs, "VMREMDIST"), health);

  test::ChildOptions o;
  o.program = test::BuiltProgram("tools/jobctl");
  o.args = {"--bin", install.bin(), "serve", "--listen", "127.0.0.1:0"};
  o.cwd = install.base();
  const auto started = Clock::now();
  test::ChildProcess serve(o);
  const std::string marker = " on http://127.0.0.1:";
  if (!test::WaitUntil([&] { return serve.Stdout().find('\n') != std::string::npos; }, 120s))
    throw std::runtime_error("jobctl serve did not start: " + serve.Stderr());
  const double first_read_ms = MillisSince(started);
  const std::string out = serve.Stdout();
  if (out.find(marker) == std::string::npos) throw std::runtime_error(out + serve.Stderr());
  const int port = std::stoi(out.substr(out.find(marker) + marker.size()));

  const std::vector<std::string> targets = {"/", "/metrics", "/api/status"};
  std::vector<std::vector<double>> times(targets.size());
  for (int i = 0; i < requests + 3; ++i) {
    for (size_t t = 0; t < targets.size(); ++t) {
      const double ms = Request(port, targets[t]);
      if (i >= 3) times[t].push_back(ms);  // the first few warm the caches
    }
  }
  // What comes in while the server runs is read on the next request only.
  WriteDay(logs, ymd, date, 100);
  const double after_100_ms = Request(port, "/");
  const long rss_kb = StatusKb(serve.pid(), "VmRSS");
  const long peak_kb = StatusKb(serve.pid(), "VmHWM");

  // Held down: four clients sending a header line every 3 s and a thousand
  // connections that send nothing, while /metrics is scraped once a second.
  std::vector<double> held;
  {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &files);
    std::vector<int> slow, idle;
    const std::string start = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 4; ++i) {
      slow.push_back(Connect(port));
      send(slow.back(), start.data(), start.size(), MSG_NOSIGNAL);
    }
    for (int i = 0; i < 1000; ++i) idle.push_back(Connect(port));
    for (int round = 0; round < 15; ++round) {
      held.push_back(Request(port, "/metrics"));
      std::this_thread::sleep_for(1s);
      if (round % 3 == 2) {
        const std::string line = "X-Slow: " + std::to_string(round) + "\r\n";
        for (const int fd : slow) send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      }
    }
    for (const int fd : slow) close(fd);
    for (const int fd : idle) close(fd);
  }

  std::vector<double> floors;
  long floor_rows = 0;
  size_t floor_bytes = 0;  // every text is read, not only stepped over
  for (int i = 0; i < 5; ++i) {
    floors.push_back(
        SqliteReadAll(logs + "VMREMDIST/" + ymd + ".ADT", ymd, floor_rows, floor_bytes));
  }
  std::fprintf(stderr, "sqlite3 read %ld rows, %zu bytes of text\n", floor_rows, floor_bytes);
  std::printf(
      "RESULT status rows=%ld page_ms=%.2f metrics_ms=%.2f api_ms=%.2f after_100_rows_ms=%.2f "
      "rss_kb=%ld peak_kb=%ld first_read_ms=%.0f sqlite_all_rows_ms=%.2f "
      "held_metrics_ms=%.2f held_metrics_max_ms=%.2f\n",
      floor_rows, Median(times[0]), Median(times[1]), Median(times[2]), after_100_ms, rss_kb,
      peak_kb, first_read_ms, Median(floors), Median(held),
      *std::max_element(held.begin(), held.end()));
}

}  // namespace
}  // namespace velm

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  try {
    velm::Run(rows, requests);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_status: %s\n", e.what());
    return 1;
  }
  return 0;
}
