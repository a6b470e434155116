// "jobctl serve" run as a child process on a free loopback port beside an
// installation, and a sample day for it to show: the real service delivering
// through the simulator, one instruction failing.
//
//   test::E2EInstallation e2e({.sitelist = "S1,S2"});
//   test::PutSampleDay(e2e);
//   e2e.StartService();
//   ASSERT_TRUE(test::SampleDaySettled(e2e));
//   test::StatusServer server(e2e);          // started, its address known
//   auto page = test::HttpGet(server.port(), "/metrics");
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2esupport/E2EInstallation.h"
#include "support/ChildProcess.h"
#include "support/StatusProbe.h"

namespace velm::test {

class StatusServer {
 public:
  // Starts "jobctl serve --listen 127.0.0.1:0 ARGS..." with the service's
  // clock and waits for the address it prints; throws std::runtime_error
  // with its output when it does not start.
  explicit StatusServer(E2EInstallation& e2e, const std::vector<std::string>& args = {});
  ~StatusServer();

  int port() const { return port_; }
  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT/"
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  std::string url_;
};

// Runs jobctl to its end on the installation, with the service's clock.
struct JobctlOutcome {
  int code = -1;
  std::string out, err;
};
JobctlOutcome RunJobctl(E2EInstallation& e2e, const std::vector<std::string>& args);

// Interface instructions a1, a2 for S1 and b1 for S2, and nopr for S1, printed
// to a queue that does not exist.
void PutSampleDay(E2EInstallation& e2e);
// The files of an interface instruction for `site`, named `name` (without
// ".ini"): file name to content, the data file first.
std::vector<std::pair<std::string, std::string>> InterfaceInstruction(const std::string& site,
                                                                      const std::string& name);
// The error the failing instruction is acknowledged with.
std::string SampleFailureText();
// Every sample instruction acknowledged twice (the second time from sent/).
bool SampleDaySettled(E2EInstallation& e2e);

}  // namespace velm::test
