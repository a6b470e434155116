// The job's decisions about each instruction, in-process: real JobCtrl and log
// tables, real folders under a temporary root, a real cupsd for the printing
// cases, and a scripted central server in place of HTTPS.
#include "service/uVMRemDist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/uGlobal.h"
#include "db/uDM.h"
#include "e2esupport/E2EInstallation.h"
#include "log/uCommLog.h"
#include "platform/EventLoop.h"
#include "service/FaultySeams.h"
#include "service/InProcessJob.h"
#include "service/ScriptedCentralServer.h"
#include "service/ServiceTestSupport.h"
#include "support/CupsQueue.h"
#include "support/SocketPrinter.h"
#include "support/TestSupport.h"
#include "util/FileOps.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/uLogFile.h"
#include "util/zDate.h"

namespace velm {
namespace {

using Files = std::map<std::string, std::string>;
using Keys = std::vector<std::pair<std::string, std::string>>;
using Ack = test::ScriptedCentralServer::Ack;
using test::InstructionText;

// Stand for the name of a real queue the case's copies are printed on (its
// name ends in "WARD10"), that name without its last character, and the name
// in lower case.
constexpr char kQueue[] = "%QUEUE%";
constexpr char kQueueStem[] = "%QUEUESTEM%";
constexpr char kLowQueue[] = "%LOWQUEUE%";
// Stands for the temporary folder that holds the root ("inst/") and the
// folders outside it.
constexpr char kTmp[] = "%TMP%";

// Every member has a default, so a case names only what it needs.
struct DecisionCase {
  std::string name = {};
  // Runs of the job, two hours apart (past any back-off) unless said; the
  // faults below hold in the first run only unless they last.
  int runs = 1;
  int minutes_between_runs = 120;
  bool faults_last = false;
  std::map<std::string, int> store_faults = {};  // a step of the site folders -> errno
  bool log_fails = false;                        // the day's log and the row take nothing
  std::string queue_refuses = {};                // "reject" or "disable": the real queue's state
  // Before the run: S1's distribution folder, its sent folder, the web side's sent folder.
  Files site = {};
  Files sent = {};
  Files web_sent = {};
  bool sent_blocked = false;              // a plain file named "sent" where the sent folder goes
  std::vector<std::string> folders = {};  // folders below the root's OUT folder
  // The scripted server.
  Files listing = {};
  std::string listing_answer = {};
  std::string download_failure = {};
  std::map<std::string, std::string> ack_answers = {};
  std::map<std::string, int> ack_refusals = {};
  std::map<std::string, std::string> ack_failures = {};  // no answer at all
  std::string ads_ini = {};                              // the installation's ads.ini
  std::map<std::string, std::string> links = {};         // below the root -> its target
  std::vector<std::string> aged = {};  // site files last written 8 days before the first run
  bool queue = false;                  // a real queue even when nothing is to be printed
  // After the last run. Acknowledgements in order; errstr is the start of the text sent.
  std::vector<Ack> acks = {};
  size_t listings = 0;
  std::vector<std::string> site_left = {};  // visible files, by name
  std::vector<std::string> sent_left = {};
  Files outputs = {};          // below the root's OUT folder
  std::string error = {};      // the start of the row's last error; "" when none
  std::string log_entry = {};  // an entry of the day's log, as stored
  bool stops = false;
  size_t printed = 0;                    // documents the real queue received
  bool unrecorded = false;               // the operator heard of records that could not be written
  Files outside = {};                    // beside the root, below the temporary folder
  std::vector<std::string> absent = {};  // below the root
  std::map<std::string, mode_t> modes = {};  // below the root
  // The moves into sent/ and the flushes, in order, when given.
  std::vector<std::string> durable_steps = {};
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

// Seconds since the epoch of a local time "YYYY-MM-DD hh:mm:ss", as the job's clock counts.
int64_t LocalSeconds(const std::string& text) {
  struct tm parts = {};
  std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
              &parts.tm_hour, &parts.tm_min, &parts.tm_sec);
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  parts.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&parts));
}

std::string QueueLessPrinter() {
  return "NOSUCHPRINTER_" + std::to_string(getpid());
}

const std::string kCopiesError = "Invalid number of copies: -2 (1 to 9999 can be printed)";
const std::string kMoveError = "Could not move the instruction to the sent folder: ";
const std::string kErase = "ERASE_REMOTE_INIFILE: ";

std::vector<DecisionCase> Cases() {
  const std::string today = "261214";  // the fake clock's day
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

  // Durable before told: interface files share their group's flush; a print
  // is flushed on its own, so a power cut cannot reprint a group of them.
  add({.name = "InterfaceFilesShareTheGroupsFlush",
       .site = {{"if1.ini", Interface("if1.dat")},
                {"if1.dat", "one"},
                {"if2.ini", Interface("if2.dat")},
                {"if2.dat", "two"}},
       .acks = {{"S1", "if1.ini", ""}, {"S1", "if2.ini", ""}},
       .sent_left = {"if1.ini", "if2.ini"},
       .outputs = {{"if1.dat.txt", "one"}, {"if2.dat.txt", "two"}},
       .durable_steps = {"MoveToSent", "MoveToSent", "Sync"}});
  add({.name = "EachPrintIsFlushedBeforeTheNext",
       .site = {{"pr.ini", Print("pr.dat", "1", kQueue)},
                {"pr2.ini", Print("pr.dat", "1", kQueue)},
                {"pr.dat", "printed report"}},
       .acks = {{"S1", "pr.ini", ""}, {"S1", "pr2.ini", ""}},
       .sent_left = {"pr.ini", "pr2.ini"},
       .printed = 2,
       .durable_steps = {"MoveToSent", "Sync", "MoveToSent", "Sync"}});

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
       // The data file that came goes with it: it comes again with the instruction.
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

  // Moves to the sent folder that fail: the server hears the end as it is,
  // the operator hears of the move, nothing stays behind.
  add({.name = "FailedMoveStillAcknowledgesTheOutputMade",
       .site = {{"mv.ini", Interface("mv.dat")}, {"mv.dat", "written before the move"}},
       .sent_blocked = true,
       .acks = {{"S1", "mv.ini", ""}},
       .site_left = {"sent"},
       .outputs = {{"mv.dat.txt", "written before the move"}},
       .error = kMoveError});
  add({.name = "FailedMoveAfterAFailedPrintEndsIt",
       .site = {{"bad.ini", Print("bad.dat", "-2", QueueLessPrinter())}, {"bad.dat", "x"}},
       .sent_blocked = true,
       .acks = {{"S1", "bad.ini", kCopiesError}},
       .site_left = {"sent"},
       .error = kCopiesError,
       .log_entry = UpperCase("Error:" + kCopiesError)});
  add({.name = "FullDiskAtTheMoveAfterTheInterfaceFile",
       .store_faults = {{"MoveToSent", ENOSPC}, {"SaveRecord", ENOSPC}},
       .site = {{"fd.ini", Interface("fd.dat")}, {"fd.dat", "once"}},
       .acks = {{"S1", "fd.ini", ""}},
       .outputs = {{"fd.dat.txt", "once"}},
       .error = kMoveError,
       .unrecorded = true});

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
       .site_left = {"sent"},
       .error = kErase + "em.ini"});
  add({.name = "RefusedDoneAcknowledgementWaitsInTheSentFolder",
       .site = {{"rd.ini", Interface("rd.dat")}, {"rd.dat", "x"}},
       .ack_answers = {{"rd.ini", "Simulated acknowledgement failure"}},
       .acks = {{"S1", "rd.ini", ""}},
       .sent_left = {"rd.ini"},
       .outputs = {{"rd.dat.txt", "x"}},
       .error = "Simulated acknowledgement failure"});
  // Acknowledged again later with its own failure, never with the server's answer.
  add({.name = "RefusedFailureAcknowledgement",
       .site = {{"rf.ini", Print("rf.dat", "-2", QueueLessPrinter())}, {"rf.dat", "x"}},
       .ack_answers = {{"rf.ini", "Database busy"}},
       .acks = {{"S1", "rf.ini", kCopiesError}},
       .sent_left = {"rf.ini"},
       .error = "Database busy"});
  add({.name = "RefusedFailureAcknowledgementIsRetriedWithItsOwnText",
       .runs = 2,
       .site = {{"rf.ini", Print("rf.dat", "-2", QueueLessPrinter())}, {"rf.dat", "x"}},
       .ack_refusals = {{"rf.ini", 1}},
       .acks = {{"S1", "rf.ini", kCopiesError}, {"S1", "rf.ini", kCopiesError}},
       .listings = 1,
       .error = "Acknowledgement refused"});

  // Faults of one step: every instruction still reaches an end, its output made once.
  add({.name = "FullDiskAfterASingleCopyPrintsItOnce",
       .store_faults = {{"SaveRecord", ENOSPC}},
       .log_fails = true,
       .site = {{"pr.ini", Print("pr.dat", "1", kQueue)}, {"pr.dat", "printed report"}},
       .acks = {{"S1", "pr.ini", ""}},
       .sent_left = {"pr.ini"},
       .printed = 1,
       .unrecorded = true});
  // The count of the first copy cannot be noted: the second waits, and is
  // printed once the disk takes the note; never a copy too many.
  add({.name = "FullDiskBetweenCopiesPostponesTheRest",
       .runs = 2,
       .store_faults = {{"SaveRecord", ENOSPC}},
       .site = {{"pr.ini", Print("pr.dat", "2", kQueue)}, {"pr.dat", "printed report"}},
       .acks = {{"S1", "pr.ini", ""}},
       .sent_left = {"pr.ini"},
       .error = "Could not note the copies printed before copy 2: SaveRecord failed",
       .printed = 2,
       .unrecorded = true});
  add({.name = "LogGoneAfterTheOutputStillAcknowledgesComplete",
       .log_fails = true,
       .site = {{"lg.ini", Interface("lg.dat")}, {"lg.dat", "once"}},
       .acks = {{"S1", "lg.ini", ""}},
       .sent_left = {"lg.ini"},
       .outputs = {{"lg.dat.txt", "once"}},
       .unrecorded = true});
  add({.name = "TwoRefusedAcknowledgementsPrintOnce",
       .runs = 3,
       .site = {{"pr.ini", Print("pr.dat", "1", kQueue)}, {"pr.dat", "printed report"}},
       .listing = {{"pr.ini", Print("pr.dat", "1", kQueue)}, {"pr.dat", "printed report"}},
       .ack_refusals = {{"pr.ini", 2}},
       .acks = {{"S1", "pr.ini", ""}, {"S1", "pr.ini", ""}, {"S1", "pr.ini", ""}},
       .listings = 2,
       .error = "Acknowledgement refused",
       .printed = 1});
  add({.name = "FullDiskWritingTheInterfaceFileIsPostponedThenDelivered",
       .runs = 2,
       .store_faults = {{"WriteInterfaceFile", ENOSPC}},
       .site = {{"if.ini", Interface("if.dat")}, {"if.dat", "later"}},
       .acks = {{"S1", "if.ini", ""}},
       .sent_left = {"if.ini"},
       .outputs = {{"if.dat.txt", "later"}},
       .error = "WriteInterfaceFile failed",
       .log_entry = "DELIVERY POSTPONED: WRITEINTERFACEFILE FAILED: SIMULATED ERROR 28"});
  // A record whose next try lies further ahead than any back-off was written
  // before the clock was set back: tried now, not when the clock catches up.
  add({.name = "PostponedBeforeTheClockWasSetBackIsTriedNow",
       .site = {{"late.ini", Interface("late.dat")},
                {"late.dat", "due"},
                {".late.ini.state",
                 "copies=0\nfiles=0\nmade=0\noutcome=\nsince=" +
                     std::to_string(LocalSeconds("2026-12-15 09:00:00")) +
                     "\nattempts=3\nnext=" + std::to_string(LocalSeconds("2026-12-15 09:02:00")) +
                     "\nreason=No space left on device\n"}},
       .acks = {{"S1", "late.ini", ""}},
       .sent_left = {"late.ini"},
       .outputs = {{"late.dat.txt", "due"}}});
  add({.name = "TargetThatIsAFolderFailsAndHoldsBackNoOther",
       .site = {{"a.ini", Interface("a.dat")},
                {"a.dat", "x"},
                {"b.ini", Interface("b.dat")},
                {"b.dat", "y"}},
       .folders = {"a.dat.txt"},
       .acks = {{"S1", "a.ini", "CopyFileEx failed."}, {"S1", "b.ini", ""}},
       .sent_left = {"a.ini", "b.ini"},
       .outputs = {{"b.dat.txt", "y"}},
       .error = "CopyFileEx failed."});
  add({.name = "RejectingQueuePostponesAndHoldsBackNoOther",
       .runs = 2,
       .queue_refuses = "reject",
       .site = {{"pr.ini", Print("pr.dat", "1", kQueue)},
                {"pr.dat", "printed report"},
                {"o.ini", Interface("o.dat")},
                {"o.dat", "z"}},
       .acks = {{"S1", "o.ini", ""}, {"S1", "o.ini", ""}, {"S1", "pr.ini", ""}},
       .sent_left = {"pr.ini"},
       .outputs = {{"o.dat.txt", "z"}},
       .error = "StartDocPrinter error - ",
       .log_entry = "PRINTING POSTPONED: STARTDOCPRINTER ERROR - ",
       .printed = 1});

  // A print that keeps failing for now waits out its back-off without holding
  // back the site's listing.
  add({.name = "PostponedPrintHoldsBackNoDownload",
       .runs = 3,
       .minutes_between_runs = 0,
       .faults_last = true,
       .queue_refuses = "reject",
       .site = {{"pr.ini", Print("pr.dat", "1", kQueue)}, {"pr.dat", "printed report"}},
       .listing = {{"new.ini", Interface("new.dat")}, {"new.dat", "n"}},
       .acks = {{"S1", "new.ini", ""}},
       .listings = 1,
       .site_left = {"pr.dat", "pr.ini"},
       .sent_left = {"new.ini"},
       .outputs = {{"new.dat.txt", "n"}},
       .error = "StartDocPrinter error - "});

  // Data files: names that differ in case, files shared, files that never come.
  add({.name = "DataFileNamedInAnotherCase",
       .site = {{"cs.ini", Interface("Report.DAT")}, {"report.dat", "found"}},
       .acks = {{"S1", "cs.ini", ""}},
       .sent_left = {"cs.ini"},
       .outputs = {{"Report.DAT.txt", "found"}}});
  add({.name = "DataFileSharedByTwoInstructions",
       .site = {{"s1.ini", Interface("shared.dat")},
                {"s2.ini", Ini({{"datafilename", "shared.dat"},
                                {"devtype", "O"},
                                {"remotepath", "%ROOT%\\OUT\\TWO"},
                                {"remotefilename", "copy.txt"}})},
                {"shared.dat", "both"}},
       .acks = {{"S1", "s1.ini", ""}, {"S1", "s2.ini", ""}},
       .sent_left = {"s1.ini", "s2.ini"},
       .outputs = {{"shared.dat.txt", "both"}, {"TWO/copy.txt", "both"}}});
  add({.name = "DataFileThatNeverArrivesIsFailedAfterThreeDrops",
       .runs = 4,
       .listing = {{"nv.ini", Interface("never.dat")}},
       .acks = {{"S1", "nv.ini", "Data file never.dat did not arrive"}},
       .listings = 4,
       .sent_left = {"nv.ini"},
       .error = "Data file never.dat did not arrive",
       .log_entry = "DELETED .INI FILE THAT HAD NO .DAT FILE. NV.INI"});
  // The server lists again what waits in the sent folder: acknowledged again only.
  add({.name = "InstructionListedAgainWhileInTheSentFolder",
       .site = {{"dup.ini", Interface("dup.dat")}, {"dup.dat", "again"}},
       .sent = {{"dup.ini", Interface("dup.dat")}},
       .ack_refusals = {{"dup.ini", 1}},
       .acks = {{"S1", "dup.ini", ""}},
       .listings = 1,
       .sent_left = {"dup.ini"},
       .error = "Acknowledgement refused"});

  // The sent folder, acknowledged again before anything is fetched.
  add({.name = "SentFolderAcknowledgedAgain",
       .sent = {{"a.ini", Interface("a.dat")}, {"b.ini", Interface("b.dat")}},
       .acks = {{"S1", "a.ini", ""}, {"S1", "b.ini", ""}},
       .listings = 1});
  // One answer holds back no other instruction.
  add({.name = "EraseAnswerDuringReacknowledgementErasesThatOneAndGoesOn",
       .sent = {{"a.ini", Interface("a.dat")},
                {"b.ini", Interface("b.dat")},
                {"c.ini", Interface("c.dat")}},
       .ack_answers = {{"a.ini", kErase + "a.ini"}},
       .acks = {{"S1", "a.ini", ""}, {"S1", "b.ini", ""}, {"S1", "c.ini", ""}},
       .listings = 1,
       .error = kErase + "a.ini"});
  add({.name = "RefusedReacknowledgementHoldsBackNoOther",
       .sent = {{"a.ini", Interface("a.dat")}, {"b.ini", Interface("b.dat")}},
       .ack_answers = {{"a.ini", "Unknown file a.ini"}},
       .acks = {{"S1", "a.ini", ""}, {"S1", "b.ini", ""}},
       .listings = 1,
       .sent_left = {"a.ini"},
       .error = "Unknown file a.ini"});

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

  // What an instruction may ask for. Interface folders: never the service's
  // own (its state, its programs, its data folder, also through a link).
  const std::string own = "Interface folder lies in the service's own folders: ";
  add({.name = "InterfaceFolderInTheServicesOwnFoldersIsRefused",
       .site = {{"own1.ini", Interface("own1.dat", "%ROOT%\\system\\sites\\OTHER\\Distrib")},
                {"own1.dat", "x"},
                {"own2.ini", Ini({{"datafilename", "own2.dat"},
                                  {"devtype", "O"},
                                  {"remotepath", "%ROOT%\\system\\logs\\VMREMDIST"},
                                  {"remotefilename", today + ".ADT"}})},
                {"own2.dat", "not a table"},
                {"own3.ini", Interface("own3.dat", "%ROOT%\\OUT\\sys\\shared")},
                {"own3.dat", "x"},
                {"own4.ini", Interface("own4.dat", "%ROOT%\\velmoria")},
                {"own4.dat", "x"},
                {"own5.ini", Interface("own5.dat", "%ROOT%\\bin\\..\\bin")},
                {"own5.dat", "x"}},
       .links = {{"OUT/sys", "../system"}},
       .acks = {{"S1", "own1.ini", own},
                {"S1", "own2.ini", own},
                {"S1", "own3.ini", own},
                {"S1", "own4.ini", own},
                {"S1", "own5.ini", own}},
       .sent_left = {"own1.ini", "own2.ini", "own3.ini", "own4.ini", "own5.ini"},
       .error = own,
       .log_entry = UpperCase("Error:" + own),
       .absent = {"system/sites/OTHER", "system/shared/own3.dat.txt", "velmoria/own4.dat.txt",
                  "bin/own5.dat.txt"}});
  // Relative folders stay below the root, a share's below its folder.
  add({.name = "InterfaceFolderThatLeavesTheRootOrItsShareIsRefused",
       .site = {{"esc1.ini", Interface("esc1.dat", "..\\ESCAPED")},
                {"esc1.dat", "x"},
                {"esc2.ini", Interface("esc2.dat", "\\\\SRV\\share\\..\\ESCAPED")},
                {"esc2.dat", "x"},
                {"esc3.ini", Interface("esc3.dat", "\\\\SRV\\share\\In\\.\\Lab")},
                {"esc3.dat", "on the share"}},
       .ads_ini = "[shares]\n\\\\SRV\\share=%TMP%share\n",
       .acks = {{"S1", "esc1.ini", "Interface folder leaves the root folder: ../ESCAPED/"},
                {"S1", "esc2.ini",
                 "Interface folder leaves its share's folder: //SRV/share/../ESCAPED/"},
                {"S1", "esc3.ini", ""}},
       .sent_left = {"esc1.ini", "esc2.ini", "esc3.ini"},
       .error = "Interface folder leaves",
       .outside = {{"share/In/Lab/esc3.dat.txt", "on the share"}}});
  // Outside the root, only below a folder the administrator listed.
  add({.name = "InterfaceFolderOutsideTheRootMustBeListed",
       .site = {{"out1.ini", Interface("out1.dat", "%TMP%listed\\lab")},
                {"out1.dat", "for the lab"},
                {"out2.ini", Interface("out2.dat", "%TMP%listedX")},
                {"out2.dat", "x"},
                {"out3.ini", Interface("out3.dat", "%TMP%inst\\..\\unlisted")},
                {"out3.dat", "x"}},
       .ads_ini = "[interfaces]\n; the lab's folders\n%TMP%listed/\n",
       .acks = {{"S1", "out1.ini", ""},
                {"S1", "out2.ini",
                 "Interface folder outside the root is not listed in ads.ini [interfaces]: "},
                {"S1", "out3.ini",
                 "Interface folder outside the root is not listed in ads.ini [interfaces]: "}},
       .sent_left = {"out1.ini", "out2.ini", "out3.ini"},
       .error = "Interface folder outside the root is not listed",
       .outside = {{"listed/lab/out1.dat.txt", "for the lab"}}});
  // Under the unit's umask 0027: readable by the group, as the folders made.
  add({.name = "InterfaceFilesAndFoldersTakeTheirModeFromTheUmask",
       .site = {{"md.ini", Interface("md.dat", "%ROOT%\\OUT\\New\\Day")},
                {"md.dat", "private download"}},
       .acks = {{"S1", "md.ini", ""}},
       .sent_left = {"md.ini"},
       .outputs = {{"New/Day/md.dat.txt", "private download"}},
       .modes = {{"OUT/New/Day/md.dat.txt", 0640}, {"OUT/New", 0750}, {"OUT/New/Day", 0750}}});
  // Printers: the one named, never one whose name merely contains it.
  const std::string not_opened = "Could not open the printer - %QUEUESTEM% (PrintFile)";
  add({.name = "PrinterNamedByPartOfAQueueNameIsRefused",
       .site = {{"pr.ini", Print("pr.dat", "1", kQueueStem)}, {"pr.dat", "for ward 1"}},
       .queue = true,
       .acks = {{"S1", "pr.ini", not_opened + ". Queues with similar names: %QUEUE%"}},
       .sent_left = {"pr.ini"},
       .error = not_opened});
  add({.name = "WindowsPrinterPathAndNameInAnotherCasePrint",
       .site = {{"pa.ini", Print("pr.dat", "1", std::string("\\\\PRINTSRV\\") + kQueue)},
                {"pb.ini", Print("pr.dat", "1", kLowQueue)},
                {"pr.dat", "printed report"}},
       .acks = {{"S1", "pa.ini", ""}, {"S1", "pb.ini", ""}},
       .sent_left = {"pa.ini", "pb.ini"},
       .printed = 2});
  // Values: device types in any case; copies only as a whole number.
  add({.name = "LowerCaseDeviceTypesAreCarriedOut",
       .site = {{"lo.ini", Ini({{"datafilename", "lo.dat"},
                                {"devtype", "o"},
                                {"remotepath", "%ROOT%\\OUT"},
                                {"remotefilename", "lo.txt"}})},
                {"lo.dat", "interface"},
                {"pr.ini", Ini({{"datafilename", "pr.dat"},
                                {"devtype", "p"},
                                {"copies", ""},
                                {"remoteprintername", kQueue}})},
                {"pr.dat", "printed report"}},
       .acks = {{"S1", "lo.ini", ""}, {"S1", "pr.ini", ""}},
       .sent_left = {"lo.ini", "pr.ini"},
       .outputs = {{"lo.txt", "interface"}},
       .printed = 1});
  add({.name = "CopiesThatAreNotAWholeNumberFail",
       .site = {{"c1.ini", Print("pr.dat", "1e3", kQueue)},
                {"c2.ini", Print("pr.dat", "2 copies", kQueue)},
                {"c3.ini", Print("pr.dat", "4294967297", kQueue)},
                {"pr.dat", "printed report"}},
       .queue = true,
       .acks = {{"S1", "c1.ini", "Invalid number of copies: 1e3 (1 to 9999 can be printed)"},
                {"S1", "c2.ini", "Invalid number of copies: 2 copies (1 to 9999 can be printed)"},
                {"S1", "c3.ini",
                 "Invalid number of copies: 4294967297 (1 to 9999 can be printed)"}},
       .sent_left = {"c1.ini", "c2.ini", "c3.ini"},
       .error = "Invalid number of copies: "});
  // Leftovers: old data files no waiting instruction names go, with an entry.
  add({.name = "OldDataFilesNoWaitingInstructionNamesAreSwept",
       .store_faults = {{"WriteInterfaceFile", ENOSPC}},
       .site = {{"kp.ini", Interface("keep.dat")},
                {"KEEP.DAT", "still wanted"},
                {"old.dat", "left by a failed instruction"},
                {"new.dat", "may still be named"}},
       .aged = {"KEEP.DAT", "old.dat"},
       .site_left = {"KEEP.DAT", "kp.ini", "new.dat"},
       .error = "WriteInterfaceFile failed",
       .log_entry = "REMOVED LEFTOVER DATA FILE OLD.DAT"});
  // A server that does not answer at all is not asked again in this cycle.
  add({.name = "UnansweredReacknowledgementEndsTheWalk",
       .sent = {{"a.ini", Interface("a.dat")}, {"b.ini", Interface("b.dat")}},
       .ack_failures = {{"a.ini", "SendRequest Failed. Error=Connection refused"}},
       .acks = {{"S1", "a.ini", ""}},
       .listings = 1,
       .sent_left = {"a.ini", "b.ini"},
       .error = "SendRequest Failed. Error=Connection refused"});
  return cases;
}

// The runs of a case start at this instant, two hours apart.
constexpr const char* kRunTimes[] = {"2026-12-14 09:00:00", "2026-12-14 11:00:00",
                                     "2026-12-14 13:00:00", "2026-12-14 15:00:00"};

class InstructionDecisions : public ::testing::TestWithParam<DecisionCase> {
 protected:
  void SetUp() override {
    Globals().HostURL = "https://central.invalid/";
    Globals().BinFolder = root_ + "bin/";
    Globals().UserDataFolder = root_ + "velmoria/";
    SetFakeNow(kRunTimes[0]);
    // As the unit runs it.
    saved_umask_ = umask(027);
  }
  void TearDown() override {
    umask(saved_umask_);
    SetFakeNow("");
    Globals().BinFolder.clear();
    Globals().UserDataFolder.clear();
  }

  std::string SiteFolder() const { return root_ + "system/sites/S1/Distrib/"; }

  std::string Substituted(std::string text) const {
    ReplaceText(text, kQueue, queue_);
    ReplaceText(text, kQueueStem, queue_.substr(0, queue_.empty() ? 0 : queue_.size() - 1));
    ReplaceText(text, kLowQueue, LowerCase(queue_));
    ReplaceText(text, kTmp, dir_.path());
    return text;
  }

  // Site files arrive as downloads do: private to the service, written at the
  // first run's time unless the case ages them.
  void Place(const DecisionCase& c) {
    for (const auto& [name, text] : c.site) {
      test::WriteFile(SiteFolder() + name, Substituted(text));
      chmod((SiteFolder() + name).c_str(), 0600);
      test::SetModificationTime(SiteFolder() + name, FakeTime(kRunTimes[0]));
    }
    for (const std::string& name : c.aged) {
      test::SetModificationTime(SiteFolder() + name, FakeTime(kRunTimes[0]) - 8 * 24 * 3600);
    }
    for (const auto& [name, text] : c.sent) test::WriteFile(SiteFolder() + "sent/" + name, text);
    for (const auto& [name, text] : c.web_sent) {
      test::WriteFile(root_ + "system/web/sites/S1/out/sent/" + name, text);
    }
    for (const std::string& folder : c.folders) ForceDir(root_ + "OUT/" + folder);
    for (const auto& [link, target] : c.links) {
      ForceDir(ExtractFolder(root_ + link));
      std::filesystem::create_symlink(Substituted(target), root_ + link);
    }
    if (!c.ads_ini.empty()) test::WriteFile(root_ + "ads.ini", Substituted(c.ads_ini));
    if (c.sent_blocked) test::WriteFile(SiteFolder() + "sent", "no move can succeed here");
    listing_.clear();
    for (const auto& [name, text] : c.listing) listing_[name] = Substituted(text);
  }

  // The instant a "YYYY-MM-DD hh:mm:ss" run time stands for.
  static time_t FakeTime(const char* text) {
    std::tm t{};
    std::sscanf(text, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                &t.tm_sec);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return mktime(&t);
  }

  // The runs of the job, as the run timer starts them: the first with the
  // case's faults, the later ones two hours on, with none.
  void Run(const DecisionCase& c, test::CupsQueue* queue) {
    auto server = std::make_unique<test::ScriptedCentralServer>();
    server_ = server.get();
    server_->files["S1"] = listing_;
    server_->listing_answer = c.listing_answer;
    server_->download_failure = c.download_failure;
    server_->ack_answers = c.ack_answers;
    server_->ack_refusals = c.ack_refusals;
    server_->ack_failures = c.ack_failures;
    server_->on_ack = [this](const Ack& ack) {
      log_at_ack_.try_emplace(ack.filename, LogMessages());
    };
    test::AddJobRow(Globals().SharedFolder, "VMREMDIST",
                    {{"RUNSECS#", "60"}, {"INIPARAMS", "sitelist=S1"}});
    job_ = std::make_unique<TXVMRemDist>(loop_, std::move(server));
    store_faults_->failing = c.store_faults;
    book_faults_->failing = c.log_fails;
    job_->WrapSeams(
        [this](std::unique_ptr<DeliveryStore> real) -> std::unique_ptr<DeliveryStore> {
          return std::make_unique<test::FaultyStore>(std::move(real), store_faults_);
        },
        [this](Bookkeeping& real) -> std::unique_ptr<Bookkeeping> {
          return std::make_unique<test::FaultyBook>(real, book_faults_);
        });
    job_->SetController([this](int code) { control_codes_.push_back(code); });
    if (!c.queue_refuses.empty()) {
      test::RunCupsTool(c.queue_refuses == "reject" ? "cupsreject" : "cupsdisable",
                        {queue->name()});
    }
    job_->ServiceStart();
    job_->TimerRunTimer();
    if (!c.faults_last) EndFaults(c, queue);
    for (int run = 1; run < c.runs; ++run) {
      if (c.minutes_between_runs > 0) SetFakeNow(kRunTimes[run]);
      job_->TimerRunTimer();
    }
    if (c.faults_last) EndFaults(c, queue);
  }

  void EndFaults(const DecisionCase& c, test::CupsQueue* queue) {
    store_faults_->failing.clear();
    book_faults_->failing = false;
    if (!c.queue_refuses.empty()) {
      test::RunCupsTool(c.queue_refuses == "reject" ? "cupsaccept" : "cupsenable", {queue->name()});
    }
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
  const std::string root_ = dir_.path() + "inst/";
  EventLoop loop_;
  test::InProcessJobSetup setup_{root_};  // outlives the job, not the loop
  std::unique_ptr<TXVMRemDist> job_;
  test::ScriptedCentralServer* server_ = nullptr;
  std::map<std::string, std::vector<std::string>> log_at_ack_;  // the first ack of each file
  Files listing_;
  std::shared_ptr<test::StoreFaults> store_faults_ = std::make_shared<test::StoreFaults>();
  std::shared_ptr<test::BookFaults> book_faults_ = std::make_shared<test::BookFaults>();
  std::vector<int> control_codes_;
  std::string queue_;
  mode_t saved_umask_ = 0;
};

TEST_P(InstructionDecisions, OneRun) {
  const DecisionCase& c = GetParam();
  std::unique_ptr<test::SocketPrinter> printer;
  std::unique_ptr<test::CupsQueue> queue;
  if (c.printed > 0 || c.queue || !c.queue_refuses.empty()) {
    printer = std::make_unique<test::SocketPrinter>();
    test::CupsQueue::Options options;
    options.tag = "WARD10";
    queue = std::make_unique<test::CupsQueue>(printer->DeviceUri(), options);
    queue_ = queue->name();
  }
  Place(c);
  Run(c, queue.get());

  ASSERT_EQ(server_->acks.size(), c.acks.size());
  for (size_t i = 0; i < c.acks.size(); ++i) {
    SCOPED_TRACE("acknowledgement " + std::to_string(i));
    EXPECT_EQ(server_->acks[i].site, c.acks[i].site);
    EXPECT_EQ(server_->acks[i].filename, c.acks[i].filename);
    EXPECT_EQ(server_->acks[i].errstr.rfind(Substituted(c.acks[i].errstr), 0), 0u)
        << server_->acks[i].errstr;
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
  Files outside = Tree(dir_.path());
  std::erase_if(outside, [](const auto& file) { return file.first.rfind("inst/", 0) == 0; });
  EXPECT_EQ(outside, c.outside);
  for (const std::string& path : c.absent) {
    EXPECT_FALSE(std::filesystem::exists(root_ + path)) << path;
  }
  for (const auto& [path, mode] : c.modes) {
    struct stat st;
    ASSERT_EQ(stat((root_ + path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }

  const test::Row row = test::JobRow(Globals().SharedFolder);
  if (c.error.empty()) {
    EXPECT_EQ(row.at("ERRORTOTAL"), "0") << row.at("ERRORDESC");
  } else {
    EXPECT_EQ(row.at("ERRORDESC").rfind(TrimRight(Substituted(c.error).substr(0, 80)), 0), 0u)
        << row.at("ERRORDESC");
  }
  // The log holds an instruction's entries before the server hears of it: an
  // acknowledged instruction is not listed again, so an entry lost then stays lost.
  const std::vector<std::string> log_after = LogMessages();
  for (const auto& [ini, log_then] : log_at_ack_) {
    const std::string processing = "PROCESSING FILE: " + UpperCase(ini) + " ";
    const auto names_it = [&](const std::string& entry) { return entry.rfind(processing, 0) == 0; };
    if (std::any_of(log_after.begin(), log_after.end(), names_it)) {
      EXPECT_TRUE(std::any_of(log_then.begin(), log_then.end(), names_it))
          << ini << " was acknowledged before its log entry was committed";
    }
  }
  if (!c.log_entry.empty()) {
    EXPECT_TRUE(std::any_of(log_after.begin(), log_after.end(), [&](const std::string& entry) {
      return entry.rfind(c.log_entry, 0) == 0;
    })) << c.log_entry;
  }
  EXPECT_EQ(!book_faults_->unrecorded.empty(), c.unrecorded);
  if (!c.durable_steps.empty()) {
    std::vector<std::string> durable;
    for (const std::string& step : store_faults_->steps) {
      if (step == "MoveToSent" || step == "Sync") durable.push_back(step);
    }
    EXPECT_EQ(durable, c.durable_steps);
  }

  EXPECT_EQ(!control_codes_.empty(), c.stops);
  if (c.stops) {
    EXPECT_EQ(job_->ExitStatus(), kExitServerStop);
    EXPECT_EQ(row.at("STATUS"), "Stopped");
    EXPECT_EQ(control_codes_, std::vector<int>{kServiceControlStop});
  }
  if (printer) {
    ASSERT_TRUE(printer->WaitForDocuments(c.printed, std::chrono::seconds(30)));
    // No copy more than asked for arrives late.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(printer->Documents().size(), c.printed);
    for (const test::SocketPrinter::Document& document : printer->Documents()) {
      EXPECT_EQ(document.bytes, c.site.at("pr.dat"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InstructionDecisions, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velm
