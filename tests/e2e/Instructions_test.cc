// Instructions left in a site's folder, carried out by the real service: what
// each kind of instruction leaves on disk, what reaches the server, and what
// the job's row and log say about it.
#include <gtest/gtest.h>
#include <signal.h>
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

#include "e2esupport/E2EInstallation.h"
#include "support/TestSupport.h"
#include "util/Text.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::E2EInstallation;
using test::InstructionText;
using test::JournalEntry;

using Keys = std::vector<std::pair<std::string, std::string>>;

struct InstructionCase {
  std::string ini;
  Keys keys;                                // "site=S1" is added in front unless named
  std::map<std::string, std::string> data;  // data files placed beside the instruction
  // Never acknowledged (nullopt), acknowledged complete (""), or the start of
  // the error text of its first acknowledgement.
  std::optional<std::string> ack_error;
  std::map<std::string, std::string> outputs;  // files below the root, with their bytes
  std::string log_entry;                       // an entry the day's log must hold
};

// "r1.ini" and "r1.dat" belong to one instruction.
std::string BaseNameOf(const std::string& file_name) {
  return file_name.substr(0, file_name.rfind('.'));
}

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
      // A device type in lower case is what it says: a print.
      {"lowerp.ini",
       {{"datafilename", "lowerp.dat"},
        {"devtype", "p"},
        {"copies", "1"},
        {"remoteprintername", QueueLessPrinter()}},
       {{"lowerp.dat", "x"}},
       "Could not open the printer - " + QueueLessPrinter() + " (PrintFile)",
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
       "ERROR:COULD NOT OPEN THE PRINTER - " + QueueLessPrinter() +
           " (PRINTFILE). \"LPSTAT -P\" LISTS THE PRINTERS INSTALLED HERE"},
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
      // A share written on the local root would be a report nobody receives.
      {"unc.ini",
       {{"datafilename", "unc.dat"},
        {"devtype", "O"},
        {"remotepath", "\\\\SRV\\share\\%yymmdd%"},
        {"remotefilename", "unc.txt"}},
       {{"unc.dat", "x"}},
       "Interface folder names a network share: //SRV/share/261214",
       {},
       ""},
      // Mapped in ads.ini (SharesSection), the name compared ignoring case.
      {"mapped.ini",
       {{"datafilename", "mapped.dat"},
        {"devtype", "O"},
        {"remotepath", "\\\\srv2\\REPORTS\\%yymmdd%"},
        {"remotefilename", "mapped.txt"}},
       {{"mapped.dat", "on the share"}},
       "",
       {{"MNT/reports/261214/mapped.txt", "on the share"}},
       ""},
      // Acknowledged for the site the instruction names, not the folder it sat in.
      {"othersite.ini",
       {{"site", "S9"},
        {"datafilename", "othersite.dat"},
        {"devtype", "O"},
        {"remotepath", "%ROOT%\\OUT\\Nine"},
        {"remotefilename", "nine.txt"}},
       {{"othersite.dat", "for site nine"}},
       "",
       {{"OUT/Nine/nine.txt", "for site nine"}},
       ""},
      // Copies the spooler could never take, or a negative count, print nothing.
      {"negcopies.ini",
       {{"datafilename", "negcopies.dat"},
        {"devtype", "P"},
        {"copies", "-2"},
        {"remoteprintername", QueueLessPrinter()}},
       {{"negcopies.dat", "x"}},
       "Invalid number of copies: -2",
       {},
       ""},
      {"manycopies.ini",
       {{"datafilename", "manycopies.dat"},
        {"devtype", "P"},
        {"copies", "10000"},
        {"remoteprintername", QueueLessPrinter()}},
       {{"manycopies.dat", "x"}},
       "Invalid number of copies: 10000",
       {},
       ""},
      // Hidden names are the service's own temporary and state files.
      {"hidden.ini",
       {{"datafilename", ".hidden.dat"},
        {"devtype", "O"},
        {"remotepath", "%ROOT%\\OUT\\Hidden"},
        {"remotefilename", "hidden.txt"}},
       {{".hidden.dat", "x"}},
       "Refused datafilename",
       {},
       ""},
  };
}

// Every acknowledged instruction is acknowledged twice, the second time from
// the sent folder; the rest have left the site folder.
bool AllSettled(const E2EInstallation& e2e, const std::vector<InstructionCase>& cases) {
  for (const InstructionCase& c : cases) {
    if (c.ack_error) {
      if (e2e.Acks(c.ini).size() < 2) return false;
    } else if (test::Exists(e2e.SiteFolder("S1") + c.ini)) {
      return false;
    }
  }
  return E2EInstallation::FilesIn(e2e.SentFolder("S1")).empty();
}

std::string SiteOf(const InstructionCase& c) {
  for (const auto& [key, value] : c.keys) {
    if (key == "site") return value;
  }
  return "S1";
}

std::string SharesSection(const E2EInstallation& e2e) {
  return "[shares]\n\\\\SRV2\\reports=" + e2e.root() + "MNT/reports/\n";
}

TEST(InstructionE2E, EachKindOfInstructionEndsAsItShould) {
  E2EInstallation e2e;
  e2e.install().WriteAdsIni("RootPath=" + e2e.root() + "\nCACertFile=" + e2e.sim().ca_file() +
                            "\n" + SharesSection(e2e));
  const std::vector<InstructionCase> cases = Cases();
  const std::string outside = e2e.root() + "system/sites/S1/outside.dat";
  test::WriteFile(outside, "not the service's to touch");
  for (const InstructionCase& c : cases) {
    Keys keys;
    if (SiteOf(c) == "S1") keys = {{"site", "S1"}};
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
  // Nine failed instructions, one error each; the rest are transactions.
  EXPECT_EQ(row["ERRORTOTAL"], "9");
  EXPECT_EQ(row["TRANTOTAL"], "19") << "5 done, then 14 acknowledged again from the sent folder";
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
      EXPECT_EQ(acks[0].at("site"), SiteOf(c));
      // From the sent folder, for the site whose folder it is.
      EXPECT_EQ(acks[1].at("site"), "S1");
      // A failure stays a failure when acknowledged again from the sent folder.
      EXPECT_EQ(acks[1].at("errstr"), acks[0].at("errstr"));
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
  for (const char* folder :
       {"OUT/Other", "OUT/Orphan", "OUT/Esc", "OUT/Esc2", "OUT/Web", "OUT/Hidden"}) {
    EXPECT_FALSE(test::Exists(e2e.root() + folder)) << folder;
  }
  EXPECT_FALSE(test::Exists("/SRV/share/261214/unc.txt"));
  EXPECT_FALSE(test::Exists(e2e.root() + "OUT/escaped.txt"));
  EXPECT_EQ(test::ReadFile(outside), "not the service's to touch");
  EXPECT_TRUE(e2e.Acks("websent.ini").empty());
  EXPECT_FALSE(logged("REPORT PRINTED TO: " + QueueLessPrinter() + " (COPY 1)"));
  EXPECT_TRUE(logged("INTERFACE FILE CREATED: " + UpperCase(e2e.root()) + "OUT/TWO/TWOB.PDF"));

  // Carried-out instructions leave no data file behind; the orphan's own
  // instruction file is gone.
  const std::vector<std::string> left = E2EInstallation::FilesIn(e2e.SiteFolder("S1"));
  for (const char* name : {"day.dat", "two_a.dat", "two_b.dat", "other.dat", "othersite.dat",
                           "lowerp.dat", "nopr.dat", "escname.dat", "drive.dat", "orphan.ini",
                           "unc.dat", "mapped.dat", "negcopies.dat", "manycopies.dat"}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), name), 0) << name;
  }
}

// Nothing the server lists or a site folder holds under the name of the
// service's own files can block a site or make an instruction repeat.
TEST(InstructionE2E, NamesOfTheServicesOwnFilesNeverBlockASite) {
  E2EInstallation e2e({.sitelist = "S1,S2"});
  auto interface = [](const std::string& site, const std::string& data) {
    return InstructionText({{"site", site},
                            {"datafilename", data},
                            {"devtype", "O"},
                            {"remotepath", "%ROOT%\\OUT\\" + site},
                            {"remotefilename", data + ".txt"}});
  };
  // S1: the server lists a file named like the sent folder beside an instruction.
  e2e.sim().PutFile("S1", "good.dat", "good");
  e2e.sim().PutFile("S1", "good.ini", interface("S1", "good.dat"));
  e2e.sim().PutFile("S1", "sent", "not a folder");
  // S2: a file of that name is already in the site folder, so no move can succeed.
  test::WriteFile(e2e.SiteFolder("S2") + "sent", "left by someone");
  test::WriteFile(e2e.SiteFolder("S2") + "stuck.dat", "stuck");
  test::WriteFile(e2e.SiteFolder("S2") + "stuck.ini", interface("S2", "stuck.dat"));
  // A print that fails and cannot be moved either.
  test::WriteFile(e2e.SiteFolder("S2") + "badprint.dat", "never printed");
  test::WriteFile(e2e.SiteFolder("S2") + "badprint.ini",
                  InstructionText({{"site", "S2"},
                                   {"datafilename", "badprint.dat"},
                                   {"devtype", "P"},
                                   {"remoteprintername", QueueLessPrinter()}}));

  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] {
    return e2e.Acks("good.ini").size() >= 2 && !e2e.Acks("stuck.ini").empty() &&
           !e2e.Acks("badprint.ini").empty();
  })) << e2e.Diagnostics();
  const size_t runs = e2e.CompletedRuns();
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.CompletedRuns() >= runs + 3; })) << e2e.Diagnostics();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

  // Carried out once and acknowledged twice, as any instruction.
  const std::vector<JournalEntry> good = e2e.Acks("good.ini");
  ASSERT_EQ(good.size(), 2u);
  for (const JournalEntry& ack : good) EXPECT_EQ(ack.at("errstr"), "");
  EXPECT_EQ(test::ReadFile(e2e.root() + "OUT/S1/good.dat.txt"), "good");
  EXPECT_TRUE(std::filesystem::is_directory(e2e.SiteFolder("S1") + "sent"));
  EXPECT_TRUE(e2e.Downloads("sent").empty());

  // An instruction that cannot reach the sent folder is acknowledged with its
  // end as it is (the file was written), once, and its files go: it is not
  // carried out again every cycle, nor left behind.
  const std::vector<JournalEntry> stuck = e2e.Acks("stuck.ini");
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0].at("errstr"), "");
  EXPECT_EQ(E2EInstallation::FilesIn(e2e.SiteFolder("S2")), std::vector<std::string>{"sent"});
  // A failed print is acknowledged with the print's error, not the move's.
  const std::vector<JournalEntry> badprint = e2e.Acks("badprint.ini");
  ASSERT_EQ(badprint.size(), 1u);
  EXPECT_EQ(badprint[0].at("errstr"), "Could not open the printer - " + QueueLessPrinter() +
                                          " (PrintFile). \"lpstat -p\" lists the printers "
                                          "installed here");
  const std::vector<std::string> log = e2e.LogMessages();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& m) {
                            return m.rfind("INTERFACE FILE CREATED: ", 0) == 0 &&
                                   m.find("STUCK.DAT.TXT") != std::string::npos;
                          }),
            1);
}

// Data files no instruction names go once a week old by the service's clock,
// with an entry; younger ones and those an instruction names stay.
TEST(InstructionE2E, LeftoverDataFilesGoOnceAWeekOldByTheServicesClock) {
  E2EInstallation e2e({.sitelist = "S1"});
  const std::string site = e2e.SiteFolder("S1");
  test::WriteFile(site + "old.dat", "a second copy, eight days old");
  test::WriteFile(site + "young.dat", "six days old");
  test::WriteFile(site + "wanted.dat", "named, ten days old");
  test::WriteFile(site + "wanted.ini",
                  InstructionText({{"site", "S1"},
                                   {"datafilename", "wanted.dat"},
                                   {"devtype", "P"},
                                   {"remoteprintername", QueueLessPrinter()}}));
  constexpr int64_t kDay = 24 * 60 * 60;
  e2e.AgeFile(site + "old.dat", 8 * kDay);
  e2e.AgeFile(site + "young.dat", 6 * kDay);
  e2e.AgeFile(site + "wanted.dat", 10 * kDay);

  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.CompletedRuns() >= 1; })) << e2e.Diagnostics();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

  EXPECT_FALSE(test::Exists(site + "old.dat"));
  EXPECT_TRUE(test::Exists(site + "young.dat"));
  const std::vector<std::string> log = e2e.LogMessages();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& m) {
                            return m.rfind("REMOVED LEFTOVER DATA FILE OLD.DAT", 0) == 0;
                          }),
            1)
      << e2e.Diagnostics();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& m) { return m.find("LEFTOVER") != m.npos; }),
            1);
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

// The server's word to erase, answered to a failure acknowledgement, takes the
// instruction away wherever it lies now: in the sent folder after a move, or in
// the site folder when the move failed too. The error the server was told
// stays the last word about it.
TEST(InstructionE2E, EraseAnsweredToAFailureAcknowledgementErasesTheInstruction) {
  E2EInstallation e2e({.sitelist = "S1,S2"});
  e2e.sim().SetFaults("ERASE_REMOTE_INIFILE=1\n");
  test::WriteFile(e2e.SiteFolder("S2") + "sent", "no move can succeed here");
  for (const char* site : {"S1", "S2"}) {
    test::WriteFile(e2e.SiteFolder(site) + "fail.dat", "never printed");
    test::WriteFile(e2e.SiteFolder(site) + "fail.ini",
                    InstructionText({{"site", site},
                                     {"datafilename", "fail.dat"},
                                     {"devtype", "P"},
                                     {"remoteprintername", QueueLessPrinter()}}));
  }

  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Acks("fail.ini").size() >= 2; })) << e2e.Diagnostics();
  const size_t runs = e2e.CompletedRuns();
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.CompletedRuns() >= runs + 3; })) << e2e.Diagnostics();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

  const std::string print_error = "Could not open the printer - " + QueueLessPrinter();
  for (const char* site : {"S1", "S2"}) {
    SCOPED_TRACE(site);
    std::vector<JournalEntry> acks;
    for (const JournalEntry& ack : e2e.Acks("fail.ini")) {
      if (ack.at("site") == site) acks.push_back(ack);
    }
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].at("errstr").rfind(print_error, 0), 0u) << acks[0].at("errstr");
    const std::vector<std::string> left = E2EInstallation::FilesIn(e2e.SiteFolder(site));
    for (const char* name : {"fail.ini", "fail.BAD_INI"}) {
      EXPECT_EQ(std::count(left.begin(), left.end(), name), 0) << name;
    }
  }
  EXPECT_TRUE(E2EInstallation::FilesIn(e2e.SentFolder("S1")).empty())
      << E2EInstallation::FilesIn(e2e.SentFolder("S1")).front();
  EXPECT_NE(e2e.JobRow()["ERRORDESC"].find("ERASE_REMOTE_INIFILE"), std::string::npos);
}

enum class StopBy { kSignal, kStopFlag };

class StopBetweenInstructions : public ::testing::TestWithParam<StopBy> {};

// A stop waits for the instruction in hand to be carried out and acknowledged;
// the others stay untouched for the next start, which carries each out once.
TEST_P(StopBetweenInstructions, LeavesTheRestForTheNextStart) {
  constexpr int kInstructions = 12;
  // Each instruction made durable and told on its own: with groups, the stop
  // waits for the group in hand, and all twelve would be one group.
  E2EInstallation e2e({.params = {"groupcommit=1"}});
  // Slow answers keep the run long enough to stop in its middle.
  e2e.sim().SetFaults("SLOW_POST=0.4\n");
  std::map<std::string, std::string> placed;  // every file put in the site folder
  for (int i = 0; i < kInstructions; ++i) {
    const std::string name = "s" + std::to_string(100 + i);
    placed[name + ".dat"] = "report " + name;
    placed[name + ".ini"] = InstructionText({{"site", "S1"},
                                             {"datafilename", name + ".dat"},
                                             {"devtype", "O"},
                                             {"remotepath", "%ROOT%\\OUT"},
                                             {"remotefilename", name + ".txt"}});
  }
  for (const auto& [name, bytes] : placed) test::WriteFile(e2e.SiteFolder("S1") + name, bytes);

  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Acks().size() >= 2; })) << e2e.Diagnostics();
  if (GetParam() == StopBy::kSignal) {
    e2e.service().Signal(SIGTERM);
  } else {
    e2e.SetStopFlag();
  }
  ASSERT_TRUE(e2e.service().WaitExit(30s)) << e2e.Diagnostics();
  EXPECT_EQ(e2e.service().Describe(), "exit 0");
  EXPECT_EQ(e2e.JobRow()["STATUS"], "Stopped");

  std::set<std::string> acked;
  for (const JournalEntry& ack : e2e.Acks()) {
    EXPECT_EQ(ack.at("errstr"), "");
    acked.insert(BaseNameOf(ack.at("filename")));
  }
  size_t written = 0;
  for (const auto& [name, bytes] : placed) {
    const std::string base = BaseNameOf(name);
    const std::string output = e2e.root() + "OUT/" + base + ".txt";
    if (test::Exists(output)) {
      if (name.ends_with(".ini")) ++written;
      EXPECT_EQ(test::ReadFile(output), "report " + base);
      EXPECT_FALSE(test::Exists(e2e.SiteFolder("S1") + name)) << name;
      // A signal also cuts the acknowledgement in flight; the instruction
      // waits in the sent folder to be acknowledged at the next start.
      if (name.ends_with(".ini")) {
        EXPECT_TRUE(acked.count(base) || test::Exists(e2e.SentFolder("S1") + name)) << name;
      }
    } else {
      EXPECT_FALSE(acked.count(base)) << name;
      ASSERT_TRUE(test::Exists(e2e.SiteFolder("S1") + name)) << name;
      EXPECT_EQ(test::ReadFile(e2e.SiteFolder("S1") + name), bytes) << name;
    }
  }
  ASSERT_LT(written, size_t{kInstructions}) << "the stop came after the last instruction";
  // Only the instruction in hand when the stop came may wait for its acknowledgement.
  EXPECT_LE(written, acked.size() + (GetParam() == StopBy::kSignal ? 1 : 0));

  e2e.sim().SetFaults("");
  e2e.StartService();
  auto all_acknowledged = [&] {
    std::set<std::string> names;
    for (const JournalEntry& ack : e2e.Acks()) names.insert(ack.at("filename"));
    return names.size() == size_t{kInstructions};
  };
  ASSERT_TRUE(e2e.WaitFor([&] {
    return all_acknowledged() && E2EInstallation::FilesIn(e2e.SentFolder("S1")).empty();
  })) << e2e.Diagnostics();
  EXPECT_EQ(E2EInstallation::FilesIn(e2e.root() + "OUT/").size(), size_t{kInstructions});
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
  const std::vector<std::string> log = e2e.LogMessages();
  for (int i = 0; i < kInstructions; ++i) {
    const std::string base = "s" + std::to_string(100 + i);
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "INTERFACE FILE CREATED: " + UpperCase(e2e.root()) + "OUT/" +
                             UpperCase(base) + ".TXT"),
              1)
        << base;
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, StopBetweenInstructions,
                         ::testing::Values(StopBy::kSignal, StopBy::kStopFlag),
                         [](const auto& info) {
                           return info.param == StopBy::kSignal ? "Signal" : "StopFlag";
                         });

}  // namespace
}  // namespace velm
