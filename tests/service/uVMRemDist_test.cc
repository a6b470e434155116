// The job's decisions about each instruction, in-process: real JobCtrl and log
// tables, real folders under a temporary root, a real cupsd for the printing
// cases, and a scripted central server in place of HTTPS.
#include "service/uVMRemDist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/uGlobal.h"
#include "db/uDM.h"
#include "log/uCommLog.h"
#include "platform/EventLoop.h"
#include "service/InProcessJob.h"
#include "service/ScriptedCentralServer.h"
#include "service/ServiceTestSupport.h"
#include "support/CupsQueue.h"
#include "support/E2EInstallation.h"
#include "support/SocketPrinter.h"
#include "support/TestSupport.h"
#include "util/uLogFile.h"
#include "util/zDate.h"
#include "util/zFunc.h"

namespace velm {
namespace {

using Files = std::map<std::string, std::string>;
using Keys = std::vector<std::pair<std::string, std::string>>;
using Ack = test::ScriptedCentralServer::Ack;
using test::InstructionText;

// Stands for the name of a real queue the case's copies are printed on.
constexpr char kQueue[] = "%QUEUE%";

// Every member has a default, so a case names only what it needs.
struct DecisionCase {
  std::string name = {};
  // Before the run: S1's distribution folder, its sent folder, the web side's sent folder.
  Files site = {};
  Files sent = {};
  Files web_sent = {};
  bool sent_blocked = false;  // a plain file named "sent" where the sent folder goes
  // The scripted server.
  Files listing = {};
  std::string listing_answer = {};
  std::string download_failure = {};
  std::map<std::string, std::string> ack_answers = {};
  // After one run. Acknowledgements in order; errstr is the start of the text sent.
  std::vector<Ack> acks = {};
  size_t listings = 0;
  std::vector<std::string> site_left = {};  // visible files, by name
  std::vector<std::string> sent_left = {};
  Files outputs = {};          // below the root's OUT folder
  std::string error = {};      // the start of the row's last error; "" when none
  std::string log_entry = {};  // an entry of the day's log, as stored
  bool stops = false;
  size_t printed = 0;  // documents the real queue received
};

std::string Ini(const Keys& keys) {
  Keys with_site = {{"site", "S1"}};
  with_site.insert(with_site.end(), keys.begin(), keys.end());
  return InstructionText(with_site);
}

std::string Interface(const std::string& data, const std::string& folder = "%ROOT%\\OUT") {
  return Ini({{"datafilename", data},
              {"devtype", "O"},
              {"remotepath", folder},
              {"remotefilename", data + ".txt"}});
}

std::string Print(const std::string& data, const std::string& copies, const std::string& printer) {
  return Ini({{"datafilename", data},
              {"devtype", "P"},
              {"copies", copies},
              {"remoteprintername", printer}});
}

std::string QueueLessPrinter() {
  return "NOSUCHPRINTER_" + std::to_string(getpid());
}

const std::string kCopiesError = "Invalid number of copies: -2 (1 to 9999 can be printed)";
const std::string kMoveError = "Could not move the instruction to the sent folder: ";
const std::string kErase = "ERASE_REMOTE_INIFILE: ";

std::vector<DecisionCase> Cases() {
  const std::string today = test::Day(0).ymd6;
  const std::string printer_error =
      "Could not open the printer - " + QueueLessPrinter() + " (PrintFile)";
  std::vector<DecisionCase> cases;
  auto add = [&cases](DecisionCase c) { cases.push_back(std::move(c)); };

  // Output.
  add({.name = "InterfaceFileInItsDatedFolder",
       .site = {{"day.ini", Ini({{"datafilename", "day.dat"},
                                 {"devtype", "O"},
                                 {"devcode", "IF1"},
                                 {"remotepath", "%root%\\OUT\\%yymmdd%"},
                                 {"remotefilename", "Rep_Day.TXT"}})},
                {"day.dat", "report of the day"}},
       .acks = {{"S1", "day.ini", ""}},
       .sent_left = {"day.ini"},
       .outputs = {{today + "/Rep_Day.TXT", "report of the day"}},
       .log_entry = "PROCESSING FILE: DAY.INI DEVCODE: IF1"});
  add({.name = "TwoDataFilesTwoInterfaceFiles",
       .site = {{"two.ini", Ini({{"datafilename", "two_a.dat"},
                                 {"datafilename2", "two_b.dat"},
                                 {"devtype", "O"},
                                 {"remotepath", " %ROOT%\\OUT\\Two "},
                                 {"remotefilename", "TwoA.rtf"},
                                 {"remotefilename2", "TwoB.pdf"}})},
                {"two_a.dat", "first part"},
                {"two_b.dat", "second part"}},
       .acks = {{"S1", "two.ini", ""}},
       .sent_left = {"two.ini"},
       .outputs = {{"Two/TwoA.rtf", "first part"}, {"Two/TwoB.pdf", "second part"}}});
  add({.name = "AcknowledgedForTheSiteTheInstructionNames",
       .site = {{"nine.ini", InstructionText({{"site", "S9"},
                                              {"datafilename", "nine.dat"},
                                              {"devtype", "O"},
                                              {"remotepath", "%ROOT%\\OUT"},
                                              {"remotefilename", "nine.txt"}})},
                {"nine.dat", "for site nine"}},
       .acks = {{"S9", "nine.ini", ""}},
       .sent_left = {"nine.ini"},
       .outputs = {{"nine.txt", "for site nine"}}});
  add({.name = "OtherDevTypeIsOnlyAcknowledged",
       .site = {{"other.ini", Ini({{"datafilename", "other.dat"}, {"devtype", "X"}})},
                {"other.dat", "x"}},
       .acks = {{"S1", "other.ini", ""}},
       .sent_left = {"other.ini"}});
  add({.name = "PrintsEveryCopyOnARealQueue",
       .site = {{"pr.ini", Print("pr.dat", "2", kQueue)}, {"pr.dat", "printed report"}},
       .acks = {{"S1", "pr.ini", ""}},
       .sent_left = {"pr.ini"},
       .printed = 2});

  // Instructions dropped without a word to the server.
  add({.name = "AlreadySentByTheWebSide",
       .site = {{"websent.ini", Interface("websent.dat")}, {"websent.dat", "x"}},
       .web_sent = {{"websent.ini", "[distribution]\r\n"}},
       .site_left = {"websent.dat"}});
  add({.name = "MissingDataFile",
       .site = {{"orphan.ini", Interface("missing.dat")}},
       .log_entry = "DELETED .INI FILE THAT HAD NO .DAT FILE. ORPHAN.INI"});
  add({.name = "MissingSecondDataFile",
       .site = {{"half.ini", Ini({{"datafilename", "half.dat"},
                                  {"datafilename2", "gone.dat"},
                                  {"devtype", "O"},
                                  {"remotepath", "%ROOT%\\OUT"},
                                  {"remotefilename", "half.txt"},
                                  {"remotefilename2", "gone.txt"}})},
                {"half.dat", "x"}},
       .site_left = {"half.dat"},
       .log_entry = "DELETED .INI FILE THAT HAD NO .DAT FILE. HALF.INI"});

  // Refused: acknowledged as failed, moved to the sent folder, nothing written.
  add({.name = "UnsafeDataFileName",
       .site = {{"escdata.ini", Interface("../outside.dat")}},
       .acks = {{"S1", "escdata.ini",
                 "Unsafe datafilename in instruction: \"../outside.dat\" is not a plain file "
                 "name"}},
       .sent_left = {"escdata.ini"},
       .error = "Unsafe datafilename in instruction: \"../outside.dat\" is not a plain file name",
       .log_entry =
           "ERROR:UNSAFE DATAFILENAME IN INSTRUCTION: \"../OUTSIDE.DAT\" IS NOT A PLAIN FILE "
           "NAME"});
  add({.name = "UnsafeRemoteFileName",
       .site = {{"escname.ini", Ini({{"datafilename", "escname.dat"},
                                     {"devtype", "O"},
                                     {"remotepath", "%ROOT%\\OUT"},
                                     {"remotefilename", "..\\escaped.txt"}})},
                {"escname.dat", "must stay inside"}},
       .acks = {{"S1", "escname.ini", "Unsafe remotefilename in instruction: \"..\\escaped.txt\""}},
       .sent_left = {"escname.ini"},
       .error = "Unsafe remotefilename in instruction: \"..\\escaped.txt\" is not a plain file "
                "name"});
  add({.name = "HiddenDataFileName",
       .site = {{"hidden.ini", Interface(".hidden.dat")}, {".hidden.dat", "x"}},
       .acks = {{"S1", "hidden.ini",
                 "Refused datafilename in instruction: \".hidden.dat\" is hidden or the name of "
                 "the sent folder"}},
       .sent_left = {"hidden.ini"},
       .error = "Refused datafilename in instruction: \".hidden.dat\" is hidden or the name of "
                "the sent folder"});
  add({.name = "WindowsDrive",
       .site = {{"drive.ini", Interface("drive.dat", "C:\\OUT")}, {"drive.dat", "x"}},
       .acks = {{"S1", "drive.ini", "Interface folder names a Windows drive: C:/OUT/"}},
       .sent_left = {"drive.ini"},
       .error = "Interface folder names a Windows drive: C:/OUT/"});
  add({.name = "UnmappedShare",
       .site = {{"unc.ini", Interface("unc.dat", "\\\\SRV\\share\\In")}, {"unc.dat", "x"}},
       .acks = {{"S1", "unc.ini", "Interface folder names a network share: //SRV/share/In/"}},
       .sent_left = {"unc.ini"},
       .error = "Interface folder names a network share: //SRV/share/In/"});

  // Printing failures.
  add({.name = "PrinterThatCannotBeOpened",
       .site = {{"nopr.ini", Print("nopr.dat", "3", QueueLessPrinter())}, {"nopr.dat", "x"}},
       .acks = {{"S1", "nopr.ini", printer_error}},
       .sent_left = {"nopr.ini"},
       .error = printer_error,
       .log_entry = UpperCase("Error:" + printer_error +
                              ". \"lpstat -p\" lists the printers installed here")});
  add({.name = "InvalidCopies",
       .site = {{"neg.ini", Print("neg.dat", "-2", QueueLessPrinter())}, {"neg.dat", "x"}},
       .acks = {{"S1", "neg.ini", kCopiesError}},
       .sent_left = {"neg.ini"},
       .error = kCopiesError});

  // Moves to the sent folder that fail.
  add({.name = "FailedMoveFailsADoneInstruction",
       .site = {{"mv.ini", Interface("mv.dat")}, {"mv.dat", "written before the move"}},
       .sent_blocked = true,
       .acks = {{"S1", "mv.ini", kMoveError}},
       .site_left = {"mv.BAD_INI", "mv.dat", "sent"},
       .outputs = {{"mv.dat.txt", "written before the move"}},
       .error = kMoveError});
  add({.name = "FailedMoveAfterAFailedPrintLeavesABadIni",
       .site = {{"bad.ini", Print("bad.dat", "-2", QueueLessPrinter())}, {"bad.dat", "x"}},
       .sent_blocked = true,
       .acks = {{"S1", "bad.ini", kCopiesError}},
       .site_left = {"bad.BAD_INI", "bad.dat", "sent"},
       .error = kCopiesError,
       .log_entry = UpperCase("Error:" + kCopiesError)});

  // The server's answers to acknowledgements.
  add({.name = "EraseAnswerToTheDoneAcknowledgement",
       .site = {{"er.ini", Interface("er.dat")}, {"er.dat", "x"}},
       .ack_answers = {{"er.ini", kErase + "er.ini"}},
       .acks = {{"S1", "er.ini", ""}},
       .outputs = {{"er.dat.txt", "x"}},
       .error = kErase + "er.ini"});
  add({.name = "EraseAnswerToTheFailureAcknowledgement",
       .site = {{"ef.ini", Print("ef.dat", "-2", QueueLessPrinter())}, {"ef.dat", "x"}},
       .ack_answers = {{"ef.ini", kErase + "ef.ini"}},
       .acks = {{"S1", "ef.ini", kCopiesError}},
       .error = kErase + "ef.ini",
       .log_entry = UpperCase("Error:" + kCopiesError)});
  add({.name = "EraseAnswerToTheFailureAcknowledgementAfterAFailedMove",
       .site = {{"em.ini", Print("em.dat", "-2", QueueLessPrinter())}, {"em.dat", "x"}},
       .sent_blocked = true,
       .ack_answers = {{"em.ini", kErase + "em.ini"}},
       .acks = {{"S1", "em.ini", kCopiesError}},
       .site_left = {"em.dat", "sent"},
       .error = kErase + "em.ini"});
  add({.name = "RefusedDoneAcknowledgementWaitsInTheSentFolder",
       .site = {{"rd.ini", Interface("rd.dat")}, {"rd.dat", "x"}},
       .ack_answers = {{"rd.ini", "Simulated acknowledgement failure"}},
       .acks = {{"S1", "rd.ini", ""}},
       .sent_left = {"rd.ini"},
       .outputs = {{"rd.dat.txt", "x"}},
       .error = "Simulated acknowledgement failure"});
  // The refusal itself is then reported as the instruction's failure.
  add({.name = "RefusedFailureAcknowledgement",
       .site = {{"rf.ini", Print("rf.dat", "-2", QueueLessPrinter())}, {"rf.dat", "x"}},
       .ack_answers = {{"rf.ini", "Database busy"}},
       .acks = {{"S1", "rf.ini", kCopiesError}, {"S1", "rf.ini", "Database busy"}},
       .sent_left = {"rf.ini"},
       .error = "Database busy"});

  // The sent folder, acknowledged again before anything is fetched.
  add({.name = "SentFolderAcknowledgedAgain",
       .sent = {{"a.ini", Interface("a.dat")}, {"b.ini", Interface("b.dat")}},
       .acks = {{"S1", "a.ini", ""}, {"S1", "b.ini", ""}},
       .listings = 1});
  add({.name = "EraseAnswerDuringReacknowledgementErasesThatOneOnly",
       .sent = {{"a.ini", Interface("a.dat")},
                {"b.ini", Interface("b.dat")},
                {"c.ini", Interface("c.dat")}},
       .ack_answers = {{"a.ini", kErase + "a.ini"}},
       .acks = {{"S1", "a.ini", ""}},
       .listings = 1,
       .sent_left = {"b.ini", "c.ini"},
       .error = kErase + "a.ini"});

  // Downloads and the answers to the listing.
  add({.name = "DownloadedInstructionCarriedOutInTheSameRun",
       .listing = {{"dl.ini", Interface("dl.dat")}, {"dl.dat", "downloaded"}},
       .acks = {{"S1", "dl.ini", ""}},
       .listings = 1,
       .sent_left = {"dl.ini"},
       .outputs = {{"dl.dat.txt", "downloaded"}}});
  add({.name = "WaitingInstructionDefersTheDownload",
       .site = {{"w.ini", Interface("w.dat")}, {"w.dat", "x"}},
       .listing = {{"later.ini", Interface("later.dat")}, {"later.dat", "x"}},
       .acks = {{"S1", "w.ini", ""}},
       .sent_left = {"w.ini"},
       .outputs = {{"w.dat.txt", "x"}}});
  add({.name = "InactiveAnswerStops",
       .listing_answer = "Remote site s1 is inactive",
       .listings = 1,
       .error = "Remote site s1 is inactive",
       .stops = true});
  add({.name = "ExcludedAnswerStops",
       .listing_answer = "Site S1 Excluded from distribution",
       .listings = 1,
       .error = "Site S1 Excluded from distribution",
       .stops = true});
  add({.name = "OtherListingRefusalDoesNotStop",
       .listing_answer = "Database busy, try later",
       .listings = 1,
       .error = "Database busy, try later"});
  // Only the server's answer can stop the service, not a file name in a failure.
  add({.name = "DownloadFailureNamingAnExcludedFileDoesNotStop",
       .download_failure = "GetFiles: Filesize mismatch on file: EXCLUDED_patients.dat",
       .listings = 1,
       .error = "GetFiles: Filesize mismatch on file: EXCLUDED_patients.dat"});
  return cases;
}

class InstructionDecisions : public ::testing::TestWithParam<DecisionCase> {
 protected:
  void SetUp() override { Globals().HostURL = "https://central.invalid/"; }

  std::string SiteFolder() const { return root_ + "system/sites/S1/Distrib/"; }

  void Place(const DecisionCase& c, const std::string& queue) {
    auto with_queue = [&](std::string text) {
      ReplaceText(text, kQueue, queue);
      return text;
    };
    for (const auto& [name, text] : c.site) test::WriteFile(SiteFolder() + name, with_queue(text));
    for (const auto& [name, text] : c.sent) test::WriteFile(SiteFolder() + "sent/" + name, text);
    for (const auto& [name, text] : c.web_sent) {
      test::WriteFile(root_ + "system/web/sites/S1/out/sent/" + name, text);
    }
    if (c.sent_blocked) test::WriteFile(SiteFolder() + "sent", "no move can succeed here");
  }

  // One run of the job, as the run timer starts it.
  void RunOnce(const DecisionCase& c) {
    auto server = std::make_unique<test::ScriptedCentralServer>();
    server_ = server.get();
    server_->files["S1"] = c.listing;
    server_->listing_answer = c.listing_answer;
    server_->download_failure = c.download_failure;
    server_->ack_answers = c.ack_answers;
    test::AddJobRow(Globals().SharedFolder, "VMREMDIST",
                    {{"RUNSECS#", "60"}, {"INIPARAMS", "sitelist=S1"}});
    job_ = std::make_unique<TXVMRemDist>(loop_, std::move(server));
    job_->SetController([this](int code) { control_codes_.push_back(code); });
    job_->ServiceStart();
    job_->TimerRunTimer();
  }

  // Visible plain files of a folder, by name; none when it is not a folder.
  static std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::is_directory(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name[0] != '.') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every file below `folder` with its bytes, named relative to it.
  static Files Tree(const std::string& folder) {
    Files files;
    if (!std::filesystem::is_directory(folder)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().string();
      files[path.substr(folder.size())] = test::ReadFile(path);
    }
    return files;
  }

  std::vector<std::string> LogMessages() const {
    std::vector<std::string> messages;
    const std::string file = Globals().LogsFolder + "VMREMDIST/" + DateToYMD(TodayStr()) + ".ADT";
    for (auto& row : test::LogTableRows(file)) messages.push_back(row.at("MSG"));
    return messages;
  }

  test::TempDir dir_;
  const std::string root_ = dir_.path();
  EventLoop loop_;
  test::InProcessJobSetup setup_{root_};  // outlives the job, not the loop
  std::unique_ptr<TXVMRemDist> job_;
  test::ScriptedCentralServer* server_ = nullptr;
  std::vector<int> control_codes_;
};

TEST_P(InstructionDecisions, OneRun) {
  const DecisionCase& c = GetParam();
  std::unique_ptr<test::SocketPrinter> printer;
  std::unique_ptr<test::CupsQueue> queue;
  if (c.printed > 0) {
    printer = std::make_unique<test::SocketPrinter>();
    queue = std::make_unique<test::CupsQueue>(printer->DeviceUri());
  }
  Place(c, queue ? queue->name() : "");
  RunOnce(c);

  ASSERT_EQ(server_->acks.size(), c.acks.size());
  for (size_t i = 0; i < c.acks.size(); ++i) {
    SCOPED_TRACE("acknowledgement " + std::to_string(i));
    EXPECT_EQ(server_->acks[i].site, c.acks[i].site);
    EXPECT_EQ(server_->acks[i].filename, c.acks[i].filename);
    EXPECT_EQ(server_->acks[i].errstr.rfind(c.acks[i].errstr, 0), 0u) << server_->acks[i].errstr;
    if (c.acks[i].errstr.empty()) {
      EXPECT_EQ(server_->acks[i].errstr, "");
    }
  }
  EXPECT_EQ(server_->listings.size(), c.listings);

  EXPECT_EQ(FilesIn(SiteFolder()), c.site_left);
  EXPECT_EQ(FilesIn(SiteFolder() + "sent/"), c.sent_left);
  Files outputs;
  for (const auto& [name, bytes] : c.outputs) outputs[name] = bytes;
  EXPECT_EQ(Tree(root_ + "OUT/"), outputs);

  const test::Row row = test::JobRow(Globals().SharedFolder);
  if (c.error.empty()) {
    EXPECT_EQ(row.at("ERRORTOTAL"), "0") << row.at("ERRORDESC");
  } else {
    EXPECT_EQ(row.at("ERRORDESC").rfind(TrimRight(c.error.substr(0, 80)), 0), 0u)
        << row.at("ERRORDESC");
  }
  if (!c.log_entry.empty()) {
    const std::vector<std::string> log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), c.log_entry), log.end()) << c.log_entry;
  }

  EXPECT_EQ(!control_codes_.empty(), c.stops);
  if (c.stops) {
    EXPECT_EQ(job_->ExitStatus(), kExitServerStop);
    EXPECT_EQ(row.at("STATUS"), "Stopped");
    EXPECT_EQ(control_codes_, std::vector<int>{kServiceControlStop});
  }
  if (printer) {
    ASSERT_TRUE(printer->WaitForDocuments(c.printed, std::chrono::seconds(30)));
    for (const test::SocketPrinter::Document& document : printer->Documents()) {
      EXPECT_EQ(document.bytes, c.site.at("pr.dat"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InstructionDecisions, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velm
