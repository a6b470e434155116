// A job service for the service tests, run in place of the distribution job.
// Environment (read at start):
//   VELM_TESTJOB_RUN_MS=N        each run lasts N ms, pumping the main loop
//   VELM_TESTJOB_IGNORE_STOP=1   a run goes on after a stop request
//   VELM_TESTJOB_FAIL=velm|std|int   every run raises an EVelmError, a
//                                std::runtime_error or an int, instead of
//                                ending with BackToServer
//   VELM_TESTJOB_GRACE_MS=N      grace period for a run after a stop request
//   VELM_TESTJOB_HANG_RUN=N      run N hangs without pumping the main loop
//                                (until the process is killed)
//   VELM_TESTJOB_FAIL_RUNS=N     with VELM_TESTJOB_FAIL=velm: only the first N
//                                runs fail, with the same message each time
// Standard error gets one line per event, for the tests to read:
//   "init RunSecsValue=N", "run N begin", "run N end interval=MS"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/EventLoop.h"
#include "service/ServiceHost.h"
#include "service/XService.h"
#include "util/VelmError.h"

namespace {

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class TestJob : public velm::TXVelmoriaService {
 public:
  explicit TestJob(velm::EventLoop& loop)
      : TXVelmoriaService(loop),
        run_ms_(EnvInt("VELM_TESTJOB_RUN_MS", 0)),
        ignore_stop_(EnvInt("VELM_TESTJOB_IGNORE_STOP", 0) != 0),
        fail_(EnvText("VELM_TESTJOB_FAIL")),
        hang_run_(EnvInt("VELM_TESTJOB_HANG_RUN", 0)),
        fail_runs_(EnvInt("VELM_TESTJOB_FAIL_RUNS", 0)) {}

  void InitJob() override { Say("init RunSecsValue=" + std::to_string(RunSecsValue)); }

  void RunJob() override {
    ++runs_;
    Say("run " + std::to_string(runs_) + " begin");
    if (runs_ == hang_run_) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms_);
    while (std::chrono::steady_clock::now() < end) {
      if (ServiceStopping() && !ignore_stop_) break;
      // Re-entrant: the heartbeat and a stop request run here.
      velm::PumpFor(std::chrono::milliseconds(20));
    }
    if (fail_ == "velm" && fail_runs_ > 0) {
      if (runs_ <= fail_runs_) throw velm::EVelmError("Test job failure, Error=13");
    } else if (fail_ == "velm") {
      throw velm::EVelmError("Test job failure " + std::to_string(runs_));
    }
    if (fail_ == "std") throw std::runtime_error("test job std failure");
    if (fail_ == "int") throw 42;
    BackToServer();
    Say("run " + std::to_string(runs_) + " end interval=" + std::to_string(TimerRun.Interval()));
  }

 private:
  static void Say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

  int run_ms_;
  bool ignore_stop_;
  std::string fail_;
  int hang_run_;
  int fail_runs_;
  int runs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  velm::ServiceHostOptions options;
  const int grace = EnvInt("VELM_TESTJOB_GRACE_MS", 0);
  if (grace > 0) options.stop_grace = std::chrono::milliseconds(grace);
  return velm::ServiceMain(
      argc, argv,
      [](velm::EventLoop& loop) -> std::unique_ptr<velm::TXVelmoriaService> {
        return std::make_unique<TestJob>(loop);
      },
      options);
}
