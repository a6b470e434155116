// jobctl serve beside the real service: what /metrics and /api/status say
// about a day on which the service delivered through the simulator and one
// instruction failed, and what the server does with requests it must refuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2esupport/E2EInstallation.h"
#include "e2esupport/StatusServer.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::E2EInstallation;
using test::HttpGet;
using test::StatusServer;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Site(const std::string& site) {
  return "code=\"VMREMDIST\",site=\"" + site + "\"";
}

std::map<std::string, double> Samples(const std::string& exposition) {
  return test::MetricSamples(exposition);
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
  EXPECT_EQ(test::PromtoolProblems(answer.body), "");
  auto samples = Samples(answer.body);

  for (const std::string site : {"S1", "S2"}) {
    SCOPED_TRACE(site);
    std::map<std::string, int> told = FirstAcknowledgements(e2e_, site);
    EXPECT_EQ(samples.at("velm_site_instructions_total{" + Site(site) + ",outcome=\"delivered\"}"),
              told["delivered"]);
    EXPECT_EQ(samples.at("velm_site_instructions_total{" + Site(site) + ",outcome=\"failed\"}"),
              told["failed"]);
    EXPECT_EQ(samples.at("velm_site_instruction_files{" + Site(site) + ",folder=\"distrib\"}"), 0);
    EXPECT_EQ(samples.at("velm_site_instruction_files{" + Site(site) + ",folder=\"sent\"}"), 0);
    EXPECT_GT(samples.at("velm_site_last_listing_timestamp_seconds{" + Site(site) + "}"), 0);
    EXPECT_GT(samples.at("velm_site_last_delivery_timestamp_seconds{" + Site(site) + "}"), 0);
  }
  EXPECT_EQ(FirstAcknowledgements(e2e_, "S1")["failed"], 1);  // the sample is what it claims
  EXPECT_EQ(FirstAcknowledgements(e2e_, "S1")["delivered"], 2);

  const test::TableRow row = e2e_.JobRow();
  EXPECT_EQ(samples.at("velm_job_up{code=\"VMREMDIST\"}"), 1);
  EXPECT_EQ(samples.at("velm_job_errors_total{code=\"VMREMDIST\"}"),
            std::stod(row.at("ERRORTOTAL")));
  EXPECT_EQ(samples.at("velm_job_transactions_total{code=\"VMREMDIST\"}"),
            std::stod(row.at("TRANTOTAL")));
  EXPECT_EQ(samples.at("velm_job_heartbeat_stale{code=\"VMREMDIST\"}"), 0);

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
        return samples["velm_job_heartbeat_stale{code=\"VMREMDIST\"}"] == 1;
      },
      30s))
      << metrics;
  EXPECT_EQ(samples.at("velm_job_up{code=\"VMREMDIST\"}"), 0);
  EXPECT_EQ(samples.at("velm_job_ok{code=\"VMREMDIST\"}"), 0);
  EXPECT_GT(samples.at("velm_job_heartbeat_age_seconds{code=\"VMREMDIST\"}"), 3);
  EXPECT_EQ(samples.at("velm_site_instruction_files{" + Site("S2") + ",folder=\"distrib\"}"), 1);
  EXPECT_EQ(samples.at("velm_site_instruction_files{" + Site("S2") + ",folder=\"sent\"}"), 1);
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
  EXPECT_TRUE(Contains(job, "\"code\":\"VMREMDIST\",\"verdict\":{\"state\":\"stopped\"")) << job;
  EXPECT_TRUE(Contains(job, "\"status\":\"Stopped\"")) << job;
  EXPECT_TRUE(Contains(job, "\"running\":false"));
  EXPECT_TRUE(Contains(job, "{\"site\":\"S1\",\"delivered\":2,\"failed\":1,")) << job;
  EXPECT_TRUE(Contains(job, "\"instruction\":\"nopr.ini\"")) << job;
  std::string failure;  // as a JSON string holds it
  for (const char c : test::SampleFailureText()) {
    if (c == '"' || c == '\\') failure += '\\';
    failure += c;
  }
  EXPECT_TRUE(Contains(job, "\"text\":\"" + failure + "\"")) << job;
  EXPECT_TRUE(Contains(job, "{\"site\":\"S2\",\"delivered\":1,\"failed\":0,")) << job;
}

// Instructions the simulator saw acknowledged, once each way they ended: a
// name sent again and ended another way counts again.
std::map<std::string, int> Ends(E2EInstallation& e2e, const std::string& site) {
  std::set<std::pair<std::string, std::string>> ends;  // instruction, errstr
  for (const test::JournalEntry& ack : e2e.Acks()) {
    if (ack.at("site") == site) ends.emplace(ack.at("filename"), ack.at("errstr"));
  }
  std::map<std::string, int> outcome;
  for (const auto& [name, errstr] : ends) ++outcome[errstr.empty() ? "delivered" : "failed"];
  return outcome;
}

// An interface instruction that fails: its output name may not leave the folder.
std::vector<std::pair<std::string, std::string>> Refused(const std::string& site,
                                                         const std::string& name) {
  auto files = test::InterfaceInstruction(site, name);
  files[1].second = test::InstructionText({{"site", site},
                                           {"datafilename", name + ".dat"},
                                           {"devtype", "O"},
                                           {"remotepath", "%ROOT%\\OUT"},
                                           {"remotefilename", "../" + name + ".txt"}});
  return files;
}

// Sites whose codes a log would mix up (the same first six characters, the
// same letters in another case, a long common start), and an instruction the
// server sends again after it was carried out, which then fails: every end
// counts once under its site's full code, and no counter goes back.
TEST(ServeCounts, EachEndCountsOnceUnderTheSitesFullCode) {
  const std::string long_a = std::string(190, 'L') + "A";
  const std::string long_b = std::string(190, 'L') + "B";
  const std::vector<std::string> sites = {"CLINIC1", "CLINIC2", "clinic1", long_a, long_b};
  E2EInstallation e2e({.sitelist = "CLINIC1,CLINIC2,clinic1," + long_a + "," + long_b});
  std::vector<std::string> names;
  for (size_t k = 0; k < sites.size(); ++k) {
    for (size_t n = 0; n <= k; ++n) {  // 1, 2, 3 ... instructions: sites that merge show it
      const std::string name = "i" + std::to_string(k) + "_" + std::to_string(n);
      for (const auto& [file, content] : test::InterfaceInstruction(sites[k], name))
        e2e.sim().PutFile(sites[k], file, content);
      names.push_back(name + ".ini");
    }
    for (const auto& [file, content] : Refused(sites[k], "bad" + std::to_string(k)))
      e2e.sim().PutFile(sites[k], file, content);
    names.push_back("bad" + std::to_string(k) + ".ini");
  }
  const auto settled = [&](const std::vector<std::string>& wanted) {
    return E2EInstallation::WaitFor(
        [&] {
          for (const std::string& name : wanted) {
            if (e2e.Acks(name).size() < 2) return false;
          }
          return true;
        },
        90s);
  };
  e2e.StartService();
  ASSERT_TRUE(settled(names)) << e2e.Diagnostics();
  StatusServer server(e2e);
  const auto totals = [&](const std::string& site) {
    const auto samples = Samples(HttpGet(server.port(), "/metrics").body);
    const std::string labels = "velm_site_instructions_total{" + Site(site);
    return std::map<std::string, double>{
        {"delivered", samples.at(labels + ",outcome=\"delivered\"}")},
        {"failed", samples.at(labels + ",outcome=\"failed\"}")}};
  };
  for (size_t k = 0; k < sites.size(); ++k) {
    SCOPED_TRACE(sites[k].substr(0, 10));
    const std::map<std::string, int> told = Ends(e2e, sites[k]);
    EXPECT_EQ(told.at("delivered"), static_cast<int>(k + 1));
    EXPECT_EQ(told.at("failed"), 1);
    EXPECT_EQ(totals(sites[k]).at("delivered"), told.at("delivered"));
    EXPECT_EQ(totals(sites[k]).at("failed"), told.at("failed"));
  }

  // Carried out, then sent again and failing this time.
  const auto before = totals("CLINIC1");
  for (const auto& [file, content] : Refused("CLINIC1", "i0_0"))
    e2e.sim().PutFile("CLINIC1", file, content);
  ASSERT_TRUE(E2EInstallation::WaitFor([&] {
    const auto acks = e2e.Acks("i0_0.ini");
    return acks.size() >= 4 && !acks.back().at("errstr").empty();
  })) << e2e.Diagnostics();
  const auto after = totals("CLINIC1");
  EXPECT_EQ(Ends(e2e, "CLINIC1").at("failed"), 2);
  EXPECT_EQ(after.at("delivered"), before.at("delivered"));
  EXPECT_EQ(after.at("failed"), before.at("failed") + 1);

  const std::string api = HttpGet(server.port(), "/api/status").body;
  EXPECT_TRUE(Contains(api, "{\"site\":\"" + long_b + "\",\"delivered\":5,\"failed\":1,")) << api;
  EXPECT_TRUE(Contains(api, "{\"site\":\"CLINIC1\",\"delivered\":1,\"failed\":2,")) << api;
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
      {"unknown path", "GET /etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       404},
      {"dot segments", "GET /../metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       404},
      {"bad filter", "GET /?level=9 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 400},
      {"a change",
       "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
       "2\r\n\r\n{}",
       405},
      {"a delete", "DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 405},
      {"huge target", "GET /" + big + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       414},
      {"huge header",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Big: " + big + "\r\n\r\n", 0},
      {"a change with a huge body",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
       "1000000000\r\n\r\n" +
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

TEST_F(ServeRefusals, OffLoopbackOnlyWithATokenOnlyItsOwnerCanRead) {
  const test::JobctlOutcome refused = test::RunJobctl(e2e_, {"serve", "--listen", "0.0.0.0:0"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(Contains(refused.err, "0.0.0.0 is not a loopback address: serving it needs --token"))
      << refused.err;

  test::TempDir dir;
  const std::string token = dir / "token";
  test::WriteFile(token, "s3cret-token-for-tests\n");
  for (const mode_t mode : {0644, 0640, 0604}) {
    chmod(token.c_str(), mode);
    const test::JobctlOutcome open = test::RunJobctl(e2e_, {"serve", "--token", token});
    EXPECT_EQ(open.code, 1) << mode;
    EXPECT_TRUE(Contains(open.err, "for the token file " + token + " are too open")) << open.err;
  }
  chmod(token.c_str(), 0600);
  StatusServer server(e2e_, {"--token", token});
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
           {"a made-up session", "Cookie: velm_status_session=0123456789abcdef\r\n", 401},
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

// A browser cannot send a bearer token: the page asks for it once and keeps
// a session in a cookie that script cannot read and other sites cannot send.
TEST_F(ServeRefusals, ABrowserSignsInWithTheTokenOnce) {
  test::TempDir dir;
  test::WriteFile(dir / "token", "s3cret-token-for-tests\n");
  chmod((dir / "token").c_str(), 0600);
  StatusServer server(e2e_, {"--token", dir / "token"});

  const test::HttpAnswer asked = HttpGet(server.port(), "/");
  EXPECT_EQ(asked.status, 401);
  EXPECT_TRUE(Contains(asked.body, "<form method=\"post\" action=\"sign-in\">")) << asked.body;
  EXPECT_FALSE(Contains(asked.body, "VMREMDIST"));

  const auto sign_in = [&](const std::string& form) {
    return test::HttpExchange(
        server.port(),
        "POST /sign-in HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\n\r\n" + form);
  };
  const test::HttpAnswer wrong = sign_in("token=s3cret-token-for-test");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_FALSE(Contains(wrong.headers, "Set-Cookie"));

  const test::HttpAnswer right = sign_in("token=s3cret%2Dtoken-for-tests");
  ASSERT_EQ(right.status, 303) << right.headers << right.body;
  const std::regex cookie_line(
      "Set-Cookie: (velm_status_session=[0-9a-f]{64}); Path=/; "
      "HttpOnly; SameSite=Strict; Max-Age=43200\r\n");
  std::smatch cookie;
  ASSERT_TRUE(std::regex_search(right.headers, cookie, cookie_line)) << right.headers;
  const std::string with_cookie = "Cookie: " + cookie[1].str() + "\r\n";
  const test::HttpAnswer page = HttpGet(server.port(), "/", with_cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Contains(page.body, "VMREMDIST"));
  EXPECT_EQ(HttpGet(server.port(), "/metrics", with_cookie).status, 200);
}

// A site the job has not listed yet has its timestamps all the same (at 0),
// so that an alert on their age fires for it.
TEST_F(ServeRefusals, ASiteNotListedYetHasItsTimestampSeries) {
  StatusServer server(e2e_);
  const std::string metrics = HttpGet(server.port(), "/metrics").body;
  EXPECT_EQ(test::PromtoolProblems(metrics), "");
  const auto samples = Samples(metrics);
  EXPECT_EQ(samples.at("velm_site_last_listing_timestamp_seconds{" + Site("S1") + "}"), 0);
  EXPECT_EQ(samples.at("velm_site_last_delivery_timestamp_seconds{" + Site("S1") + "}"), 0);
  EXPECT_EQ(samples.at("velm_job_ok{code=\"VMREMDIST\"}"), 0);  // it never ran
}

// DNS rebinding: a page of another site, whose name now points at this
// machine, reaches the loopback server under that name.
TEST_F(ServeRefusals, AnswersOnlyToItsOwnNames) {
  StatusServer server(e2e_, {"--host", "Status.Example"});
  const std::string port = std::to_string(server.port());
  struct Host {
    std::string header;
    int status;
  };
  for (const Host& host : std::vector<Host>{
           {"attacker.example", 421},
           {"attacker.example:" + port, 421},
           {"localhost.attacker.example", 421},
           {"127.0.0.1:" + port, 200},
           {"localhost:" + port, 200},
           {"[::1]:" + port, 200},
           {"status.example:" + port, 200},
           {"STATUS.EXAMPLE.", 200},
       }) {
    SCOPED_TRACE(host.header);
    const test::HttpAnswer answer =
        test::HttpExchange(server.port(), "GET /api/status HTTP/1.1\r\nHost: " + host.header +
                                              "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.status, host.status) << answer.body;
    EXPECT_EQ(Contains(answer.body, "VMREMDIST"), host.status == 200);
  }
}

// Clients that open connections and send nothing, and clients that send a
// header line every few seconds, hold no worker: the scrape is answered, each
// slow request is cut at its bound, and one peer's idle connections make way
// for its next one.
TEST_F(ServeRefusals, SlowAndIdleClientsDoNotHoldTheScrape) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &files);
  StatusServer server(e2e_);
  const auto connect_to = [&]() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(connect_to());
    const std::string start = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    send(slow.back(), start.data(), start.size(), MSG_NOSIGNAL);
  }
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(connect_to());

  std::vector<bool> cut(slow.size(), false);
  bool scraped = false;
  // Four rounds of one more header line each, 3 s apart, then as long as the
  // bound of a request and some: each slow request is cut in that time.
  for (int round = 0;
       round < 8 && !(scraped && std::find(cut.begin(), cut.end(), false) == cut.end()); ++round) {
    const test::HttpAnswer scrape = HttpGet(server.port(), "/metrics");
    EXPECT_EQ(scrape.status, 200) << "round " << round;
    scraped = scraped || scrape.status == 200;
    std::this_thread::sleep_for(3s);
    for (size_t k = 0; k < slow.size(); ++k) {
      const std::string line = "X-Slow-" + std::to_string(round) + ": 1\r\n";
      cut[k] = cut[k] || send(slow[k], line.data(), line.size(), MSG_NOSIGNAL) < 0;
      char byte;
      const ssize_t got = recv(slow[k], &byte, 1, MSG_DONTWAIT);
      cut[k] = cut[k] || got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  EXPECT_TRUE(scraped);
  for (size_t k = 0; k < slow.size(); ++k) EXPECT_TRUE(cut[k]) << "slow client " << k;
  // The idle ones were let go as others came; the server keeps few open.
  size_t open = 0;
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(server.process().pid()) + "/fd"))
    open += entry.is_symlink() ? 1 : 0;
  EXPECT_LT(open, 100u);
  for (const int fd : slow) close(fd);
  for (const int fd : idle) close(fd);
  EXPECT_TRUE(server.process().Running());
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
