// The HTTP client against the real simulator over loopback TLS.
#include "server/uHTTPClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/uGlobal.h"
#include "platform/EventLoop.h"
#include "server/uXML.h"
#include "support/CentralSim.h"
#include "support/TestSupport.h"
#include "util/VelmError.h"

namespace velm {
namespace {

using test::CentralSim;
using test::CentralSimOptions;
using test::JournalEntry;
using test::TempDir;
using test::TestSimKeys;

// Names in a folder, hidden ones included, sorted.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // Sorted so that comparisons with expected vectors do not depend on the order in which the
  // directory is listed.
  std::sort(names.begin(), names.end());
  return names;
}

std::string AllBytes(size_t length) {
  std::string s;
  // 7 is odd, so i * 7 + 3 mod 256 takes every byte value once in each run of 256 positions; a
  // truncated or shifted copy therefore differs.
  for (size_t i = 0; i < length; ++i) s += static_cast<char>((i * 7 + 3) & 0xff);
  return s;
}

// Journal time "YYYY-MM-DDThh:mm:ss.mmmZ" as milliseconds since the epoch.
long long JournalMs(const std::string& stamp) {
  // timegm reads the fields as UTC, which matches the trailing Z; the three digits after the
  // seconds are added as milliseconds, for example ".250" adds 250.
  std::tm t{};
  t.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(stamp.substr(5, 2)) - 1;
  t.tm_mday = std::stoi(stamp.substr(8, 2));
  t.tm_hour = std::stoi(stamp.substr(11, 2));
  t.tm_min = std::stoi(stamp.substr(14, 2));
  t.tm_sec = std::stoi(stamp.substr(17, 2));
  return static_cast<long long>(timegm(&t)) * 1000 + std::stoi(stamp.substr(20, 3));
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Message(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVelmError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no EVelmError raised";
  return "<none>";
}

bool StartsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A failure inside SendRequest's transfer carries this prefix followed by libcurl's reason.
const char* const kPrefix = "SendRequest Failed. Error=";

// Both simulators start once for the suite. SetUp points Globals() at sim_'s authority and the
// test keys, and clears the faults and any pending transfer abort; TearDown restores Globals(), so
// tests that change CACertFile or rate limits leave nothing behind.
class HTTPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new CentralSim();
    // A second server whose certificate names only "localhost", under its own authority.
    CentralSimOptions other;
    other.cert_hosts = {"localhost"};
    other_sim_ = new CentralSim(other);
  }
  static void TearDownTestSuite() {
    delete other_sim_;
    delete sim_;
  }

  void SetUp() override {
    saved_ = Globals();
    Globals().CACertFile = sim_->ca_file();
    Globals().Keys.scramble_key = TestSimKeys().scramble_key;
    Globals().Keys.file_key = TestSimKeys().FileKeyBytes();
    sim_->SetFaults("");
    // The stop test raises the transfer abort, and clearing it on both sides keeps a leftover flag
    // from cutting another test's transfers.
    ClearTransferAbort();
  }
  void TearDown() override {
    sim_->SetFaults("");
    ClearTransferAbort();
    Globals() = saved_;
  }

  // A client asking for `site`'s files, filled as the distribution job fills it.
  static std::unique_ptr<THTTPClient> ListingClient(const std::string& site,
                                                    const std::string& host_url) {
    auto client = std::make_unique<THTTPClient>();
    client->HostURL = host_url;
    client->Request.request = "GetRemoteDistributionFiles";
    client->Request.scribe = sim_->options().user;
    // Scrambled and hex-encoded as the job sends it; the journal's password_ok shows that the
    // simulator decoded it back.
    client->Request.password = HexStr(ScrambleText(sim_->options().password));
    client->Request.site = site;
    client->Request.String5 = "SERVER-A";
    return client;
  }
  static std::unique_ptr<THTTPClient> ListingClient(const std::string& site) {
    return ListingClient(site, sim_->HostURL());
  }

  static CentralSim* sim_;
  static CentralSim* other_sim_;
  GlobalSettings saved_;
  TempDir local_;
};

CentralSim* HTTPClientTest::sim_ = nullptr;
CentralSim* HTTPClientTest::other_sim_ = nullptr;

TEST_F(HTTPClientTest, PostsTheRequestToTheSamePathWhateverTheHostURLEndsWith) {
  sim_->PutFile("LIST", "r1.dat", "twelve bytes");
  const std::string base = sim_->HostURL();  // ends in "/"
  const std::string bare = base.substr(0, base.size() - 1);
  // Four spellings: with and without the trailing slash, each with trailing blanks. Every one must
  // reach the same request path, and the listed file URL is always the base plus
  // files/LIST/r1.dat.
  for (const std::string& host_url : {base, bare, base + "  ", bare + " \t"}) {
    SCOPED_TRACE("HostURL \"" + host_url + "\"");
    auto client = ListingClient("LIST", host_url);
    client->SendRequest(10);
    ASSERT_EQ(client->Response.numfiles, 1);
    const TXMLFileEntry& entry = client->Response.Files[0];
    EXPECT_EQ(entry.filename, "r1.dat");
    EXPECT_EQ(entry.size, 12);
    EXPECT_EQ(entry.url, base + "files/LIST/r1.dat");
    EXPECT_FALSE(entry.encrypted);

    // Each request appends one journal line for its site, so back() is this iteration's request.
    const JournalEntry last = sim_->Journal("site", "LIST").back();
    EXPECT_EQ(last.at("request"), "GetRemoteDistributionFiles");
    EXPECT_EQ(last.at("hosturl"), host_url);  // as held, blanks included
    EXPECT_EQ(last.at("password_ok"), "true");
    EXPECT_EQ(last.at("string5"), "SERVER-A");
    EXPECT_EQ(last.at("user_agent"), kHTTPUserAgent);
    EXPECT_EQ(last.at("connection"), "Keep-Alive");
    // Only the scrambled form may be in the body, never the clear password.
    EXPECT_EQ(last.at("body").find(sim_->options().password), std::string::npos);
  }
}

TEST_F(HTTPClientTest, RequestsOfOneClientShareOneConnection) {
  auto client = ListingClient("KEEP");
  client->SendRequest(10);
  client->SendRequest(10);
  const auto lines = sim_->Journal("site", "KEEP");
  ASSERT_EQ(lines.size(), 2u);
  // Equal connection ids show that the client kept its connection between the two calls.
  EXPECT_EQ(lines[0].at("conn"), lines[1].at("conn"));
}

// The job makes a new client object per conversation; the connection under
// them is kept warm for the whole process.
std::unique_ptr<THTTPClient> AckClient(const CentralSim& sim, const std::string& site,
                                       const std::string& filename) {
  auto client = std::make_unique<THTTPClient>();
  client->HostURL = sim.HostURL();
  client->Request.request = "RemoteDistributionComplete";
  client->Request.scribe = sim.options().user;
  client->Request.password = HexStr(ScrambleText(sim.options().password));
  client->Request.site = site;
  client->Request.filename = filename;
  return client;
}

// Distinct connection ids across the journal lines; their count is the number of connections used.
std::set<std::string> ConnectionsOf(const std::vector<JournalEntry>& lines) {
  std::set<std::string> connections;
  for (const JournalEntry& line : lines) connections.insert(line.at("conn"));
  return connections;
}

TEST_F(HTTPClientTest, ConversationsOfSeparateClientsRideOneWarmConnection) {
  for (int i = 0; i < 20; ++i)
    AckClient(*sim_, "WARM", "r" + std::to_string(i) + ".ini")->SendRequest(10);
  const auto lines = sim_->Journal("site", "WARM");
  ASSERT_EQ(lines.size(), 20u);
  // Twenty separate client objects must share the warm connection, and one extra connection is
  // tolerated.
  EXPECT_LE(ConnectionsOf(lines).size(), 2u);
  // The warm connection stays open between conversations; programs the
  // service starts do not inherit it.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string target = std::filesystem::is_symlink(fd.symlink_status())
                                   ? std::filesystem::read_symlink(fd.path()).string()
                                   : std::string();
    if (target.rfind("socket:", 0) != 0) continue;
    const int flags = fcntl(std::stoi(fd.path().filename().string()), F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << target;
  }
  // A client whose request failed starts its next one on a new connection.
  sim_->SetFaults("POST_STATUS=500\n");
  auto client = AckClient(*sim_, "WARM", "failed.ini");
  EXPECT_TRUE(StartsWith(Message([&] { client->SendRequest(10); }), kPrefix));
  sim_->SetFaults("");
  client->SendRequest(10);
  const auto after = sim_->Journal("site", "WARM");
  // 22 lines: the 20 warm ones, the failed one at index 20 and the retry at 21. Their different
  // ids show that a failed exchange drops its connection.
  ASSERT_EQ(after.size(), 22u);
  EXPECT_NE(after[21].at("conn"), after[20].at("conn"));
}

TEST_F(HTTPClientTest, ServerClosingAnIdleConnectionFailsNoRequest) {
  CentralSimOptions options;
  // This simulator drops idle connections after about a second, so the pauses fall just before, at
  // and after that moment.
  options.extra_args = {"--keep-alive", "1"};
  CentralSim sim(options);
  Globals().CACertFile = sim.ca_file();
  AckClient(sim, "IDLE", "first.ini")->SendRequest(10);
  // Around and past the moment the server drops the idle connection.
  for (const int pause_ms : {950, 1000, 1050, 1500}) {
    SCOPED_TRACE(pause_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    // A request may meet a connection the server is closing, and the client must recover without
    // raising.
    EXPECT_NO_THROW(AckClient(sim, "IDLE", "next.ini")->SendRequest(10));
  }
  const auto lines = sim.Journal("site", "IDLE");
  ASSERT_EQ(lines.size(), 5u);
  // Five lines: the first request plus four; the last one runs on a new connection.
  EXPECT_NE(lines[4].at("conn"), lines[0].at("conn"));
}

TEST_F(HTTPClientTest, ServerAndTransportFailuresCarryTheirMessages) {
  struct Case {
    const char* faults;
    int timeout;
    std::string exact;     // compared whole when `prefixed` is false
    bool prefixed;         // "SendRequest Failed. Error=" + libcurl's reason
    const char* contains;  // in the reason
  };
  // An empty GET_ERROR text gives an empty message, not a generic one. INACTIVE and EXCLUDED name
  // the requested site in their messages.
  const Case cases[] = {
      {"EMPTY_BODY=all", 10, "No response received in ProcessResponse", false, ""},
      {"GET_ERROR=Site FAIL is being moved", 10, "Site FAIL is being moved", false, ""},
      {"GET_ERROR=", 10, "", false, ""},
      {"INACTIVE=1", 10, "Remote site FAIL is INACTIVE", false, ""},
      {"EXCLUDED=1", 10, "Remote site FAIL is EXCLUDED", false, ""},
      {"POST_STATUS=500", 10, "", true, "500"},
      // No answer for longer than the time-out; libcurl judges a stall over a
      // window of a few seconds, so the answer comes well after it.
      {"SLOW_POST=9", 1, "", true, "timed out"},
  };
  // One client serves every case, so each failure must leave it able to send again.
  auto client = ListingClient("FAIL");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    sim_->SetFaults(std::string(c.faults) + "\n");
    const std::string message = Message([&] { client->SendRequest(c.timeout); });
    if (c.prefixed) {
      EXPECT_TRUE(StartsWith(message, kPrefix)) << message;
      EXPECT_NE(message.find(c.contains), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, c.exact);
    }
    // The same client goes on working once the server does.
    sim_->SetFaults("");
    EXPECT_NO_THROW(client->SendRequest(10));
  }
}

TEST_F(HTTPClientTest, UnreachableServerFailsWithThePrefix) {
  CentralSim gone;
  const std::string url = gone.HostURL();
  gone.Stop();
  auto client = ListingClient("GONE", url);
  const std::string message = Message([&] { client->SendRequest(5); });
  EXPECT_TRUE(StartsWith(message, kPrefix)) << message;
  // "onnect" matches libcurl's connect-failure wording whether its first letter is capitalised or
  // not.
  EXPECT_NE(message.find("onnect"), std::string::npos) << message;
}

TEST_F(HTTPClientTest, UntrustedCertificateIsRefused) {
  // No CACertFile: the system store, which does not hold the throwaway
  // authority; or another authority than the one that signed the server.
  for (const std::string& ca_file : {std::string(), other_sim_->ca_file()}) {
    SCOPED_TRACE("CACertFile \"" + ca_file + "\"");
    Globals().CACertFile = ca_file;
    auto client = ListingClient("TLS");
    const std::string message = Message([&] { client->SendRequest(5); });
    EXPECT_TRUE(StartsWith(message, kPrefix)) << message;
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  }
  // An empty journal shows that the handshake failed before any request was posted.
  EXPECT_TRUE(sim_->Journal("site", "TLS").empty());
}

TEST_F(HTTPClientTest, CertificateForAnotherHostNameIsRefused) {
  Globals().CACertFile = other_sim_->ca_file();
  const std::string port = std::to_string(other_sim_->port());
  auto wrong = ListingClient("HOST", "https://127.0.0.1:" + port + "/");
  const std::string message = Message([&] { wrong->SendRequest(5); });
  EXPECT_TRUE(StartsWith(message, kPrefix)) << message;
  EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
  EXPECT_TRUE(other_sim_->Journal("site", "HOST").empty());

  // The same server and authority under the name its certificate carries.
  auto right = ListingClient("HOST", "https://localhost:" + port + "/");
  EXPECT_NO_THROW(right->SendRequest(5));
  // Exactly one journal line: only the localhost request was posted.
  EXPECT_EQ(other_sim_->Journal("site", "HOST").size(), 1u);
}

TEST_F(HTTPClientTest, StopRequestCutsATransferWhileTheLoopKeepsRunning) {
  EventLoop loop;
  int heartbeats = 0;
  // Counts turns of the event loop while SendRequest waits on the transfer.
  Timer heartbeat(
      loop, [&] { ++heartbeats; }, 50, true);
  Timer stop(
      loop, [] { RequestTransferAbort(); }, 400, true);
  // The answer is held back for 5 s and the time-out is 30 s, so only the abort raised at 400 ms
  // can end the call early.
  sim_->SetFaults("SLOW_POST=5\n");
  auto client = ListingClient("STOP");
  const std::string message = Message([&] { client->SendRequest(30); });
  EXPECT_TRUE(StartsWith(message, kPrefix)) << message;
  // At least one heartbeat shows that the loop kept running during the transfer.
  EXPECT_GE(heartbeats, 1);
}

// Acknowledgements as the job sends them, and what the simulator makes of them
// (end-to-end tests rely on these rules).
TEST_F(HTTPClientTest, AcknowledgementsAreAnsweredAndAppliedByTheServer) {
  sim_->PutFile("ACK", "r1.dat", "report");
  sim_->PutFile("ACK", "r1.ini", "[distribution]\ndatafilename=r1.dat\n");
  sim_->PutFile("ACK", "r2.ini", "[distribution]\ndatafilename=r2.dat\n");
  struct Step {
    const char* faults;
    const char* filename;
    const char* errstr;
    std::string message;  // "" when the answer is OK
    const char* applied;
  };
  // Steps run in order on shared simulator state. ACK_FAIL=2 fails the first two acknowledgements
  // of r1.ini unapplied, and the third is applied even though it carries an errstr. A repeat is
  // answered OK with nothing left to move. r2.ini is first refused with "Busy" and then applied
  // with an erase answer.
  const Step steps[] = {
      {"ACK_FAIL=2", "r1.ini", "", "Simulated acknowledgement failure", "false"},
      {"ACK_FAIL=2", "r1.ini", "", "Simulated acknowledgement failure", "false"},
      {"ACK_FAIL=2", "r1.ini", "Could not open the printer - P1 (PrintFile)", "", "true"},
      {"", "r1.ini", "", "", "false"},  // repeated: answered OK, nothing left to move
      {"ACK_ERROR=Busy", "r2.ini", "", "Busy", "false"},
      {"ERASE_REMOTE_INIFILE=1", "r2.ini", "", "ERASE_REMOTE_INIFILE: r2.ini", "true"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.faults) + " " + step.filename);
    sim_->SetFaults(std::string(step.faults) + "\n");
    // A fresh client for each step, as the job builds one per conversation.
    THTTPClient client;
    client.HostURL = sim_->HostURL();
    client.Request.request = "RemoteDistributionComplete";
    client.Request.scribe = sim_->options().user;
    client.Request.password = HexStr(ScrambleText(sim_->options().password));
    client.Request.site = "ACK";
    client.Request.filename = step.filename;
    client.Request.errstr = step.errstr;
    if (step.message.empty()) {
      EXPECT_NO_THROW(client.SendRequest(10));
    } else {
      EXPECT_EQ(Message([&] { client.SendRequest(10); }), step.message);
    }
    const JournalEntry last = sim_->Journal("site", "ACK").back();
    EXPECT_EQ(last.at("filename"), step.filename);
    EXPECT_EQ(last.at("errstr"), step.errstr);
    EXPECT_EQ(last.at("applied"), step.applied);
  }
  // The site folder ends empty, and the acked folder holds r1's pair and r2.ini; r2.dat never
  // existed.
  EXPECT_EQ(FolderNames(sim_->SiteFolder("ACK")), std::vector<std::string>{});
  EXPECT_EQ(FolderNames(sim_->AckedFolder("ACK")),
            (std::vector<std::string>{"r1.dat", "r1.ini", "r2.ini"}));
}

TEST_F(HTTPClientTest, RestartedSimulatorKeepsItsPortAndAuthority) {
  // A client built from the old URL and authority file must still connect after Stop and Start.
  CentralSim sim;
  const std::string url = sim.HostURL();
  Globals().CACertFile = sim.ca_file();
  sim.Stop();
  sim.Start();
  EXPECT_EQ(sim.HostURL(), url);
  auto client = ListingClient("AGAIN", url);
  EXPECT_NO_THROW(client->SendRequest(10));
}

TEST_F(HTTPClientTest, GetFilesPutsPlainAndDecipheredFilesInPlaceAfterTheWaits) {
  const std::string data = AllBytes(1000);
  const std::string instruction = "[distribution]\r\ndatafilename=a.dat\r\n";
  sim_->PutFile("FETCH", "a.dat", data);
  // The instruction is served enciphered and must arrive deciphered.
  sim_->PutFile("FETCH", "a.ini", instruction, /*encrypted=*/true);
  const std::string folder = local_ / "FETCH/";
  // A stale copy at the target name must be replaced by the download.
  test::WriteFile(folder + "a.dat", "stale copy");
  // Links planted at the target and at temporary names are never written through.
  test::WriteFile(local_ / "victim", "precious");
  // Links at the target a.ini and at the temporary names .a.dat.part and .a.ini.dec.
  for (const char* name : {"a.ini", ".a.dat.part", ".a.ini.dec"})
    ASSERT_EQ(symlink((local_ / "victim").c_str(), (folder + name).c_str()), 0);

  auto client = ListingClient("FETCH");
  client->SendRequest(10);
  ASSERT_EQ(client->Response.numfiles, 2);
  EXPECT_TRUE(client->Response.Files[1].encrypted);
  const long long start = NowMs();
  client->GetFiles(folder, 10);

  EXPECT_EQ(test::ReadFile(folder + "a.dat"), data);
  EXPECT_EQ(test::ReadFile(folder + "a.ini"), instruction);
  // Only the two final files remain, and victim keeps its text, so each link was replaced or
  // removed and never written through.
  EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"a.dat", "a.ini"}));
  EXPECT_EQ(test::ReadFile(local_ / "victim"), "precious");

  const auto downloads = sim_->Journal("kind", "download");
  std::vector<JournalEntry> mine;
  for (const auto& d : downloads)
    if (d.at("site") == "FETCH") mine.push_back(d);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].at("filename"), "a.dat");
  EXPECT_EQ(mine[1].at("filename"), "a.ini");
  for (const auto& d : mine) {
    EXPECT_EQ(d.at("if_modified_since"), kHTTPIfModifiedSince);
    EXPECT_EQ(d.at("user_agent"), kHTTPUserAgent);
  }
  // About 1000 ms before the first download and 500 ms before the next.
  EXPECT_GE(JournalMs(mine[0].at("time")) - start, 900);
  EXPECT_GE(JournalMs(mine[1].at("time")) - JournalMs(mine[0].at("time")), 450);
}

TEST_F(HTTPClientTest, FailedDownloadLeavesNoFileOfThatName) {
  struct Case {
    const char* faults;
    bool encrypted;
    int timeout;
    enum { kMismatch, kDecipher, kTransport } expect;
  };
  const Case cases[] = {
      {"SIZE_PLUS_ONE=f.dat", false, 10, Case::kMismatch},  // 100 announced, 99 arrive
      {"SHORT_FILE=f.dat", false, 10, Case::kMismatch},
      {"CUT_ENCRYPTED=f.dat", true, 10, Case::kDecipher},
      {"MISSING=f.dat", false, 10, Case::kTransport},
      {"CUT_BODY=f.dat", false, 10, Case::kTransport},
      {"SLOW_GET=3", false, 1, Case::kTransport},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    // A site for each case keeps the listings apart. An older local copy of f.dat is planted and
    // must be gone after any failure, so no stale or partial file stays under the real name.
    const std::string site = "BAD" + std::to_string(++n);
    sim_->PutFile(site, "f.dat", AllBytes(99), c.encrypted);
    sim_->SetFaults(std::string(c.faults) + "\n");
    const std::string folder = local_ / site + "/";
    const std::string local = folder + "f.dat";
    test::WriteFile(local, "an older copy");

    auto client = ListingClient(site);
    client->SendRequest(10);
    const std::string url = client->Response.Files[0].url;
    const std::string message = Message([&] { client->GetFiles(folder, c.timeout); });
    switch (c.expect) {
      case Case::kMismatch:
        EXPECT_EQ(message, "GetFiles: Filesize mismatch on file: " + local);
        break;
      case Case::kDecipher:
        EXPECT_EQ(message, "Decryption error- Invalid file format");
        break;
      case Case::kTransport:
        // A transport failure ends with two spaces and the URL in parentheses, after a reason.
        EXPECT_TRUE(EndsWith(message, "  (" + url + ")")) << message;
        EXPECT_GT(message.size(), url.size() + 4) << "no reason before the URL";
        break;
    }
    EXPECT_TRUE(FolderNames(folder).empty()) << "left: " << FolderNames(folder).front();
  }
}

// Files are fetched in listing order and the first failure stops the rest: a.dat stays, b.dat is
// missing, and c.ini is never requested.
TEST_F(HTTPClientTest, GetFilesStopsAtTheFirstFailureAndKeepsEarlierFiles) {
  sim_->PutFile("HALF", "a.dat", "first");
  sim_->PutFile("HALF", "b.dat", "second");
  sim_->PutFile("HALF", "c.ini", "third");
  sim_->SetFaults("MISSING=b.dat\n");
  const std::string folder = local_ / "HALF/";
  auto client = ListingClient("HALF");
  client->SendRequest(10);
  ASSERT_EQ(client->Response.numfiles, 3);
  EXPECT_THROW(client->GetFiles(folder, 10), EVelmError);
  EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"a.dat"});
  for (const auto& d : sim_->Journal("site", "HALF")) EXPECT_NE(d.at("filename"), "c.ini");
}

// A bad entry the server keeps listing must not hold back the others for good.
TEST_F(HTTPClientTest, ARefusedNameIsReportedAfterTheOtherFilesArrived) {
  sim_->PutFile("OWN", "a.ini", "first");
  // "sent" is refused, but only after a.ini and z.dat have arrived, unlike a failed download,
  // which stops the run.
  sim_->PutFile("OWN", "sent", "collides with the sent folder");
  sim_->PutFile("OWN", "z.dat", "last");
  const std::string folder = local_ / "OWN/";
  auto client = ListingClient("OWN");
  client->SendRequest(10);
  ASSERT_EQ(client->Response.numfiles, 3);
  const std::string message = Message([&] { client->GetFiles(folder, 10); });
  EXPECT_TRUE(StartsWith(message, "GetFiles: Invalid file name \"sent\"")) << message;
  EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"a.ini", "z.dat"}));
}

// The time-out is for a connection or transfer that stalls; a slow line that
// keeps delivering gets its file however long that takes.
TEST_F(HTTPClientTest, ATransferThatKeepsMovingOutlastsTheTimeOut) {
  const std::string bytes = AllBytes(48 * 1024);
  sim_->PutFile("SLOWLINE", "big.dat", bytes);
  // 48 KiB at 16384 bytes a second takes about 3 s, three times the 1 s time-out.
  sim_->SetFaults("THROTTLE_GET=16384\n");  // about 3 s for the file, 1 s time-out
  auto client = ListingClient("SLOWLINE");
  client->SendRequest(10);
  const long long start = NowMs();
  client->GetFiles(local_ / "SLOWLINE", 1);
  EXPECT_GT(NowMs() - start, 3000) << "the throttle did not hold the transfer back";
  EXPECT_EQ(test::ReadFile(local_ / "SLOWLINE/big.dat"), bytes);
}

// A line that keeps moving but stays below the floor (ads.ini MinTransferRate
// over SlowTransferSeconds) is cut once it has for the whole window.
TEST_F(HTTPClientTest, ATransferBelowTheRateFloorIsCut) {
  // Floor of 64 KiB/s over 2 s. The throttle gives 16 KiB/s, so 160 KiB would take about 10 s, and
  // the cut must come before 8 s and well before the 60 s time-out.
  Globals().MinTransferRate = 64 * 1024;
  Globals().SlowTransferSeconds = 2;
  sim_->PutFile("TRICKLE", "big.dat", AllBytes(160 * 1024));
  sim_->SetFaults("THROTTLE_GET=16384\n");  // about 10 s for the file
  auto client = ListingClient("TRICKLE");
  client->SendRequest(10);
  const long long start = NowMs();
  const std::string message = Message([&] { client->GetFiles(local_ / "TRICKLE", 60); });
  EXPECT_LT(NowMs() - start, 8000) << message;
  EXPECT_NE(message.find("Operation too slow"), std::string::npos) << message;
  EXPECT_NE(message.find("MinTransferRate"), std::string::npos) << message;
  EXPECT_TRUE(FolderNames(local_ / "TRICKLE").empty());
}

// An answer is held in memory: one beyond the cap is refused as it arrives.
TEST_F(HTTPClientTest, AnAnswerLargerThanTheCapIsRefused) {
  sim_->PutFile("HUGE", "a.dat", "x");
  auto client = ListingClient("HUGE");
  // Padding the answer to the cap takes it past kMaxAnswerBytes. It is refused with the prefixed
  // message, and ResponseText never holds more than the cap.
  sim_->SetFaults("PAD_ANSWER=" + std::to_string(kMaxAnswerBytes) + "\n");
  EXPECT_EQ(Message([&] { client->SendRequest(10); }),
            std::string(kPrefix) + "The server's answer is larger than " +
                std::to_string(kMaxAnswerBytes) + " bytes");
  EXPECT_LE(client->ResponseText.size(), kMaxAnswerBytes);
  // Just below the cap it is read as ever.
  sim_->SetFaults("PAD_ANSWER=" + std::to_string(kMaxAnswerBytes - 4096) + "\n");
  // 4096 bytes below the cap, the same client reads the answer normally.
  client->SendRequest(10);
  EXPECT_EQ(client->Response.numfiles, 1);
}

TEST_F(HTTPClientTest, AnnouncedSizeZeroAcceptsAnyLength) {
  sim_->PutFile("ZERO", "z.dat", "ten bytes!");
  // An announced size of 0 skips the size check, so the 10 bytes are accepted.
  sim_->SetFaults("SIZE_ZERO=z.dat\n");
  auto client = ListingClient("ZERO");
  client->SendRequest(10);
  ASSERT_EQ(client->Response.Files[0].size, 0);
  client->GetFiles(local_ / "ZERO", 10);
  EXPECT_EQ(test::ReadFile(local_ / "ZERO/z.dat"), "ten bytes!");
}

TEST_F(HTTPClientTest, EmptyListCreatesTheFolderAndClearsLeftoverTemporaryFiles) {
  const std::string folder = local_ / "new/deeper/";
  auto client = ListingClient("NONE");
  client->SendRequest(10);
  ASSERT_EQ(client->Response.numfiles, 0);
  // Trailing blanks on the folder are trimmed, and the missing parent folders are created.
  client->GetFiles(folder + "  ", 10);
  ASSERT_TRUE(test::Exists(folder));

  // Left by a process killed mid-download; other names stay.
  for (const char* name : {".r1.dat.part", ".r1.ini.dec", ".r1.dat.Xy7Qa0Lm.part",
                           ".r1.ini.Xy7Qa0Lm.dec", ".keep", "plain.part", "x.dat"})
    test::WriteFile(folder + name, "x");
  // Only hidden names ending in .part or .dec are cleared, with or without a middle part; .keep,
  // plain.part and x.dat stay.
  client->GetFiles(folder, 10);
  EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{".keep", "plain.part", "x.dat"}));
}

TEST_F(HTTPClientTest, NamesThatAreNotPlainAreRefusedBeforeAnythingIsTouched) {
  const std::string folder = local_ / "SAFE/";
  for (const char* name : {"keep.ini", "a.ini", "b"}) test::WriteFile(folder + name, "mine");
  const std::vector<std::string> before = FolderNames(folder);
  // Hidden names and "sent" would meet the service's own temporary files and sent folder.
  const std::string names[] = {"",      ".",   "..",        "../escape.ini", "sub/x.ini",
                               "*.ini", "a?b", "..\\x.ini", "sent",          ".a.ini.part"};
  for (const std::string& name : names) {
    SCOPED_TRACE("filename \"" + name + "\"");
    // No SendRequest: Response is filled by hand, so the name check in GetFiles is tested on its
    // own.
    THTTPClient client;
    client.Response.numfiles = 1;
    client.Response.Files[0].filename = name;
    client.Response.Files[0].url = sim_->HostURL() + "files/SAFE/x";
    const std::string message = Message([&] { client.GetFiles(folder, 10); });
    EXPECT_TRUE(StartsWith(message, "GetFiles: Invalid file name")) << message;
    EXPECT_EQ(FolderNames(folder), before);
  }
  // The refusal comes before any download or file change: the SAFE journal is empty and
  // ../escape.ini was not created.
  EXPECT_FALSE(test::Exists(local_ / "escape.ini"));
  EXPECT_TRUE(sim_->Journal("site", "SAFE").empty());

  // The same refusal for a name the server lists.
  sim_->PutFile("WILD", "*.ini", "wild");
  auto client = ListingClient("WILD");
  client->SendRequest(10);
  const std::string message = Message([&] { client->GetFiles(folder, 10); });
  EXPECT_TRUE(StartsWith(message, "GetFiles: Invalid file name")) << message;
  EXPECT_EQ(FolderNames(folder), before);
}

TEST_F(HTTPClientTest, AddressesOtherThanHTTPSAreNeverFetched) {
  const std::string secret = local_ / "local-secret.txt";
  test::WriteFile(secret, "not for the network");
  const std::string folder = local_ / "PROTO/";
  const std::string plain_http = "http://127.0.0.1:" + std::to_string(sim_->port()) + "/";
  for (const std::string& url : {"file://" + secret, plain_http + "files/PROTO/x",
                                 std::string("ftp://127.0.0.1/x"), "FILE://" + secret}) {
    SCOPED_TRACE(url);
    THTTPClient client;
    client.Response.numfiles = 1;
    client.Response.Files[0].filename = "x.dat";
    client.Response.Files[0].url = url;
    // Message also fails the test if GetFiles returns without raising; x.dat must never appear for
    // any of the four addresses.
    Message([&] { client.GetFiles(folder, 10); });
    EXPECT_FALSE(test::Exists(folder + "x.dat"));
  }
  // Nor is a request posted to a server address without TLS.
  auto client = ListingClient("PROTO", plain_http);
  const std::string message = Message([&] { client->SendRequest(10); });
  EXPECT_TRUE(StartsWith(message, kPrefix)) << message;
  // The simulator's port serves only TLS, and an empty journal shows that nothing was posted over
  // plain http.
  EXPECT_TRUE(sim_->Journal("site", "PROTO").empty());
}

}  // namespace
}  // namespace velm
