// Time from handing a 1 MiB file to the spooler until its last byte reaches
// the printer: PrintFile next to `lp -o raw` of the same file, in the same run,
// on a raw CUPS queue whose device is a socket listener on loopback.
// Needs a running cupsd and root (lpadmin); scripts/start-cupsd starts one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "distribution/uPrintFile.h"

// Passed to posix_spawnp so that lpadmin and lp run with this process's environment.
extern char** environ;

namespace velm {
namespace {

using Clock = std::chrono::steady_clock;
// 1 MiB is 1,048,576 bytes; TimeOne rejects a document of any other size.
constexpr size_t kFileSize = 1024 * 1024;

// Records, per connection, the size received and when its last byte came.
class Listener {
 public:
  // Port 0 lets the kernel choose a free loopback port, which getsockname reads back; the serving
  // thread starts only once port_ is set.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown makes the blocked accept4 fail, so Serve returns and join can finish.
  ~Listener() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

  int port() const { return port_; }

  // Waits for document number `n` (1-based); its size and last-byte time.
  bool Wait(size_t n, size_t& size, Clock::time_point& last_byte) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return done_.size() >= n; })) {
      return false;
    }
    size = done_[n - 1].first;
    last_byte = done_[n - 1].second;
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_.size();
  }

 private:
  // Takes one connection at a time, treats each as one document, and reads it until the peer
  // closes; a connection that sends nothing records size 0 and its accept time.
  void Serve() {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      size_t size = 0;
      Clock::time_point last = Clock::now();
      for (;;) {
        const ssize_t got = recv(connection, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        size += static_cast<size_t>(got);
        last = Clock::now();
      }
      close(connection);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.emplace_back(size, last);
      }
      // Notified after the lock is released, so woken waiters can take it at once.
      arrived_.notify_all();
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::pair<size_t, Clock::time_point>> done_;
};

// Arguments are taken by value so that data() yields the char* that argv needs; stdout and stderr
// go to /dev/null; returns true only for a normal exit with status 0.
bool Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One queue and one file for the whole run; removed at exit.
struct Setup {
  // The queue name carries the process id so concurrent runs do not collide; listener is declared
  // first, so it already listens when the body reads its port.
  Setup() : queue("VELMBENCH_" + std::to_string(getpid())) {
    char folder[] = "/tmp/velm-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = folder;
    file = dir + "/report.prn";
    std::string bytes(kFileSize, '\0');
    std::mt19937 random(42);
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream(file, std::ios::binary).write(bytes.data(), bytes.size());
    // lpadmin creates and enables the queue with the listener as its socket device; if that fails,
    // ready stays false and every benchmark skips.
    ready = Run({"lpadmin", "-p", queue, "-E", "-v",
                 "socket://127.0.0.1:" + std::to_string(listener.port())});
  }
  // Members outlive this body, so the queue is removed while the listener still runs; the listener
  // is destroyed last.
  ~Setup() {
    Run({"lpadmin", "-x", queue});
    std::remove(file.c_str());
    rmdir(dir.c_str());
  }

  Listener listener;
  std::string queue;
  std::string dir;
  std::string file;
  bool ready = false;
};

// Built on first use, shared by all three benchmarks, and torn down at exit.
Setup& TheSetup() {
  static Setup setup;
  return setup;
}

// Seconds from starting `send` until the document's last byte arrived.
bool TimeOne(Setup& s, bool use_lp, double& seconds, std::string& error) {
  // The next document's number: with 3 already arrived, it waits for the 4th.
  const size_t n = s.listener.Count() + 1;
  const Clock::time_point start = Clock::now();
  if (use_lp) {
    if (!Run({"lp", "-d", s.queue, "-o", "raw", s.file})) error = "lp failed";
  } else {
    // PrintFile answers an error text, empty on success.
    error = PrintFile(s.file, s.queue);
  }
  if (!error.empty()) return false;
  size_t size = 0;
  Clock::time_point last = start;
  if (!s.listener.Wait(n, size, last)) {
    error = "no document arrived";
    return false;
  }
  if (size != kFileSize) {
    error = "document of " + std::to_string(size) + " bytes";
    return false;
  }
  // Measured from before the hand-off to the last byte received, so spooling, scheduling and the
  // socket transfer all count.
  seconds = std::chrono::duration<double>(last - start).count();
  return true;
}

void Deliver(benchmark::State& state, bool use_lp) {
  Setup& s = TheSetup();
  if (!s.ready) {
    state.SkipWithError("cannot create the queue (cupsd running? root?)");
    return;
  }
  for (auto _ : state) {
    double seconds = 0;
    std::string error;
    if (!TimeOne(s, use_lp, seconds, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    // With UseManualTime, only this measured delivery time counts as the iteration's time.
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_PrintFile_1MiB(benchmark::State& state) {
  Deliver(state, false);
}
void BM_LpRaw_1MiB(benchmark::State& state) {
  Deliver(state, true);
}

// Both ways in turn, so drift in the machine's load hits both alike.
void BM_PrintFileOverLpRatio(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.ready) {
    state.SkipWithError("cannot create the queue (cupsd running? root?)");
    return;
  }
  double print_total = 0, lp_total = 0;
  for (auto _ : state) {
    double print_seconds = 0, lp_seconds = 0;
    std::string error;
    // Short-circuit: lp is not run if PrintFile failed, and both share one error text.
    if (!TimeOne(s, false, print_seconds, error) || !TimeOne(s, true, lp_seconds, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    print_total += print_seconds;
    lp_total += lp_seconds;
    // This benchmark's iteration time is both deliveries together.
    state.SetIterationTime(print_seconds + lp_seconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["PrintFile_s"] = print_total / n;
  state.counters["lp_raw_s"] = lp_total / n;
  // Guarded against zero: 2.4 s for PrintFile over 2.0 s for lp gives 1.2.
  state.counters["ratio"] = lp_total > 0 ? print_total / lp_total : 0;
}

// A fixed 20 deliveries each, since every one goes through cupsd.
BENCHMARK(BM_PrintFile_1MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LpRaw_1MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PrintFileOverLpRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace velm

BENCHMARK_MAIN();
