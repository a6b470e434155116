// jobctl serve beside the real service: what /metrics and /api/status say
// about a day on which the service delivered through the simulator and one
// instruction failed, and what the server does with requests it must refuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2esupport/E2EInstallation.h"
#include "e2esupport/StatusServer.h"
#include "support/TestSupport.h"
#include "util/zFunc.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::E2EInstallation;
using test::HttpGet;
using test::StatusServer;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Samples of a text exposition: "name{labels}" to value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

// promtool's verdict on an exposition: "" when it passes.
std::string PromtoolProblems(const std::string& exposition) {
  test::TempDir dir;
  test::WriteFile(dir / "metrics.txt", exposition);
  const std::string command =
      "promtool check metrics < " + dir / "metrics.txt" + " > " + dir / "verdict.txt" + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string verdict = test::ReadFile(dir / "verdict.txt");
  return status == 0 ? "" : "promtool: " + verdict;
}

std::string Site(const std::string& site) {
  return "job=\"VMREMDIST\",site=\"" + site + "\"";
}

// Instructions the simulator saw acknowledged first with an error text, or
// first as complete: what the service told the server, read apart from its log.
std::map<std::string, int> FirstAcknowledgements(E2EInstallation& e2e, const std::string& site) {
  std::map<std::string, std::string> first;  // instruction -> errstr
  for (const test::JournalEntry& ack : e2e.Acks()) {
    if (ack.at("site") == site) first.emplace(ack.at("filename"), ack.at("errstr"));
  }
  std::map<std::string, int> outcome;
  for (const auto& [name, errstr] : first) ++outcome[errstr.empty() ? "delivered" : "failed"];
  return outcome;
}

class ServeSampleDay : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PutSampleDay(e2e_);
    e2e_.StartService();
    ASSERT_TRUE(test::SampleDaySettled(e2e_)) << e2e_.Diagnostics();
    server_ = std::make_unique<StatusServer>(e2e_);
  }

  E2EInstallation e2e_{{.sitelist = "S1, S2"}};
  std::unique_ptr<StatusServer> server_;
};

TEST_F(ServeSampleDay, MetricsAgreeWithTheServerTheRowAndTheFolders) {
  const test::HttpAnswer answer = HttpGet(server_->port(), "/metrics");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(Contains(answer.headers, "Content-Type: text/plain; version=0.0.4"));
  EXPECT_EQ(PromtoolProblems(answer.body), "");
  auto samples = Samples(answer.body);

  for (const std::string site : {"S1", "S2"}) {
    SCOPED_TRACE(site);
    std::map<std::string, int> told = FirstAcknowledgements(e2e_, site);
    EXPECT_EQ(samples.at("velm_instructions_total{" + Site(site) + ",outcome=\"delivered\"}"),
              told["delivered"]);
    EXPECT_EQ(samples.at("velm_instructions_total{" + Site(site) + ",outcome=\"failed\"}"),
              told["failed"]);
    EXPECT_EQ(samples.at("velm_site_waiting{" + Site(site) + ",folder=\"distrib\"}"), 0);
    EXPECT_EQ(samples.at("velm_site_waiting{" + Site(site) + ",folder=\"sent\"}"), 0);
    EXPECT_GT(samples.count("velm_site_last_listing_timestamp_seconds{" + Site(site) + "}"), 0u);
    EXPECT_GT(samples.count("velm_last_delivery_timestamp_seconds{" + Site(site) + "}"), 0u);
  }
  EXPECT_EQ(FirstAcknowledgements(e2e_, "S1")["failed"], 1);  // the sample is what it claims
  EXPECT_EQ(FirstAcknowledgements(e2e_, "S1")["delivered"], 2);

  const test::TableRow row = e2e_.JobRow();
  EXPECT_EQ(samples.at("velm_job_up{job=\"VMREMDIST\"}"), 1);
  EXPECT_EQ(samples.at("velm_job_errors_total{job=\"VMREMDIST\"}"),
            std::stod(row.at("ERRORTOTAL")));
  EXPECT_EQ(samples.at("velm_job_transactions_total{job=\"VMREMDIST\"}"),
            std::stod(row.at("TRANTOTAL")));
  EXPECT_EQ(samples.at("velm_job_heartbeat_stale{job=\"VMREMDIST\"}"), 0);

  // Killed, with one instruction waiting, a handled one in sent/ and a
  // hidden file beside it: the job is down, its heartbeat goes stale and
  // only instruction files count.
  e2e_.service().Signal(SIGKILL);
  ASSERT_TRUE(e2e_.service().WaitExit(10s));
  test::WriteFile(e2e_.SiteFolder("S2") + "w1.ini", "[distribution]\n");
  test::WriteFile(e2e_.SiteFolder("S2") + "w1.dat", "x");
  test::WriteFile(e2e_.SentFolder("S2") + "s1.ini", "[distribution]\n");
  test::WriteFile(e2e_.SentFolder("S2") + ".s1.ini", "outcome");
  std::string metrics;
  ASSERT_TRUE(E2EInstallation::WaitFor(
      [&] {
        metrics = HttpGet(server_->port(), "/metrics").body;
        samples = Samples(metrics);
        return samples["velm_job_heartbeat_stale{job=\"VMREMDIST\"}"] == 1;
      },
      30s))
      << metrics;
  EXPECT_EQ(samples.at("velm_job_up{job=\"VMREMDIST\"}"), 0);
  EXPECT_GT(samples.at("velm_job_heartbeat_age_seconds{job=\"VMREMDIST\"}"), 3);
  EXPECT_EQ(samples.at("velm_site_waiting{" + Site("S2") + ",folder=\"distrib\"}"), 1);
  EXPECT_EQ(samples.at("velm_site_waiting{" + Site("S2") + ",folder=\"sent\"}"), 1);
}

// The heartbeat's age is the one value that moves between two reads.
std::string WithoutAge(const std::string& json) {
  return std::regex_replace(json, std::regex("\"age_seconds\":[0-9]+"), "\"age_seconds\":N");
}

std::string JobObject(const std::string& document) {
  const size_t start = document.find("\"jobs\":[");
  if (start == std::string::npos) return "";
  return document.substr(start + 8, document.rfind("]}") - start - 8);
}

TEST_F(ServeSampleDay, ApiStatusListJsonAndShowJsonGiveTheSameJob) {
  ASSERT_EQ(e2e_.StopService(), "exit 0");
  const test::HttpAnswer api = HttpGet(server_->port(), "/api/status");
  ASSERT_EQ(api.status, 200);
  EXPECT_TRUE(Contains(api.headers, "Content-Type: application/json"));
  const test::JobctlOutcome list = test::RunJobctl(e2e_, {"list", "--json"});
  const test::JobctlOutcome show = test::RunJobctl(e2e_, {"show", "VMREMDIST", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  ASSERT_EQ(show.code, 0) << show.err;

  const std::string job = WithoutAge(JobObject(api.body));
  EXPECT_EQ(WithoutAge(JobObject(list.out)), job);
  EXPECT_EQ(WithoutAge(show.out), job + "\n");
  // What an operator looks for in it.
  EXPECT_TRUE(Contains(job, "\"code\":\"VMREMDIST\",\"status\":\"Stopped\"")) << job;
  EXPECT_TRUE(Contains(job, "\"running\":false"));
  EXPECT_TRUE(Contains(job, "{\"site\":\"S1\",\"delivered\":2,\"failed\":1,")) << job;
  EXPECT_TRUE(Contains(job, "\"instruction\":\"NOPR.INI\"")) << job;
  std::string failure;  // as a JSON string holds it
  for (const char c : UpperCase(test::SampleFailureText())) {
    if (c == '"' || c == '\\') failure += '\\';
    failure += c;
  }
  EXPECT_TRUE(Contains(job, "\"text\":\"" + failure + "\"")) << job;
  EXPECT_TRUE(Contains(job, "{\"site\":\"S2\",\"delivered\":1,\"failed\":0,")) << job;
}

// A server over an installation with a job row and no service.
class ServeRefusals : public ::testing::Test {
 protected:
  E2EInstallation e2e_;
};

TEST_F(ServeRefusals, BadRequestsAreAnsweredAndTheServerGoesOn) {
  StatusServer server(e2e_);
  // Held open without a word: the server neither waits on it nor stops serving.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const std::string big(200 * 1024, 'x');
  struct Refusal {
    const char* what;
    std::string request;
    int status;  // 0: the connection is closed without an answer
  };
  const std::vector<Refusal> refusals = {
      {"unknown path", "GET /etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"dot segments", "GET /../metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"bad filter", "GET /?level=9 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400},
      {"a change",
       "POST /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}",
       405},
      {"a delete", "DELETE / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405},
      {"huge target", "GET /" + big + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 414},
      {"huge header",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + big + "\r\n\r\n", 0},
      {"a change with a huge body",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000000000\r\n\r\n" +
           big,
       405},  // refused before a byte of the body is read
      {"no request line", "\x01\x02\x03 nonsense\r\n\r\n", 400},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    const test::HttpAnswer answer = test::HttpExchange(server.port(), refusal.request);
    if (refusal.status == 0) {
      EXPECT_TRUE(answer.status == 0 || answer.status >= 400) << answer.status;
    } else {
      EXPECT_EQ(answer.status, refusal.status) << answer.headers << answer.body;
    }
    EXPECT_EQ(HttpGet(server.port(), "/metrics").status, 200);
  }
  EXPECT_TRUE(server.process().Running());
  close(silent);
}

TEST_F(ServeRefusals, OffLoopbackOnlyWithABearerToken) {
  const test::JobctlOutcome refused = test::RunJobctl(e2e_, {"serve", "--listen", "0.0.0.0:0"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(Contains(refused.err, "0.0.0.0 is not a loopback address: serving it needs --token"))
      << refused.err;

  test::TempDir dir;
  test::WriteFile(dir / "token", "s3cret-token-for-tests\n");
  StatusServer server(e2e_, {"--token", dir / "token"});
  struct Try {
    const char* what;
    std::string headers;
    int status;
  };
  for (const Try& t : std::vector<Try>{
           {"none", "", 401},
           {"wrong", "Authorization: Bearer s3cret-token-for-test\r\n", 401},
           {"longer", "Authorization: Bearer s3cret-token-for-tests2\r\n", 401},
           {"other scheme", "Authorization: Basic czNjcmV0LXRva2VuLWZvci10ZXN0cw==\r\n", 401},
           {"right", "Authorization: Bearer s3cret-token-for-tests\r\n", 200},
       }) {
    SCOPED_TRACE(t.what);
    const test::HttpAnswer answer = HttpGet(server.port(), "/api/status", t.headers);
    EXPECT_EQ(answer.status, t.status);
    if (t.status == 401) {
      EXPECT_TRUE(Contains(answer.headers, "WWW-Authenticate: Bearer")) << answer.headers;
      EXPECT_FALSE(Contains(answer.body, "VMREMDIST"));
    }
  }
}

TEST_F(ServeRefusals, StopsOnSigtermAndNamesWhatItCannotUse) {
  StatusServer server(e2e_);
  server.process().Signal(SIGTERM);
  ASSERT_TRUE(server.process().WaitExit(10s));
  EXPECT_EQ(server.process().Describe(), "exit 0");

  // The same port again while it is taken.
  StatusServer first(e2e_);
  const test::JobctlOutcome taken =
      test::RunJobctl(e2e_, {"serve", "--listen", "127.0.0.1:" + std::to_string(first.port())});
  EXPECT_EQ(taken.code, 1);
  EXPECT_TRUE(Contains(taken.err, "Cannot listen on 127.0.0.1:")) << taken.err;
  for (const std::string bad : {"8470", "127.0.0.1:", "127.0.0.1:99999", "[::1]8470", ":80"}) {
    const test::JobctlOutcome usage = test::RunJobctl(e2e_, {"serve", "--listen", bad});
    EXPECT_EQ(usage.code, 2) << bad;
    EXPECT_TRUE(Contains(usage.err, "--listen takes HOST:PORT")) << bad << usage.err;
  }
}

}  // namespace
}  // namespace velm
