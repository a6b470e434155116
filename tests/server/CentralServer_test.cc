// The job's server over real HTTPS against the simulator: what each kind of
// answer is raised as, with the server's own words as its message.
#include "server/CentralServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/uGlobal.h"
#include "platform/EventLoop.h"
#include "server/ServerAnswer.h"
#include "support/CentralSim.h"
#include "support/TestSupport.h"
#include "util/VelmError.h"

namespace velm {
namespace {

using test::CentralSim;

struct Raised {
  std::string kind;  // "stop", "erase", "answer", "failure" or "none"
  std::string message;
};

Raised RaisedBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const EServerStop& e) {
    return {"stop", e.what()};
  } catch (const EEraseInstruction& e) {
    return {"erase", e.what()};
  } catch (const EServerAnswer& e) {
    return {"answer", e.what()};
  } catch (const EVelmError& e) {
    return {"failure", e.what()};
  }
  return {"none", ""};
}

struct AnswerCase {
  std::string faults;
  bool listing;  // the file listing, else an acknowledgement of "r.ini"
  Raised expected;
};

TEST(HTTPCentralServerTest, EachAnswerIsRaisedAsWhatItAsks) {
  CentralSim sim;
  const GlobalSettings saved = Globals();
  Globals().HostURL = sim.HostURL();
  Globals().CACertFile = sim.ca_file();
  Globals().VelmoriaUserID = sim.options().user;
  Globals().VelmoriaPassword = sim.options().password;
  Globals().Keys.scramble_key = test::TestSimKeys().scramble_key;
  Globals().Keys.file_key = test::TestSimKeys().FileKeyBytes();
  EventLoop loop;
  test::TempDir folder;
  sim.PutFile("S1", "EXCLUDED_list.dat", "twelve bytes");
  sim.PutFile("S1", "x.ini", "[distribution]\r\ndatafilename=EXCLUDED_list.dat\r\n");

  const std::vector<AnswerCase> cases = {
      {"INACTIVE=1\n", true, {"stop", "Remote site S1 is INACTIVE"}},
      {"GET_ERROR=Site s1 excluded from distribution\n",
       true,
       {"stop", "Site s1 excluded from distribution"}},
      {"GET_ERROR=Database busy\n", true, {"answer", "Database busy"}},
      // The words count only in the answer they belong to.
      {"GET_ERROR=ERASE_REMOTE_INIFILE: r.ini\n", true, {"answer", "ERASE_REMOTE_INIFILE: r.ini"}},
      {"ACK_ERROR=Remote site S1 is INACTIVE\n", false, {"answer", "Remote site S1 is INACTIVE"}},
      {"ERASE_REMOTE_INIFILE=1\n", false, {"erase", "ERASE_REMOTE_INIFILE: r.ini"}},
      {"ACK_FAIL=1\n", false, {"answer", "Simulated acknowledgement failure"}},
      // A download that fails is no answer, whatever the file is called.
      {"SIZE_PLUS_ONE=EXCLUDED_list.dat\n",
       true,
       {"failure", "GetFiles: Filesize mismatch on file: " + folder.path() + "EXCLUDED_list.dat"}},
      {"POST_STATUS=500\n", false, {"failure", "SendRequest Failed. Error="}},
      {"", true, {"none", ""}},
      {"", false, {"none", ""}},
  };
  HTTPCentralServer server;
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.faults);
    sim.SetFaults(c.faults);
    const Raised raised = RaisedBy([&] {
      if (c.listing) {
        server.DownloadFiles("S1", "SERVER-A", folder.path(), {}, {});
      } else {
        server.ReportComplete("S1", "r.ini", "");
      }
    });
    EXPECT_EQ(raised.kind, c.expected.kind) << raised.message;
    EXPECT_EQ(raised.message.rfind(c.expected.message, 0), 0u) << raised.message;
  }
  EXPECT_EQ(test::ReadFile(folder.path() + "EXCLUDED_list.dat"), "twelve bytes");
  Globals() = saved;
}

// Listings of more than one answer carries, in any order: only whole
// instructions are fetched (the data files first, the instruction file last),
// and what is here already is not fetched again, so each listing moves on.
TEST(HTTPCentralServerTest, ListingsLongerThanAnAnswerBringWholeInstructionsInAnyOrder) {
  CentralSim sim;
  const GlobalSettings saved = Globals();
  Globals().HostURL = sim.HostURL();
  Globals().CACertFile = sim.ca_file();
  Globals().VelmoriaUserID = sim.options().user;
  Globals().VelmoriaPassword = sim.options().password;
  Globals().Keys.scramble_key = test::TestSimKeys().scramble_key;
  Globals().Keys.file_key = test::TestSimKeys().FileKeyBytes();
  ::setenv("VELM_TEST_DOWNLOAD_WAIT_TICKS", "0", 1);
  EventLoop loop;
  constexpr int kInstructions = 260;  // 520 files: more than the 500 an answer takes
  for (int n = 0; n < kInstructions; ++n) {
    const std::string base = "r" + std::to_string(1000 + n);
    sim.PutFile("S1", base + ".dat", "report " + base);
    sim.PutFile("S1", base + ".ini",
                "[distribution]\r\ndatafilename=" + base + ".dat\r\ndevtype=X\r\n");
  }
  // One the server lists without its data, one whose data is named in another case.
  sim.PutFile("S1", "lone.ini", "[distribution]\r\ndatafilename=never.dat\r\n");
  sim.PutFile("S1", "case.ini", "[distribution]\r\ndatafilename=CASE.DAT\r\n");
  sim.PutFile("S1", "case.dat", "found");

  for (const std::string order : {"data-first", "shuffled:7"}) {
    SCOPED_TRACE(order);
    sim.SetFaults("LIST_ALL=1\nLIST_ORDER=" + order + "\n");
    test::TempDir folder;
    HTTPCentralServer server;
    std::set<std::string> here;
    const auto skip = [&here](const std::string& name) { return here.count(name) != 0; };
    int cuts = 0;
    const auto on_cut = [&cuts](int taken, int listed) {
      ++cuts;
      EXPECT_LE(taken, 500);
      EXPECT_EQ(listed, 2 * kInstructions + 3);
    };
    for (int listing = 0; listing < 3; ++listing) {
      server.DownloadFiles("S1", "SERVER-A", folder.path(), on_cut, skip);
      for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        here.insert(entry.path().filename().string());
      }
    }
    EXPECT_EQ(cuts, 1);  // the first listing only
    int instructions = 0;
    for (const std::string& name : here) {
      ASSERT_NE(name[0], '.') << "a temporary was left: " << name;
      if (name.size() < 4 || name.substr(name.size() - 4) != ".ini") continue;
      ++instructions;
      if (name == "lone.ini") continue;  // its data never comes: the job decides
      const std::string base = name.substr(0, name.size() - 4);
      EXPECT_TRUE(here.count(base == "case" ? "case.dat" : base + ".dat")) << name;
    }
    EXPECT_EQ(instructions, kInstructions + 2);
    EXPECT_EQ(here.size(), static_cast<size_t>(2 * kInstructions + 3));
  }
  ::unsetenv("VELM_TEST_DOWNLOAD_WAIT_TICKS");
  Globals() = saved;
}

}  // namespace
}  // namespace velm
