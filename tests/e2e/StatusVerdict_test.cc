// The one verdict on the real service, as jobctl list, /api/status and
// /metrics give it, through each way it can go wrong: the central server
// away, a login or certificate refused, a queue refusing jobs, the process
// hung, killed or stopped. In each, the README's alert fires; while all is
// well it does not.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "e2esupport/E2EInstallation.h"
#include "e2esupport/StatusServer.h"
#include "support/CupsQueue.h"
#include "support/SocketPrinter.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::E2EInstallation;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class StatusVerdict : public ::testing::Test {
 protected:
  // Waits until `jobctl list` gives the verdict that `wanted` accepts and
  // /api/status the same state (each process reads the clock on its own, so
  // a heartbeat goes stale for one a second before the other), then checks
  // that /metrics says the same and whether the README's alert fires.
  void Expect(const std::string& what, const std::string& state,
              const std::function<bool(const std::string&)>& wanted) {
    SCOPED_TRACE(what);
    std::string list, api;
    ASSERT_TRUE(E2EInstallation::WaitFor(
        [&] {
          list = test::RunJobctl(e2e_, {"list"}).out;
          api = test::HttpGet(server_->port(), "/api/status").body;
          return wanted(list) && Contains(api, "\"verdict\":{\"state\":\"" + state + "\"");
        },
        60s))
        << list << api << e2e_.Diagnostics();
    const std::string metrics = test::HttpGet(server_->port(), "/metrics").body;
    const auto samples = test::MetricSamples(metrics);
    const bool ok = state == "OK";
    EXPECT_EQ(samples.at("velm_job_ok{code=\"VMREMDIST\"}"), ok ? 1 : 0) << metrics;
    EXPECT_EQ(samples.at("velm_job_failing{code=\"VMREMDIST\"}"), state == "failing" ? 1 : 0);
    EXPECT_EQ(test::ReadmeAlertFires(metrics, "VelmJobNotOk", {{"code", "VMREMDIST"}}), !ok)
        << metrics;
  }
  static std::function<bool(const std::string&)> Says(const std::string& text) {
    return [text](const std::string& list) { return Contains(list, text); };
  }

  E2EInstallation e2e_{{.sitelist = "S1"}};
  std::unique_ptr<test::StatusServer> server_;
};

TEST_F(StatusVerdict, EachFailureIsOneVerdictEverywhereAndTheAlertFires) {
  test::RequireCups();
  e2e_.StartService();
  ASSERT_TRUE(E2EInstallation::WaitFor([&] { return e2e_.CompletedRuns() >= 2; }))
      << e2e_.Diagnostics();
  server_ = std::make_unique<test::StatusServer>(e2e_);
  Expect("running, nothing to do", "OK", Says("VMREMDIST  OK "));

  e2e_.sim().Stop();
  Expect("the central server is away", "failing", Says("Couldn't connect to server"));
  EXPECT_TRUE(Contains(test::RunJobctl(e2e_, {"list"}).out, "VMREMDIST  failing since "));
  e2e_.sim().Start();
  Expect("the server back", "OK", Says("VMREMDIST  OK "));

  e2e_.sim().SetFaults("GET_ERROR=Invalid login for VMSERVICE\n");
  Expect("the login refused", "failing", Says("Invalid login for VMSERVICE"));
  e2e_.sim().SetFaults("");
  Expect("the login taken again", "OK", Says("VMREMDIST  OK "));

  // A certificate authority that did not sign the server's certificate.
  ASSERT_EQ(e2e_.StopService(), "exit 0");
  Expect("stopped", "stopped", Says("VMREMDIST  stopped at "));
  test::TempDir other;
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca "
                         "-keyout " +
                         other / "key.pem" + " -out " + other / "ca.pem" + " 2>/dev/null")
                            .c_str()),
            0);
  const std::string root = "RootPath=" + e2e_.install().root() + "\n";
  e2e_.install().WriteAdsIni(root + "CACertFile=" + other / "ca.pem" + "\n");
  e2e_.StartService();
  Expect("the server's certificate refused", "failing", Says("SSL certificate problem"));
  ASSERT_EQ(e2e_.StopService(), "exit 0");
  e2e_.install().WriteAdsIni(root + "CACertFile=" + e2e_.sim().ca_file() + "\n");
  e2e_.StartService();
  Expect("the certificate trusted again", "OK", Says("VMREMDIST  OK "));

  // A print waits for a queue that refuses jobs: held up, though each run
  // between its tries goes through.
  test::SocketPrinter printer;
  test::CupsQueue::Options queue_options;
  queue_options.tag = "VERDICT";
  test::CupsQueue queue(printer.DeviceUri(), queue_options);
  test::RunCupsTool("cupsreject", {queue.name()});
  e2e_.sim().PutFile("S1", "held.dat", "report\r\n");
  e2e_.sim().PutFile("S1", "held.ini",
                     test::InstructionText({{"site", "S1"},
                                            {"datafilename", "held.dat"},
                                            {"devtype", "P"},
                                            {"remoteprintername", queue.name()}}));
  Expect("a queue refusing jobs", "failing", Says("S1 held.ini postponed: StartDocPrinter error"));
  const size_t runs = e2e_.CompletedRuns();
  ASSERT_TRUE(E2EInstallation::WaitFor([&] { return e2e_.CompletedRuns() >= runs + 3; }));
  Expect("a queue refusing jobs, between tries", "failing", Says("S1 held.ini postponed: "));

  e2e_.service().Signal(SIGSTOP);
  Expect("hung", "heartbeat stale", Says("VMREMDIST  heartbeat stale: no sign of life for "));
  e2e_.service().Signal(SIGCONT);
  e2e_.service().Signal(SIGKILL);
  ASSERT_TRUE(e2e_.service().WaitExit(10s));
  Expect("killed", "not running", Says(" is gone"));
}

}  // namespace
}  // namespace velm
