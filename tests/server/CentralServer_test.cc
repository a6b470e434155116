// The job's server over real HTTPS against the simulator: what each kind of
// answer is raised as, with the server's own words as its message.
#include "server/CentralServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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

}  // namespace
}  // namespace velm
