// Distribution files fetched from the (simulated) central server over real
// TLS and carried out by the real service: the sites it asks for, print jobs
// through a real CUPS queue, enciphered files, and downloads that fail half way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "e2esupport/E2EInstallation.h"
#include "support/CupsQueue.h"
#include "support/SocketPrinter.h"
#include "support/TestSupport.h"
#include "util/TestHooks.h"
#include "util/Text.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::E2EInstallation;
using test::InstructionText;
using test::JournalEntry;

std::vector<std::string> SitesAsked(const E2EInstallation& e2e) {
  std::vector<std::string> sites;
  for (const JournalEntry& e : e2e.Listings()) sites.push_back(e.at("site"));
  return sites;
}

std::string InterfaceInstruction(const std::string& site, const std::string& data,
                                 const std::string& folder, const std::string& target) {
  return InstructionText({{"site", site},
                          {"datafilename", data},
                          {"devtype", "O"},
                          {"remotepath", "%ROOT%\\" + folder},
                          {"remotefilename", target}});
}

TEST(DownloadE2E, SiteListFormsServeTheSameSitesInOrder) {
  for (const char* sitelist :
       {"S1,S2,S3", " S1 ; S2,S3 ", "S1;;S2, ,S3;", "\"S1\",S2;S3", "S 1,S2 ,S3"}) {
    SCOPED_TRACE(sitelist);
    E2EInstallation e2e({.sitelist = sitelist});
    e2e.StartService();
    ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Listings().size() >= 3; })) << e2e.Diagnostics();
    ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

    std::vector<std::string> first_run = SitesAsked(e2e);
    first_run.resize(3);
    EXPECT_EQ(first_run, (std::vector<std::string>{"S1", "S2", "S3"}));
    for (const JournalEntry& e : e2e.Listings()) {
      EXPECT_FALSE(e.at("site").empty());
      EXPECT_EQ(e.at("password_ok"), "true");
      EXPECT_EQ(e.at("string5"), "E2E-HOST");
      EXPECT_EQ(e.at("scribe"), test::TestKeys::kStoredVelmoriaUserID);
    }
  }
}

// A print instruction and an enciphered interface file, each at its own site,
// fetched and carried out in one run.
TEST(DownloadE2E, PrintsAndDeliversDeciphered) {
  test::RequireCups();
  test::SocketPrinter printer;
  test::CupsQueue::Options queue_options;
  queue_options.tag = "E2E";
  test::CupsQueue queue(printer.DeviceUri(), queue_options);

  E2EInstallation e2e({.sitelist = "S1,S2"});
  const std::string once = test::TestBytes(20000, 21);
  const std::string twice =
      "\x1b"
      "E raw printer language\f" +
      test::TestBytes(3000, 22);
  e2e.sim().PutFile("S1", "once.dat", once);
  e2e.sim().PutFile("S1", "once.ini",
                    InstructionText({{"site", "S1"},
                                     {"datafilename", "once.dat"},
                                     {"devtype", "P"},
                                     {"devcode", "PR1"},
                                     {"copies", "0"},
                                     {"remoteprintername", queue.name()}}));
  e2e.sim().PutFile("S1", "twice.dat", twice);
  e2e.sim().PutFile("S1", "twice.ini",
                    InstructionText({{"site", "S1"},
                                     {"datafilename", "twice.dat"},
                                     {"devtype", "P"},
                                     {"copies", "2"},
                                     {"remoteprintername", queue.name()}}));
  const std::string secret = test::TestBytes(4099, 23);  // not a multiple of the block
  e2e.sim().PutFile("S2", "enc.dat", secret, /*encrypted=*/true);
  e2e.sim().PutFile("S2", "enc.ini",
                    InterfaceInstruction("S2", "enc.dat", "OUT\\%YYMMDD%", "Enc.RTF"),
                    /*encrypted=*/true);

  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] {
    return e2e.PendingAtServer("S1").empty() && e2e.PendingAtServer("S2").empty() &&
           e2e.Acks("once.ini").size() >= 2 && e2e.Acks("twice.ini").size() >= 2 &&
           e2e.Acks("enc.ini").size() >= 2;
  })) << e2e.Diagnostics();
  ASSERT_TRUE(printer.WaitForDocuments(3, 30s));
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

  const auto documents = printer.Documents();
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_TRUE(documents[0].bytes == once) << documents[0].bytes.size() << " bytes";
  EXPECT_TRUE(documents[1].bytes == twice) << documents[1].bytes.size() << " bytes";
  EXPECT_TRUE(documents[2].bytes == twice) << documents[2].bytes.size() << " bytes";

  const std::string delivered = e2e.root() + "OUT/" + E2EInstallation::kDay + "/Enc.RTF";
  ASSERT_TRUE(test::Exists(delivered));
  EXPECT_TRUE(test::ReadFile(delivered) == secret);

  for (const char* ini : {"once.ini", "twice.ini", "enc.ini"}) {
    SCOPED_TRACE(ini);
    const auto acks = e2e.Acks(ini);
    EXPECT_EQ(acks.front().at("errstr"), "");
    EXPECT_EQ(acks.front().at("applied"), "true");
  }
  EXPECT_TRUE(E2EInstallation::FilesIn(e2e.SiteFolder("S1")).empty());
  EXPECT_TRUE(E2EInstallation::FilesIn(e2e.SiteFolder("S2")).empty());

  const std::string queue_upper = UpperCase(queue.name());
  const auto log = e2e.LogMessages();
  auto count = [&](const std::string& m) { return std::count(log.begin(), log.end(), m); };
  EXPECT_EQ(count("REPORT PRINTED TO: " + queue_upper + " (COPY 1)"), 2);
  EXPECT_EQ(count("REPORT PRINTED TO: " + queue_upper + " (COPY 2)"), 1);
  EXPECT_EQ(count("PROCESSING FILE: ONCE.INI DEVCODE: PR1"), 1);
  EXPECT_GE(count("DOWNLOAD COMPLETE"), 2);
}

// Instructions still waiting in the site folder are carried out first; the
// download follows in the next run, 200 ms later rather than RunSecs later.
TEST(DownloadE2E, WaitingInstructionsDeferTheDownloadToARunSoonAfter) {
  E2EInstallation e2e({.sitelist = "S1", .run_secs = 30});
  test::WriteFile(e2e.SiteFolder("S1") + "left.dat", "left from an earlier cycle");
  test::WriteFile(e2e.SiteFolder("S1") + "left.ini",
                  InterfaceInstruction("S1", "left.dat", "OUT\\Left", "left.txt"));
  e2e.sim().PutFile("S1", "new.dat", "new");
  e2e.sim().PutFile("S1", "new.ini", InterfaceInstruction("S1", "new.dat", "OUT\\New", "new.txt"));

  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] { return !e2e.Acks("new.ini").empty(); })) << e2e.Diagnostics();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

  const std::vector<JournalEntry> journal = e2e.Journal();
  ASSERT_GE(journal.size(), 3u);
  // Run 1: the waiting instruction, no listing. Run 2: its acknowledgement
  // again from the sent folder, then the listing.
  EXPECT_EQ(journal[0].at("filename"), "left.ini");
  EXPECT_EQ(journal[1].at("filename"), "left.ini");
  EXPECT_EQ(journal[2].at("request"), "GetRemoteDistributionFiles");
  EXPECT_LT(test::JournalMillisBetween(journal[0], journal[2]), 10000)
      << "the next run came after the normal interval, not soon";
  EXPECT_EQ(test::ReadFile(e2e.root() + "OUT/Left/left.txt"), "left from an earlier cycle");
  EXPECT_EQ(test::ReadFile(e2e.root() + "OUT/New/new.txt"), "new");

  // Both runs went to their end.
  EXPECT_GE(e2e.CompletedRuns(), 2u) << e2e.TraceText();
}

// A server that lists more than a listing may hold: what fits is taken, the
// rest follows in the next cycles, and the cut is logged once per listing.
TEST(DownloadE2E, ListingLongerThanTheLimitDrainsOverCycles) {
  ASSERT_TRUE(TestHooksCompiledIn()) << "needs a build with VELM_TEST_HOOKS (short download waits)";
  E2EInstallation e2e;
  constexpr int kInstructions = 300;  // 600 files
  std::vector<std::string> names;
  for (int i = 0; i < kInstructions; ++i) {
    char base[8];
    std::snprintf(base, sizeof base, "i%03d", i);
    names.push_back(std::string(base) + ".ini");
    e2e.sim().PutFile("S1", std::string(base) + ".dat", base);
    e2e.sim().PutFile(
        "S1", names.back(),
        InstructionText(
            {{"site", "S1"}, {"datafilename", std::string(base) + ".dat"}, {"devtype", "X"}}));
  }
  e2e.sim().SetFaults("LIST_ALL=1\n");

  e2e.StartService({{"VELM_TEST_DOWNLOAD_WAIT_TICKS", "0"}});
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.PendingAtServer("S1").empty(); }, 240s))
      << e2e.Diagnostics();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

  std::map<std::string, int> acked;
  for (const JournalEntry& ack : e2e.Acks()) {
    EXPECT_EQ(ack.at("errstr"), "") << ack.at("filename");
    ++acked[ack.at("filename")];
  }
  for (const std::string& name : names) EXPECT_GE(acked[name], 1) << name;
  const std::vector<std::string> log = e2e.LogMessages();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "LISTING CUT: 500 OF 600 FILES TAKEN, THE REST WAIT FOR THE NEXT CYCLE"),
            1);
}

struct DownloadFault {
  std::string name;
  std::string faults;    // the simulator's fault lines
  bool encrypted;        // the data file is served enciphered
  std::string reported;  // part of the error the job records
};

// A download that arrives short, cut or undecipherable leaves no
// file of its name, is not acknowledged, and is fetched whole next time; the
// other site is served meanwhile.
TEST(DownloadE2E, BrokenDownloadLeavesNothingAndIsFetchedAgainWhole) {
  const std::vector<DownloadFault> cases = {
      {"short", "SHORT_FILE=f.dat\n", false, "GetFiles: Filesize mismatch on file: "},
      {"cut", "CUT_BODY=f.dat\n", false, "f.dat"},
      {"cut enciphered", "CUT_ENCRYPTED=f.dat\n", true, "Decryption error"},
      {"missing", "MISSING=f.dat\n", false, "f.dat"},
  };
  for (const DownloadFault& c : cases) {
    SCOPED_TRACE(c.name);
    E2EInstallation e2e({.sitelist = "S1,S2"});
    const std::string report = test::TestBytes(100, 31);
    e2e.sim().PutFile("S1", "f.dat", report, c.encrypted);
    e2e.sim().PutFile("S1", "f.ini", InterfaceInstruction("S1", "f.dat", "OUT\\F", "f.txt"));
    e2e.sim().PutFile("S2", "g.dat", "other site");
    e2e.sim().PutFile("S2", "g.ini", InterfaceInstruction("S2", "g.dat", "OUT\\G", "g.txt"));
    e2e.sim().SetFaults(c.faults);

    e2e.StartService();
    ASSERT_TRUE(e2e.WaitFor([&] {
      return !e2e.Acks("g.ini").empty() && !e2e.Downloads("f.dat").empty() &&
             e2e.JobRow()["ERRORTOTAL"] != "0";
    })) << e2e.Diagnostics();
    // Downloads appear only whole, so at no moment is there a file of that
    // name; a hidden temporary may come and go with the next try.
    for (const std::string& name : E2EInstallation::FilesIn(e2e.SiteFolder("S1"))) {
      EXPECT_EQ(name[0], '.') << name << ": nothing of the broken download may stay";
    }
    EXPECT_TRUE(e2e.Acks("f.ini").empty());
    EXPECT_FALSE(test::Exists(e2e.root() + "OUT/F"));
    EXPECT_EQ(test::ReadFile(e2e.root() + "OUT/G/g.txt"), "other site");

    e2e.sim().SetFaults("");
    ASSERT_TRUE(e2e.WaitFor([&] { return !e2e.Acks("f.ini").empty(); })) << e2e.Diagnostics();
    ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
    EXPECT_EQ(e2e.Acks("f.ini").front().at("errstr"), "");
    EXPECT_TRUE(test::ReadFile(e2e.root() + "OUT/F/f.txt") == report);
    EXPECT_NE(e2e.ErrorFile(2).find(UpperCase(c.reported)), std::string::npos) << e2e.ErrorFile(2);
  }
}

}  // namespace
}  // namespace velm
