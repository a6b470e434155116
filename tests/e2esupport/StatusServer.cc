/*
 * Runs the tools/jobctl program as a child process against an E2EInstallation and builds a sample
 * day of instructions for it to report on. Each jobctl run, the long-lived "serve" one as much as
 * a one-off run, gets its options from JobctlOptions: the installation's bin folder, its base
 * folder as working directory, and VELM_FAKE_NOW set to the service's clock. StatusServer reads
 * the port the server chose from its output and sends SIGTERM on destruction. PutSampleDay puts
 * the instruction files into the simulator, and SampleDaySettled polls its journal until every
 * sample instruction has two acknowledgements.
 */
#include "e2esupport/StatusServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/TestSupport.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;

std::string Jobctl() {
  return BuiltProgram("tools/jobctl");
}

// "--bin <bin>" comes before the caller's arguments. VELM_FAKE_NOW is the service's clock, so
// jobctl works on the same day's folders and log tables as the running service.
ChildOptions JobctlOptions(E2EInstallation& e2e, const std::vector<std::string>& args) {
  ChildOptions o;
  o.program = Jobctl();
  o.args = {"--bin", e2e.install().bin()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"VELM_FAKE_NOW", e2e.ServiceClock()}};
  o.cwd = e2e.install().base();
  return o;
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Puts site and datafilename ahead of the caller's keys, so they lead the instruction text. Name
// "a1" gives a1.dat holding "report a1\r\n", then a1.ini.
Files Instruction(const std::string& site, const std::string& name,
                  std::vector<std::pair<std::string, std::string>> keys) {
  keys.insert(keys.begin(), {{"site", site}, {"datafilename", name + ".dat"}});
  return {{name + ".dat", "report " + name + "\r\n"}, {name + ".ini", InstructionText(keys)}};
}

void Put(E2EInstallation& e2e, const std::string& site, const Files& files) {
  for (const auto& [file, content] : files) e2e.sim().PutFile(site, file, content);
}

// Three instructions for S1 and one for S2. Only "nopr" is sent to a printer; PutSampleDay and
// SampleDaySettled both walk this table.
const char* const kSample[][2] = {{"S1", "a1"}, {"S1", "a2"}, {"S1", "nopr"}, {"S2", "b1"}};

// The process id keeps the name apart between test processes run in parallel. Within one process
// every call gives the same name, so SampleFailureText matches what PutSampleDay wrote.
std::string NoPrinter() {
  return "NOSUCHPRINTER_" + std::to_string(getpid());
}

}  // namespace

StatusServer::StatusServer(E2EInstallation& e2e, const std::vector<std::string>& args) {
  // Port 0 lets the system pick a free port; the real one is read back from the server's output.
  std::vector<std::string> all = {"serve", "--listen", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  process_ = std::make_unique<ChildProcess>(JobctlOptions(e2e, all));
  const std::string marker = " on http://127.0.0.1:";
  std::string out;
  const bool started = WaitUntil(
      [&] {
        out = process_->Stdout();
        return out.find(marker) != std::string::npos && out.find('\n') != std::string::npos;
      },
      30s);
  // Gives up after 30 seconds and puts stdout, stderr and the process's exit description in the
  // error.
  if (!started) {
    throw std::runtime_error("jobctl serve did not start: " + out + process_->Stderr() + " (" +
                             process_->Describe() + ")");
  }
  port_ = std::stoi(out.substr(out.find(marker) + marker.size()));
  url_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
}

StatusServer::~StatusServer() {
  // Signals only a process still running, then waits up to 10 seconds; the wait's result is not
  // checked.
  if (process_->Running()) process_->Signal(SIGTERM);
  process_->WaitExit(10s);
}

JobctlOutcome RunJobctl(E2EInstallation& e2e, const std::vector<std::string>& args) {
  ChildProcess child(JobctlOptions(e2e, args));
  // Throws when jobctl has not ended within 60 seconds. The code is -1 whenever Exited() is false.
  if (!child.WaitExit(60s)) throw std::runtime_error("jobctl did not end");
  return {child.Exited() ? child.ExitCode() : -1, child.Stdout(), child.Stderr()};
}

Files InterfaceInstruction(const std::string& site, const std::string& name) {
  // For site S1 and name a1 this gives remotepath "%ROOT%\OUT\S1" and remotefilename "a1.txt",
  // device type O, code IF.
  return Instruction(site, name,
                     {{"devtype", "O"},
                      {"devcode", "IF"},
                      {"remotepath", "%ROOT%\\OUT\\" + site},
                      {"remotefilename", name + ".txt"}});
}

void PutSampleDay(E2EInstallation& e2e) {
  for (const auto& [site, name] : kSample) {
    if (std::string(name) == "nopr") {
      // The failing case: device type P, two copies, a printer named by NoPrinter().
      Put(e2e, site,
          Instruction(site, name,
                      {{"devtype", "P"}, {"copies", "2"}, {"remoteprintername", NoPrinter()}}));
    } else {
      Put(e2e, site, InterfaceInstruction(site, name));
    }
  }
}

std::string SampleFailureText() {
  return "Could not open the printer - " + NoPrinter() +
         " (PrintFile). \"lpstat -p\" lists the printers installed here";
}

bool SampleDaySettled(E2EInstallation& e2e) {
  // True once each of the four .ini names has at least two acknowledgements in the journal; false
  // when WaitFor's default timeout runs out first.
  return E2EInstallation::WaitFor([&] {
    for (const auto& [site, name] : kSample) {
      if (e2e.Acks(std::string(name) + ".ini").size() < 2) return false;
    }
    return true;
  });
}

}  // namespace velm::test
