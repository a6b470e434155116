// Instructions left in a site's folder, carried out by the real service: what
// each kind of instruction leaves on disk, what reaches the server, and what
// the job's row and log say about it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/E2EInstallation.h"
#include "support/TestSupport.h"
#include "util/zFunc.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::E2EInstallation;
using test::InstructionText;
using test::JournalEntry;

using Keys = std::vector<std::pair<std::string, std::string>>;

struct InstructionCase {
  std::string ini;
  Keys keys;                                // "site=S1" is added in front
  std::map<std::string, std::string> data;  // data files placed beside the instruction
  // Never acknowledged (nullopt), acknowledged complete (""), or the start of
  // the error text of its first acknowledgement.
  std::optional<std::string> ack_error;
  std::map<std::string, std::string> outputs;  // files below the root, with their bytes
  std::string log_entry;                       // an entry the day's log must hold
};

std::string QueueLessPrinter() {
  return "NOSUCHPRINTER_" + std::to_string(getpid());
}

std::vector<InstructionCase> Cases() {
  const std::string day = test::TestBytes(3000, 1);
  const std::string first = test::TestBytes(700, 2);
  const std::string second = "second part\r\n";
  return {
      {"day.ini",
       {{"datafilename", "day.dat"},
        {"devtype", "O"},
        {"devcode", "IF1"},
        {"remotepath", "%root%\\OUT\\%yymmdd%"},
        {"remotefilename", "Rep_Day.TXT"}},
       {{"day.dat", day}},
       "",
       {{"OUT/261214/Rep_Day.TXT", day}},
       "PROCESSING FILE: DAY.INI DEVCODE: IF1"},
      {"two.ini",
       {{"datafilename", "two_a.dat"},
        {"datafilename2", "two_b.dat"},
        {"devtype", "O"},
        {"remotepath", " %ROOT%\\OUT\\Two "},
        {"remotefilename", "TwoA.rtf"},
        {"remotefilename2", "TwoB.pdf"}},
       {{"two_a.dat", first}, {"two_b.dat", second}},
       "",
       {{"OUT/Two/TwoA.rtf", first}, {"OUT/Two/TwoB.pdf", second}},
       ""},
      {"other.ini",
       {{"datafilename", "other.dat"}, {"devtype", "X"}, {"remotepath", "%ROOT%\\OUT\\Other"}},
       {{"other.dat", "x"}},
       "",
       {},
       ""},
      {"lowerp.ini",
       {{"datafilename", "lowerp.dat"}, {"devtype", "p"}, {"copies", "1"}},
       {{"lowerp.dat", "x"}},
       "",
       {},
       ""},
      {"orphan.ini",
       {{"datafilename", "missing.dat"}, {"devtype", "O"}, {"remotepath", "%ROOT%\\OUT\\Orphan"}},
       {},
       std::nullopt,
       {},
       "DELETED .INI FILE THAT HAD NO .DAT FILE. ORPHAN.INI"},
      {"nopr.ini",
       {{"datafilename", "nopr.dat"},
        {"devtype", "P"},
        {"copies", "3"},
        {"remoteprintername", QueueLessPrinter()}},
       {{"nopr.dat", "x"}},
       "Could not open the printer - " + QueueLessPrinter() + " (PrintFile)",
       {},
       "ERROR:COULD NOT OPEN THE PRINTER - " + QueueLessPrinter() + " (PRINTFILE)"},
      {"escdata.ini",
       {{"datafilename", "../outside.dat"},
        {"devtype", "O"},
        {"remotepath", "%ROOT%\\OUT\\Esc"},
        {"remotefilename", "esc.txt"}},
       {},
       "Unsafe datafilename",
       {},
       ""},
      {"escname.ini",
       {{"datafilename", "escname.dat"},
        {"devtype", "O"},
        {"remotepath", "%ROOT%\\OUT\\Esc2"},
        {"remotefilename", "..\\escaped.txt"}},
       {{"escname.dat", "must stay inside"}},
       "Unsafe remotefilename",
       {},
       ""},
      {"drive.ini",
       {{"datafilename", "drive.dat"},
        {"devtype", "O"},
        {"remotepath", "C:\\OUT"},
        {"remotefilename", "drive.txt"}},
       {{"drive.dat", "x"}},
       "Interface folder names a Windows drive",
       {},
       ""},
  };
}

// Every acknowledged instruction is acknowledged twice, the last time from the
// sent folder as complete; the rest have left the site folder.
bool AllSettled(const E2EInstallation& e2e, const std::vector<InstructionCase>& cases) {
  for (const InstructionCase& c : cases) {
    if (c.ack_error) {
      auto acks = e2e.Acks(c.ini);
      if (acks.size() < 2 || acks.back().at("errstr") != "") return false;
    } else if (test::Exists(e2e.SiteFolder("S1") + c.ini)) {
      return false;
    }
  }
  return E2EInstallation::FilesIn(e2e.SentFolder("S1")).empty();
}

TEST(InstructionE2E, EachKindOfInstructionEndsAsItShould) {
  E2EInstallation e2e;
  const std::vector<InstructionCase> cases = Cases();
  const std::string outside = e2e.root() + "system/sites/S1/outside.dat";
  test::WriteFile(outside, "not the service's to touch");
  for (const InstructionCase& c : cases) {
    Keys keys = {{"site", "S1"}};
    keys.insert(keys.end(), c.keys.begin(), c.keys.end());
    test::WriteFile(e2e.SiteFolder("S1") + c.ini, InstructionText(keys));
    for (const auto& [name, bytes] : c.data) test::WriteFile(e2e.SiteFolder("S1") + name, bytes);
  }
  // The web side delivered this one already.
  test::WriteFile(e2e.SiteFolder("S1") + "websent.ini",
                  InstructionText({{"site", "S1"},
                                   {"datafilename", "websent.dat"},
                                   {"devtype", "O"},
                                   {"remotepath", "%ROOT%\\OUT\\Web"},
                                   {"remotefilename", "web.txt"}}));
  test::WriteFile(e2e.SiteFolder("S1") + "websent.dat", "x");
  test::WriteFile(e2e.WebSentFolder("S1") + "websent.ini", "[distribution]\r\n");

  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] {
    return AllSettled(e2e, cases) && !test::Exists(e2e.SiteFolder("S1") + "websent.ini");
  })) << e2e.Diagnostics();
  // Read while the service idles: a stop may cut a transfer of the next run.
  test::TableRow row = e2e.JobRow();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
  // Four failed instructions, one error each; the rest are transactions.
  EXPECT_EQ(row["ERRORTOTAL"], "4");
  EXPECT_EQ(row["TRANTOTAL"], "12") << "4 done, then 8 acknowledged again from the sent folder";
  EXPECT_EQ(row["TRANDESC"], "Processing complete");

  const std::vector<std::string> log = e2e.LogMessages();
  auto logged = [&](const std::string& message) {
    return std::find(log.begin(), log.end(), message) != log.end();
  };
  for (const InstructionCase& c : cases) {
    SCOPED_TRACE(c.ini);
    const std::vector<JournalEntry> acks = e2e.Acks(c.ini);
    if (!c.ack_error) {
      EXPECT_TRUE(acks.empty());
    } else {
      ASSERT_EQ(acks.size(), 2u);
      EXPECT_EQ(acks[0].at("errstr").rfind(*c.ack_error, 0), 0u) << acks[0].at("errstr");
      EXPECT_EQ(acks[0].at("site"), "S1");
      EXPECT_EQ(acks[1].at("errstr"), "");
      EXPECT_EQ(acks[0].at("answer"), "OK");
      EXPECT_EQ(acks[0].at("password_ok"), "true");
    }
    for (const auto& [path, bytes] : c.outputs) {
      ASSERT_TRUE(test::Exists(e2e.root() + path)) << path;
      EXPECT_EQ(test::ReadFile(e2e.root() + path), bytes) << path;
    }
    if (!c.log_entry.empty()) {
      EXPECT_TRUE(logged(c.log_entry)) << c.log_entry;
    }
  }

  // Nothing was printed or written for the instructions that produce no output.
  for (const char* folder : {"OUT/Other", "OUT/Orphan", "OUT/Esc", "OUT/Esc2", "OUT/Web"}) {
    EXPECT_FALSE(test::Exists(e2e.root() + folder)) << folder;
  }
  EXPECT_FALSE(test::Exists(e2e.root() + "OUT/escaped.txt"));
  EXPECT_EQ(test::ReadFile(outside), "not the service's to touch");
  EXPECT_TRUE(e2e.Acks("websent.ini").empty());
  EXPECT_FALSE(logged("REPORT PRINTED TO: " + QueueLessPrinter() + " (COPY 1)"));
  EXPECT_TRUE(logged("INTERFACE FILE CREATED: " + UpperCase(e2e.root()) + "OUT/TWO/TWOB.PDF"));

  // Carried-out instructions leave no data file behind; the orphan's own
  // instruction file is gone.
  const std::vector<std::string> left = E2EInstallation::FilesIn(e2e.SiteFolder("S1"));
  for (const char* name : {"day.dat", "two_a.dat", "two_b.dat", "other.dat", "lowerp.dat",
                           "nopr.dat", "escname.dat", "drive.dat", "orphan.ini"}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), name), 0) << name;
  }
}

// A program that polls the interface folder must never meet a partial file.
TEST(InstructionE2E, InterfaceFolderReaderSeesOnlyWholeFiles) {
  E2EInstallation e2e;
  std::map<std::string, std::string> expected;
  for (int i = 1; i <= 2; ++i) {
    const std::string n = std::to_string(i);
    const std::string bytes = test::TestBytes(24 * 1024 * 1024, 10 + i);
    expected["big" + n + ".dat"] = bytes;
    test::WriteFile(e2e.SiteFolder("S1") + "big" + n + ".dat", bytes);
    test::WriteFile(e2e.SiteFolder("S1") + "big" + n + ".ini",
                    InstructionText({{"site", "S1"},
                                     {"datafilename", "big" + n + ".dat"},
                                     {"devtype", "O"},
                                     {"remotepath", "%ROOT%\\WATCHED"},
                                     {"remotefilename", "big" + n + ".dat"}}));
  }
  const std::string watched = e2e.root() + "WATCHED/";

  // The reader runs until it has seen every file whole, or the deadline.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::set<std::string> whole;
  std::vector<std::string> partial;
  std::thread reader([&] {
    while (std::chrono::steady_clock::now() < deadline && whole.size() < expected.size()) {
      for (const std::string& name : E2EInstallation::FilesIn(watched)) {
        if (name[0] == '.' || whole.count(name)) continue;  // hidden: not yet delivered
        // The size first: cheap enough to catch a file while it grows.
        std::error_code ec;
        const auto size = std::filesystem::file_size(watched + name, ec);
        if (ec) continue;  // renamed away between listing and looking
        auto it = expected.find(name);
        if (it == expected.end() || size != it->second.size()) {
          partial.push_back(name + " (" + std::to_string(size) + " bytes)");
          continue;
        }
        std::string bytes;
        try {
          bytes = test::ReadFile(watched + name);
        } catch (const std::exception&) {
          continue;
        }
        if (bytes == it->second) {
          whole.insert(name);
        } else {
          partial.push_back(name + " (" + std::to_string(bytes.size()) + " bytes)");
        }
      }
    }
  });

  e2e.StartService();
  const bool delivered = e2e.WaitFor([&] { return e2e.Acks().size() >= expected.size(); });
  reader.join();
  ASSERT_TRUE(delivered) << e2e.Diagnostics();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

  EXPECT_TRUE(partial.empty()) << partial.front();
  EXPECT_EQ(whole.size(), expected.size());
  for (const std::string& name : E2EInstallation::FilesIn(watched)) {
    EXPECT_NE(name[0], '.') << "temporary file left: " << name;
  }
}

// Each acknowledgement is its own client and its own post; the connection
// under them stays warm for the whole run.
TEST(InstructionE2E, OneRunsAcknowledgementsRideOneOrTwoConnections) {
  E2EInstallation e2e;
  constexpr int kInstructions = 20;
  for (int i = 0; i < kInstructions; ++i) {
    const std::string name = "r" + std::to_string(100 + i);
    test::WriteFile(e2e.SiteFolder("S1") + name + ".dat", "report " + name);
    test::WriteFile(e2e.SiteFolder("S1") + name + ".ini",
                    InstructionText({{"site", "S1"},
                                     {"datafilename", name + ".dat"},
                                     {"devtype", "O"},
                                     {"remotepath", "%ROOT%\\OUT"},
                                     {"remotefilename", name + ".txt"}}));
  }
  e2e.StartService();
  const bool acknowledged = e2e.WaitFor([&] { return e2e.Acks().size() >= kInstructions; });
  ASSERT_TRUE(acknowledged) << e2e.Diagnostics();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

  std::set<std::string> connections;
  const std::vector<JournalEntry> acks = e2e.Acks();
  for (int i = 0; i < kInstructions; ++i) {
    EXPECT_EQ(acks[i].at("answer"), "OK");
    connections.insert(acks[i].at("conn"));
  }
  EXPECT_LE(connections.size(), 2u) << e2e.Diagnostics();
  EXPECT_EQ(E2EInstallation::FilesIn(e2e.root() + "OUT/").size(), size_t{kInstructions});
}

}  // namespace
}  // namespace velm
