// The central server misbehaving in every way the service can meet, one at a
// time, against the real service: it keeps running (or stops exactly where
// the server tells it to), its row and logs say what went wrong, and once the
// fault is gone the instruction is delivered and acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2esupport/ChaosSupport.h"
#include "e2esupport/E2EInstallation.h"
#include "support/TestSupport.h"
#include "util/Text.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::E2EInstallation;
using test::InstructionText;
using test::JournalEntry;

std::string Interface(const std::string& site, const std::string& data, const std::string& target) {
  return InstructionText({{"site", site},
                          {"datafilename", data},
                          {"devtype", "O"},
                          {"remotepath", "%ROOT%\\OUT\\" + site},
                          {"remotefilename", target}});
}

// A certificate authority the service does not trust, made with the openssl tool.
std::string UntrustedAuthority(const test::TempDir& dir) {
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Not "
      "The Central CA' -keyout '" +
      dir.path() + "other.key' -out '" + dir.path() + "other.pem' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return test::ReadFile(dir.path() + "other.pem");
}

struct ServerFault {
  std::string name;
  std::string faults;  // simulator fault lines, cleared to heal
  // Other faults, before the service starts; `scratch` keeps what healing needs.
  std::function<void(E2EInstallation&, const test::TempDir& scratch)> inject;
  std::function<void(E2EInstallation&, const test::TempDir& scratch)> heal;
  bool encrypted = false;
  bool mid_run = false;       // injected after the first listing, not before the start
  std::string reported;       // part of ERRORDESC and of the error file line
  bool stops = false;         // the server's word stops the service
  bool heals_itself = false;  // the fault wears off without being removed
};

std::vector<ServerFault> Faults() {
  std::vector<ServerFault> cases = {
      {"refused connection", "",
       [](E2EInstallation& e2e, const test::TempDir&) { e2e.sim().Stop(); },
       [](E2EInstallation& e2e, const test::TempDir&) { e2e.sim().Start(); }, false, false,
       "SendRequest Failed. Error="},
      {"untrusted certificate", "",
       [](E2EInstallation& e2e, const test::TempDir& scratch) {
         test::WriteFile(scratch.path() + "trusted.pem", test::ReadFile(e2e.sim().ca_file()));
         test::WriteFile(e2e.sim().ca_file(), UntrustedAuthority(scratch));
       },
       [](E2EInstallation& e2e, const test::TempDir& scratch) {
         test::WriteFile(e2e.sim().ca_file(), test::ReadFile(scratch.path() + "trusted.pem"));
       },
       false, false, "SendRequest Failed. Error="},
      {"empty listing body", "EMPTY_BODY=get\n", nullptr, nullptr, false, false,
       "No response received in ProcessResponse"},
      {"empty acknowledgement body", "EMPTY_BODY=ack\n", nullptr, nullptr, false, false,
       "No response received in ProcessResponse"},
      {"listing cut before its header closes", "MALFORMED=get\n", nullptr, nullptr, false, false,
       "Response HEADER tag not found"},
      {"acknowledgement answer cut before its header closes", "MALFORMED=ack\n", nullptr, nullptr,
       false, false, "Response HEADER tag not found"},
      {"listing entry under an unknown tag", "BAD_TAG=r.dat\n", nullptr, nullptr, false, false,
       "Invalid tag found"},
      {"error status", "POST_STATUS=500\n", nullptr, nullptr, false, false, "500"},
      {"listing refused", "GET_ERROR=Database busy, try later\n", nullptr, nullptr, false, false,
       "Database busy, try later"},
      {"announced size too big", "SIZE_PLUS_ONE=r.dat\n", nullptr, nullptr, false, false,
       "GetFiles: Filesize mismatch on file: "},
      {"short download", "SHORT_FILE=r.dat\n", nullptr, nullptr, false, false,
       "GetFiles: Filesize mismatch on file: "},
      {"connection cut mid-download", "CUT_BODY=r.dat\n", nullptr, nullptr, false, false, "r.dat"},
      {"truncated cipher file", "CUT_ENCRYPTED=r.dat\n", nullptr, nullptr, true, false,
       "Decryption error"},
      {"missing download", "MISSING=r.dat\n", nullptr, nullptr, false, false, "404"},
      {"inactive mid-run", "INACTIVE=1\n", nullptr, nullptr, false, true, "INACTIVE", true},
      {"excluded mid-run", "EXCLUDED=1\n", nullptr, nullptr, false, true, "EXCLUDED", true},
      {"erase answer to the acknowledgement", "ERASE_REMOTE_INIFILE=1\n", nullptr, nullptr, false,
       false, "ERASE_REMOTE_INIFILE: r.ini"},
      {"acknowledgement failing twice then succeeding", "ACK_FAIL=2\n", nullptr, nullptr, false,
       false, "Simulated acknowledgement failure", false, true},
      {"acknowledgement refused", "ACK_ERROR=Acknowledgement store offline\n", nullptr, nullptr,
       false, false, "Acknowledgement store offline"},
  };
  // The client waits 120 s for an answer; that wait is proven only in the long run.
  if (test::EnvNumber("VELM_CHAOS_LONG", 0) != 0) {
    cases.push_back({"answer slower than the time-out", "SLOW_POST=130\n", nullptr, nullptr, false,
                     false, "SendRequest Failed. Error="});
  }
  return cases;
}

void PrintTo(const ServerFault& fault, std::ostream* out) {
  *out << fault.name;
}

class ServerFaults : public ::testing::TestWithParam<ServerFault> {};

TEST_P(ServerFaults, ServiceSurvivesTheFaultAndDeliversOnceItIsGone) {
  const ServerFault& c = GetParam();
  test::TempDir scratch;
  test::E2EOptions options;
  options.sitelist = "S1";
  E2EInstallation e2e(options);
  const std::string report = test::TestBytes(5000, 77);
  const std::string target = e2e.root() + "OUT/S1/r.txt";

  if (c.mid_run) {
    e2e.StartService();
    ASSERT_TRUE(e2e.WaitFor([&] { return !e2e.Listings().empty(); })) << e2e.Diagnostics();
  } else if (c.inject) {
    c.inject(e2e, scratch);
  }
  e2e.sim().SetFaults(c.faults);
  e2e.sim().PutFile("S1", "r.dat", report, c.encrypted);
  e2e.sim().PutFile("S1", "r.ini", Interface("S1", "r.dat", "r.txt"));
  if (!c.mid_run) e2e.StartService();

  if (c.stops) {
    ASSERT_TRUE(e2e.service().WaitExit(30s)) << e2e.Diagnostics();
    EXPECT_EQ(e2e.service().Describe(), "exit 77") << "told to stop: no restart";
    EXPECT_EQ(e2e.JobRow()["STATUS"], "Stopped");
    EXPECT_FALSE(test::Exists(target)) << "nothing is carried out for a stopped site";
  } else {
    ASSERT_TRUE(
        e2e.WaitFor([&] { return std::atoi(e2e.JobRow()["ERRORTOTAL"].c_str()) > 0; }, 180s))
        << e2e.Diagnostics();
    // Still alive a few runs later.
    const std::string active = e2e.JobRow()["ACTIVETIME"];
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(e2e.ServiceRunning()) << e2e.Diagnostics();
    EXPECT_NE(e2e.JobRow()["ACTIVETIME"], active) << "no sign of life for 2.5 s";
  }
  const test::TableRow row = e2e.JobRow();
  // The row holds the start of the last error (80 characters); the error
  // file and the log hold it whole.
  const std::string error_file = e2e.ErrorFile(2);
  EXPECT_NE(row.at("ERRORDESC"), "");
  EXPECT_NE(error_file.find(UpperCase(row.at("ERRORDESC"))), std::string::npos)
      << "ERRORDESC: " << row.at("ERRORDESC") << "\n"
      << error_file;
  EXPECT_NE(error_file.find(UpperCase(c.reported)), std::string::npos) << error_file;
  const std::vector<std::string> log = e2e.LogMessages();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& m) {
    return m.find(UpperCase(c.reported)) != std::string::npos;
  })) << "the day's log does not say what happened";

  if (!c.heals_itself) {
    e2e.sim().SetFaults("");
    if (c.heal) c.heal(e2e, scratch);
  }
  if (c.stops) e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor(
      [&] {
        const auto acks = e2e.Acks("r.ini");
        // Applied at the server (an erase answer applies it too), and the
        // last word sent was "complete".
        return !acks.empty() && acks.back().at("errstr").empty() &&
               test::Exists(e2e.sim().AckedFolder("S1") + "r.ini") && test::Exists(target) &&
               E2EInstallation::FilesIn(e2e.SentFolder("S1")).empty() &&
               E2EInstallation::FilesIn(e2e.SiteFolder("S1")).empty();
      },
      180s))
      << e2e.Diagnostics();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
  EXPECT_TRUE(test::ReadFile(target) == report);
  EXPECT_TRUE(test::Exists(e2e.sim().AckedFolder("S1") + "r.ini"));
  EXPECT_TRUE(test::HiddenFilesBelow(e2e.root() + "OUT/").empty());
  EXPECT_EQ(test::TableIntegrity(e2e.install().shared() + "JOBCTRL.ADT"), "ok");
}

// Test names from the fault descriptions: "short download" -> ShortDownload.
std::string FaultTestName(const ::testing::TestParamInfo<ServerFault>& info) {
  std::string name;
  bool word_start = true;
  for (const char c : info.param.name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      word_start = false;
    } else {
      word_start = true;
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EachFault, ServerFaults, ::testing::ValuesIn(Faults()), FaultTestName);

}  // namespace
}  // namespace velm
