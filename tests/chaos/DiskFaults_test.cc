// Local faults under the real service: a file system that is full or
// read-only where it writes, and a printer queue that refuses jobs or is
// stopped. The failure is reported clearly, nothing half-written stays, and
// nothing is lost: the instruction is carried out again once the fault is
// gone, or its error is acknowledged to the server.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2esupport/ChaosSupport.h"
#include "e2esupport/E2EInstallation.h"
#include "support/CupsQueue.h"
#include "support/SocketPrinter.h"
#include "support/TestSupport.h"
#include "util/Text.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::E2EInstallation;
using test::InstructionText;
using test::JournalEntry;

struct DiskFault {
  std::string name;
  std::string mount_at;  // below the root
  std::string size;
  bool read_only;
  std::string reported;  // start of ERRORDESC
  std::string detail;    // the cause, further on in the logged message
  bool postponed;        // the instruction waits with the reason, unacknowledged
};

// A folder that takes no file for now (full, or read-only until an
// administrator mends it) postpones the instruction: nothing is reported to
// the server while it may still be delivered, and it is delivered once.
TEST(DiskFaults, FullOrReadOnlyFolderFailsCleanlyAndDeliversOnceFixed) {
  const std::vector<DiskFault> cases = {
      {"full interface file system", "OUT/FULL", "64k", false,
       "CopyFileEx failed. Source=", " Error=28", true},
      {"read-only interface folder", "OUT/FULL", "1m", true,
       "CopyFileEx failed. Source=", " Error=30", true},
      {"full download folder", "system/sites/S1/Distrib", "64k", false,
       "Error writing file: ", "(the device is full)", false},
  };
  for (const DiskFault& c : cases) {
    SCOPED_TRACE(c.name);
    test::E2EOptions options;
    options.sitelist = "S1";
    E2EInstallation e2e(options);
    test::ScopedTmpfs fs(e2e.root() + c.mount_at, c.size);
    if (!fs.mounted()) GTEST_SKIP() << fs.error();
    if (c.read_only) fs.SetReadOnly(true);

    const std::string report = test::TestBytes(200 * 1024, 5);  // more than 64k
    e2e.sim().PutFile("S1", "r.dat", report);
    e2e.sim().PutFile("S1", "r.ini",
                      InstructionText({{"site", "S1"},
                                       {"datafilename", "r.dat"},
                                       {"devtype", "O"},
                                       {"remotepath", "%ROOT%\\OUT\\FULL"},
                                       {"remotefilename", "r.txt"}}));
    e2e.StartService();
    ASSERT_TRUE(e2e.WaitFor([&] { return std::atoi(e2e.JobRow()["ERRORTOTAL"].c_str()) > 0; }, 30s))
        << e2e.Diagnostics();
    std::this_thread::sleep_for(1500ms);  // a few more runs meet the same fault
    const test::TableRow row = e2e.JobRow();
    EXPECT_TRUE(e2e.ServiceRunning()) << e2e.Diagnostics();
    EXPECT_EQ(row.at("ERRORDESC").rfind(c.reported, 0), 0u) << row.at("ERRORDESC");
    EXPECT_NE(e2e.ErrorFile(2).find(UpperCase(row.at("ERRORDESC"))), std::string::npos)
        << e2e.ErrorFile(2);
    EXPECT_NE(e2e.ErrorFile(2).find(UpperCase(c.detail)), std::string::npos) << e2e.ErrorFile(2);
    EXPECT_TRUE(e2e.Acks("r.ini").empty()) << "acknowledged while it may still be delivered";
    if (c.postponed) {
      EXPECT_NE(e2e.ErrorFile(2).find("DELIVERY POSTPONED: " + UpperCase(c.reported)),
                std::string::npos)
          << e2e.ErrorFile(2);
      // The instruction stays to be carried out again.
      EXPECT_TRUE(test::Exists(e2e.SiteFolder("S1") + "r.ini"));
      EXPECT_TRUE(test::Exists(e2e.SiteFolder("S1") + "r.dat"));
    }
    EXPECT_FALSE(test::Exists(e2e.root() + "OUT/FULL/r.txt"));
    EXPECT_TRUE(test::HiddenFilesBelow(e2e.root() + c.mount_at).empty())
        << test::HiddenFilesBelow(e2e.root() + c.mount_at).front();

    if (c.read_only) {
      fs.SetReadOnly(false);
    } else {
      fs.Resize("4m");
    }
    ASSERT_TRUE(e2e.WaitFor(
        [&] {
          const auto all = e2e.Acks("r.ini");
          return !all.empty() && all.back().at("errstr").empty() &&
                 test::Exists(e2e.root() + "OUT/FULL/r.txt") &&
                 E2EInstallation::FilesIn(e2e.SentFolder("S1")).empty() &&
                 test::FilesEndingIn(e2e.SiteFolder("S1"), ".ini").empty();
        },
        30s))
        << e2e.Diagnostics();
    ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
    EXPECT_TRUE(test::ReadFile(e2e.root() + "OUT/FULL/r.txt") == report);
    EXPECT_TRUE(test::HiddenFilesBelow(e2e.root() + "OUT/").empty());
    for (const JournalEntry& ack : e2e.Acks("r.ini")) EXPECT_EQ(ack.at("errstr"), "");
  }
}

std::string PrintInstruction(const std::string& data, const std::string& queue) {
  return InstructionText({{"site", "S1"},
                          {"datafilename", data},
                          {"devtype", "P"},
                          {"copies", "1"},
                          {"remoteprintername", queue}});
}

// A queue that refuses jobs for now: the instruction waits, unacknowledged,
// with the spooler's refusal in the row and the error file, and prints once
// the queue accepts again. A stopped queue takes the job and prints it, byte
// for byte, when it is started again.
TEST(DiskFaults, PrinterThatRefusesOrIsStopped) {
  test::RequireCups();
  test::SocketPrinter printer;
  test::CupsQueue::Options queue_options;
  queue_options.tag = "CHAOSPRN";
  test::CupsQueue queue(printer.DeviceUri(), queue_options);
  E2EInstallation e2e;

  // Refusing.
  test::RunCupsTool("cupsreject", {queue.name()});
  const std::string refused = test::TestBytes(3000, 41);
  e2e.sim().PutFile("S1", "refused.dat", refused);
  e2e.sim().PutFile("S1", "refused.ini", PrintInstruction("refused.dat", queue.name()));
  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] { return std::atoi(e2e.JobRow()["ERRORTOTAL"].c_str()) > 0; }, 30s))
      << e2e.Diagnostics();
  const size_t runs = e2e.CompletedRuns();
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.CompletedRuns() >= runs + 2; }, 30s));
  const test::TableRow row = e2e.JobRow();
  EXPECT_EQ(row.at("ERRORDESC").rfind("StartDocPrinter error - 1286 ", 0), 0u)
      << row.at("ERRORDESC");
  EXPECT_NE(e2e.ErrorFile(2).find("PRINTING POSTPONED: " + UpperCase(row.at("ERRORDESC"))),
            std::string::npos)
      << e2e.ErrorFile(2);
  EXPECT_TRUE(e2e.Acks("refused.ini").empty()) << "a print that may still happen was reported";
  EXPECT_TRUE(test::Exists(e2e.SiteFolder("S1") + "refused.ini"));
  EXPECT_TRUE(e2e.ServiceRunning());
  EXPECT_EQ(printer.DocumentCount(), 0u);

  // Accepting again: the waiting instruction prints, once, and is reported done.
  test::RunCupsTool("cupsaccept", {queue.name()});
  ASSERT_TRUE(printer.WaitForDocuments(1, 30s)) << e2e.Diagnostics();
  EXPECT_TRUE(printer.Documents().front().bytes == refused);
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Acks("refused.ini").size() >= 2; }, 30s))
      << e2e.Diagnostics();
  for (const JournalEntry& ack : e2e.Acks("refused.ini")) EXPECT_EQ(ack.at("errstr"), "");

  // Stopped: the job is taken, waits in the queue and prints when started.
  test::RunCupsTool("cupsdisable", {queue.name()});
  const std::string held = test::TestBytes(3000, 43);
  e2e.sim().PutFile("S1", "held.dat", held);
  e2e.sim().PutFile("S1", "held.ini", PrintInstruction("held.dat", queue.name()));
  ASSERT_TRUE(e2e.WaitFor(
      [&] {
        const auto acks = e2e.Acks("held.ini");
        return !acks.empty() && acks.back().at("errstr").empty();
      },
      30s))
      << e2e.Diagnostics();
  EXPECT_EQ(printer.DocumentCount(), 1u);
  EXPECT_FALSE(queue.ActiveJobs().empty()) << "the job waits in the stopped queue";
  test::RunCupsTool("cupsenable", {queue.name()});
  ASSERT_TRUE(printer.WaitForDocuments(2, 30s));
  EXPECT_TRUE(printer.Documents().back().bytes == held);
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
}

// A file even root cannot erase (chattr +i) while it lives.
class ImmutableFile {
 public:
  explicit ImmutableFile(std::string path) : path_(std::move(path)), ok_(Chattr("+i")) {}
  ~ImmutableFile() { Chattr("-i"); }
  bool ok() const { return ok_; }

 private:
  bool Chattr(const char* flag) const {
    return std::system(("chattr " + std::string(flag) + " '" + path_ + "'").c_str()) == 0;
  }
  std::string path_;
  bool ok_;
};

// An instruction without its data file that will not go away is reported once
// per run, as what it is, and does not bring the next run forward.
TEST(DiskFaults, OrphanThatCannotBeErasedWaitsForTheNextRun) {
  E2EInstallation e2e({.sitelist = "S1", .run_secs = 60});
  const std::string orphan = e2e.SiteFolder("S1") + "orphan.ini";
  test::WriteFile(orphan, InstructionText({{"site", "S1"},
                                           {"datafilename", "gone.dat"},
                                           {"devtype", "O"},
                                           {"remotepath", "%ROOT%\\OUT"},
                                           {"remotefilename", "gone.txt"}}));
  ImmutableFile pinned(orphan);
  ASSERT_TRUE(pinned.ok()) << "chattr +i failed (needs root and a file system that has it)";

  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.CompletedRuns() >= 1; })) << e2e.Diagnostics();
  std::this_thread::sleep_for(3s);  // a run brought forward would come every 200 ms
  EXPECT_EQ(e2e.CompletedRuns(), 1u);
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();

  std::vector<std::string> about_orphan;
  for (const std::string& m : e2e.LogMessages()) {
    if (m.find("ORPHAN.INI") != std::string::npos) about_orphan.push_back(m);
  }
  ASSERT_EQ(about_orphan.size(), 1u) << about_orphan.back();
  EXPECT_EQ(about_orphan[0], "COULD NOT DELETE .INI FILE THAT HAD NO .DAT FILE. ORPHAN.INI");
  EXPECT_TRUE(test::Exists(orphan));
  EXPECT_TRUE(e2e.Acks().empty());
}

}  // namespace
}  // namespace velm
