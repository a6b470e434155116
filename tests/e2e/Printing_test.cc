// Print instructions carried out by the real service through a real scheduler
// and a socket printer: a long multi-copy print cut by a stop or a kill and
// finished after the restart, and a print service that is down for a while.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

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

constexpr int kCopies = 150;

void PlacePrint(E2EInstallation& e2e, const std::string& printer, int copies,
                const std::string& bytes) {
  test::WriteFile(e2e.SiteFolder("S1") + "many.dat", bytes);
  test::WriteFile(e2e.SiteFolder("S1") + "many.ini",
                  InstructionText({{"site", "S1"},
                                   {"datafilename", "many.dat"},
                                   {"devtype", "P"},
                                   {"copies", std::to_string(copies)},
                                   {"remoteprintername", printer}}));
}

// The copy numbers of the "Report printed to" entries, in the order logged.
std::vector<int> CopyNumbersLogged(const E2EInstallation& e2e, const std::string& printer) {
  const std::string head = "REPORT PRINTED TO: " + UpperCase(printer) + " (COPY ";
  std::vector<int> numbers;
  for (const std::string& m : e2e.LogMessages()) {
    if (m.rfind(head, 0) == 0) numbers.push_back(std::stoi(m.substr(head.size())));
  }
  return numbers;
}

// A queue of the test scheduler in front of a socket printer.
struct TestPrinter {
  explicit TestPrinter(const std::string& tag) : queue(printer.DeviceUri(), Tagged(tag)) {}
  static test::CupsQueue::Options Tagged(const std::string& tag) {
    test::CupsQueue::Options options;
    options.tag = tag;
    return options;
  }
  test::SocketPrinter printer;
  test::CupsQueue queue;
};

struct CutCase {
  int signal;
  int most_extra;  // documents the printer may receive beyond the copies asked for
};

class LongPrintCut : public ::testing::TestWithParam<CutCase> {};

// A stop is honoured between copies; a kill loses at most the copy in flight.
// Either way the restart prints only the copies still owed.
TEST_P(LongPrintCut, RestartPrintsOnlyTheCopiesStillOwed) {
  const CutCase c = GetParam();
  test::RequireCups();
  TestPrinter test_printer("COPIES");
  test::SocketPrinter& printer = test_printer.printer;
  test::CupsQueue& queue = test_printer.queue;

  E2EInstallation e2e;
  const std::string bytes = test::TestBytes(2000, 31);
  PlacePrint(e2e, queue.name(), kCopies, bytes);

  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] { return CopyNumbersLogged(e2e, queue.name()).size() >= 10; }, 60s))
      << e2e.Diagnostics();
  e2e.service().Signal(c.signal);
  ASSERT_TRUE(e2e.service().WaitExit(30s)) << "the service did not stop within its budget";
  EXPECT_LT(CopyNumbersLogged(e2e, queue.name()).size(), static_cast<size_t>(kCopies))
      << "the copies went on after the signal";
  EXPECT_TRUE(e2e.Acks("many.ini").empty()) << "acknowledged before all copies were printed";
  if (c.signal == SIGTERM) {
    EXPECT_EQ(e2e.service().Describe(), "exit 0");
    EXPECT_EQ(e2e.JobRow()["STATUS"], "Stopped");
  }

  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Acks("many.ini").size() >= 2; }, 120s))
      << e2e.Diagnostics();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
  ASSERT_TRUE(printer.WaitForDocuments(kCopies, 120s));
  ASSERT_TRUE(queue.WaitUntilIdle(60s));

  const size_t documents = printer.DocumentCount();
  EXPECT_GE(documents, static_cast<size_t>(kCopies));
  EXPECT_LE(documents, static_cast<size_t>(kCopies + c.most_extra));
  for (const auto& d : printer.Documents()) ASSERT_TRUE(d.bytes == bytes);
  EXPECT_EQ(e2e.Acks("many.ini").front().at("errstr"), "");

  // The numbering goes on across the restart: every copy once, the last one last.
  const std::vector<int> numbers = CopyNumbersLogged(e2e, queue.name());
  const std::set<int> distinct(numbers.begin(), numbers.end());
  // (A kill may also fall between a copy's record and its log entry.)
  EXPECT_GE(distinct.size(), static_cast<size_t>(kCopies - c.most_extra));
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kCopies);
  EXPECT_LE(numbers.size(), static_cast<size_t>(kCopies + c.most_extra));
  // No state of the instruction is left behind.
  EXPECT_TRUE(E2EInstallation::FilesIn(e2e.SiteFolder("S1")).empty())
      << E2EInstallation::FilesIn(e2e.SiteFolder("S1")).front();
}

INSTANTIATE_TEST_SUITE_P(Signals, LongPrintCut,
                         ::testing::Values(CutCase{SIGTERM, 0}, CutCase{SIGKILL, 1}),
                         [](const auto& info) {
                           return info.param.signal == SIGTERM ? "Stop" : "Kill";
                         });

// A print service that cannot be reached is an outage, not a failed report:
// the instruction waits unacknowledged and prints once the scheduler is back.
TEST(PrintingE2E, SchedulerOutageDelaysThePrintAndLosesNothing) {
  test::PrivateCupsd cupsd;
  test::SocketPrinter printer;
  test::CupsQueue::Options queue_options;
  queue_options.server = cupsd.server();
  test::CupsQueue queue(printer.DeviceUri(), queue_options);

  E2EInstallation e2e;
  const std::string bytes = test::TestBytes(3000, 32);
  PlacePrint(e2e, queue.name(), 2, bytes);
  cupsd.Stop();

  e2e.StartService({{"CUPS_SERVER", cupsd.server()}});
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.CompletedRuns() >= 3; }, 60s)) << e2e.Diagnostics();
  EXPECT_TRUE(e2e.Acks().empty()) << "an outage was reported to the server";
  EXPECT_TRUE(test::Exists(e2e.SiteFolder("S1") + "many.ini"));
  EXPECT_TRUE(test::Exists(e2e.SiteFolder("S1") + "many.dat"));
  EXPECT_NE(e2e.JobRow()["ERRORDESC"].find("Could not reach the printer - " + queue.name()),
            std::string::npos)
      << e2e.JobRow()["ERRORDESC"];

  cupsd.Start();
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.Acks("many.ini").size() >= 2; }, 60s))
      << e2e.Diagnostics();
  ASSERT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
  ASSERT_TRUE(printer.WaitForDocuments(2, 60s));
  ASSERT_TRUE(queue.WaitUntilIdle(30s));
  EXPECT_EQ(printer.DocumentCount(), 2u);
  for (const auto& ack : e2e.Acks("many.ini")) EXPECT_EQ(ack.at("errstr"), "");
}

// One instruction printing many copies keeps the row's sign of life going: an
// operator or a watchdog must not take a long print for a hung service.
TEST(PrintingE2E, HeartbeatGoesOnDuringALongPrint) {
  test::RequireCups();
  const TestPrinter printer("BEAT");
  const test::CupsQueue& queue = printer.queue;

  E2EInstallation e2e;
  constexpr int kManyCopies = 400;
  PlacePrint(e2e, queue.name(), kManyCopies, test::TestBytes(500, 33));
  e2e.StartService();
  ASSERT_TRUE(e2e.WaitFor([&] { return CopyNumbersLogged(e2e, queue.name()).size() >= 5; }, 60s))
      << e2e.Diagnostics();
  const std::string first_beat = e2e.JobRow()["ACTIVETIME"];
  // Two beats apart: one second could be a beat just before the print began.
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.JobRow()["ACTIVETIME"] > first_beat; }, 10s))
      << e2e.Diagnostics();
  const std::string second_beat = e2e.JobRow()["ACTIVETIME"];
  ASSERT_TRUE(e2e.WaitFor([&] { return e2e.JobRow()["ACTIVETIME"] > second_beat; }, 10s))
      << e2e.Diagnostics();
  EXPECT_LT(CopyNumbersLogged(e2e, queue.name()).size(), static_cast<size_t>(kManyCopies))
      << "the print ended before the beats were seen";
  EXPECT_TRUE(e2e.Acks("many.ini").empty());
  EXPECT_EQ(e2e.StopService(), "exit 0") << e2e.Diagnostics();
}

}  // namespace
}  // namespace velm
