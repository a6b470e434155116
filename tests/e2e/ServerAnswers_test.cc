// What the real service does with the central server's refusals: the words
// that stop it, the answer that erases an instruction, and acknowledgements
// that do not get through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2esupport/E2EInstallation.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::E2EInstallation;
using test::InstructionText;
using test::JournalEntry;

// An instruction of devtype X with no destination keys, used where only the listing and
// acknowledgement matter.
std::string DoneInstruction(const std::string& site, const std::string& data) {
  return InstructionText({{"site", site}, {"datafilename", data}, {"devtype", "X"}});
}

// faults is the text handed to the simulator's SetFaults; stops says whether that answer must end
// the service.
struct ListingRefusal {
  std::string faults;
  bool stops;
};

// The lower-case "s1" in the first case and the bare INACTIVE flag check that the stopping words
// are caught whatever their form, while a busy server is only an error.
TEST(ServerAnswerE2E, InactiveOrExcludedInAnyCaseStopsTheService) {
  const std::vector<ListingRefusal> cases = {
      {"GET_ERROR=Remote site s1 is inactive\n", true},
      {"GET_ERROR=Site S1 Excluded from distribution\n", true},
      {"INACTIVE=1\n", true},
      {"GET_ERROR=Database busy, try later\n", false},
  };
  for (const ListingRefusal& c : cases) {
    SCOPED_TRACE(c.faults);
    // A fresh installation per case, so the journal and job row hold that case alone.
    E2EInstallation e2e({.sitelist = "S1"});
    e2e.sim().SetFaults(c.faults);
    e2e.StartService();
    test::TableRow row;
    if (c.stops) {
      ASSERT_TRUE(e2e.service().WaitExit(20s)) << e2e.Diagnostics();
      EXPECT_EQ(e2e.service().Describe(), "exit 77") << "told to stop: no restart";
      // One listing only: the service exits on the first stopping answer without trying again.
      EXPECT_EQ(e2e.Listings().size(), 1u);
      row = e2e.JobRow();
      EXPECT_EQ(row["STATUS"], "Stopped");
      EXPECT_EQ(row["PID"], "");
    } else {
      // Two or more listings show the service carried on to a second run after the busy answer.
      ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Listings().size() >= 2; })) << e2e.Diagnostics();
      row = e2e.JobRow();
      EXPECT_TRUE(e2e.ServiceRunning());
      ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
    }
    const std::string refusal = e2e.Listings().front().at("errormsg");
    // The row keeps the first 80 characters of the server's refusal; a shorter one is kept whole.
    EXPECT_EQ(row["ERRORDESC"], refusal.substr(0, 80));
  }
}

// The erase answer to a re-acknowledgement erases that instruction and the
// walk over the sent folder goes on.
TEST(ServerAnswerE2E, EraseAnswerDuringReacknowledgementErasesEachAndHoldsBackNoOther) {
  E2EInstallation e2e({.sitelist = "S1", .run_secs = 30});
  for (const char* name : {"a.ini", "b.ini", "c.ini"}) {
    // Three finished instructions already in the sent folder, so the service re-acknowledges each
    // one when it starts.
    test::WriteFile(e2e.SentFolder("S1") + name, DoneInstruction("S1", "gone.dat"));
  }
  e2e.sim().SetFaults("ERASE_REMOTE_INIFILE=1\n");
  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] { return !e2e.Listings().empty(); })) << e2e.Diagnostics();
  const test::TableRow row = e2e.JobRow();
  const std::vector<std::string> sent = E2EInstallation::FilesIn(e2e.SentFolder("S1"));
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

  const std::vector<JournalEntry> acks = e2e.Acks();
  ASSERT_EQ(acks.size(), 3u);
  for (size_t k = 0; k < acks.size(); ++k) {
    // Acknowledgements come in name order: k = 0 gives 'a', so "a.ini", then "b.ini", then
    // "c.ini".
    EXPECT_EQ(acks[k].at("filename"), std::string(1, static_cast<char>('a' + k)) + ".ini");
    EXPECT_EQ(acks[k].at("errstr"), "");
  }
  EXPECT_EQ(sent, std::vector<std::string>{});
  // ERRORDESC keeps only the last erase (c.ini) while ERRORTOTAL counts all three.
  EXPECT_EQ(row.at("ERRORDESC"), "ERASE_REMOTE_INIFILE: c.ini");
  EXPECT_EQ(row.at("ERRORTOTAL"), "3");
}

// An acknowledgement the server refuses is recorded as an error; the
// instruction, already in the sent folder, is acknowledged again next cycle.
TEST(ServerAnswerE2E, UndeliveredAcknowledgementIsRepeatedNextCycle) {
  E2EInstallation e2e({.sitelist = "S1"});
  e2e.sim().PutFile("S1", "r.dat", "report");
  e2e.sim().PutFile("S1", "r.ini", DoneInstruction("S1", "r.dat"));
  e2e.sim().SetFaults("ACK_FAIL=1\n");
  e2e.StartService();
  // Waits for an accepted acknowledgement and an emptied sent folder, so the repeat has both
  // happened and been applied.
  ASSERT_TRUE(e2e.WaitFor([&] {
    const auto acks = e2e.Acks("r.ini");
    return !acks.empty() && acks.back().at("answer") == "OK" &&
           E2EInstallation::FilesIn(e2e.SentFolder("S1")).empty();
  })) << e2e.Diagnostics();
  const test::TableRow row = e2e.JobRow();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

  const std::vector<JournalEntry> acks = e2e.Acks("r.ini");
  // Exactly two: the refused first try and the repeat in the next cycle, with no further tries.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].at("answer"), "ERROR");
  EXPECT_EQ(acks[1].at("errstr"), "");
  EXPECT_EQ(acks[1].at("applied"), "true");
  EXPECT_EQ(row.at("ERRORDESC"), "Simulated acknowledgement failure");
  EXPECT_EQ(row.at("ERRORTOTAL"), "1");
  EXPECT_TRUE(test::Exists(e2e.sim().AckedFolder("S1") + "r.ini"));
  // The local site folder holds nothing left over from the instruction.
  EXPECT_TRUE(E2EInstallation::FilesIn(e2e.SiteFolder("S1")).empty());
}

}  // namespace
}  // namespace velm
