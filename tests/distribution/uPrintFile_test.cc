// Printing through a real cupsd: raw queues whose device is a socket printer
// on loopback. Tests that need a scheduler with no queue, a default of their
// own or a request limit start a private cupsd, so they neither see nor
// disturb the queues other tests create in parallel.
#include "distribution/uPrintFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/Spooler.h"
#include "support/CupsQueue.h"
#include "support/SocketPrinter.h"
#include "support/TestSupport.h"
#include "util/Text.h"
#include "util/VelmError.h"

namespace velm {
namespace {

using test::CupsQueue;
using test::PrivateCupsd;
using test::ScopedCupsServer;
using test::ScopedDefaultPrinter;
using test::SocketPrinter;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Every wait on a socket printer or a queue is wrapped in ASSERT_TRUE, so a wait that does not
// succeed within this time stops the test instead of letting it check a state that is not ready.
constexpr auto kArrival = std::chrono::seconds(30);
// These values are compared with test::QueueJob::state. A canceled job sent nothing to the
// printer; a completed job passed its bytes on.
constexpr int kJobCanceled = 7;
constexpr int kJobCompleted = 9;

// Every byte value in turn, `size` bytes long.
std::string AllByteValues(size_t size) {
  std::string bytes(size, '\0');
  // Byte i holds i mod 256. For example, size 513 gives 0..255, then 0..255 again, then 0. From
  // 256 bytes on, every value appears, including NUL and bytes with the high bit set, so any
  // translation along the way shows up as a mismatch.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

class PrintFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user's own default would hide the scheduler's.
    unsetenv("LPDEST");
    unsetenv("PRINTER");
  }

  // The file goes in the fixture's temporary folder. Reusing a name overwrites the file, which the
  // loops rely on when they print "report.prn" again and again.
  std::string MakeFile(const std::string& name, const std::string& content) {
    const std::string path = dir_ / name;
    test::WriteFile(path, content);
    return path;
  }

  test::TempDir dir_;
};

TEST_F(PrintFileTest, RawBytesArriveUnchangedOneDocumentPerCall) {
  SocketPrinter printer;
  CupsQueue queue(printer.DeviceUri());
  // The sizes sit just under, on and just over 512 bytes, the chunk size shown by the
  // PartialSpooler cases below. There are also uneven and large sizes, so a copy that is off by
  // one at a chunk edge loses or repeats bytes here.
  const size_t sizes[] = {1, 511, 512, 513, 256 * 40 + 77, 300 * 1024 + 5};
  for (size_t size : sizes) {
    const std::string content = AllByteValues(size);
    EXPECT_EQ(PrintFile(MakeFile("report.prn", content), queue.name()), "") << size;
  }
  // Documents are compared by index, so each PrintFile call must become exactly one separate
  // document, in the order of the calls.
  ASSERT_TRUE(printer.WaitForDocuments(std::size(sizes), kArrival));
  const std::vector<SocketPrinter::Document> documents = printer.Documents();
  ASSERT_EQ(documents.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    // The bytes are compared with == inside EXPECT_TRUE, so a failure reports only the size and
    // not two byte strings of up to 300 KiB.
    EXPECT_TRUE(documents[i].bytes == AllByteValues(sizes[i])) << "document of " << sizes[i];
  }
  // Jobs are inspected only once the queue is idle, because a job's state can still change after
  // its bytes reach the printer.
  ASSERT_TRUE(queue.WaitUntilIdle(kArrival));
  for (const test::QueueJob& job : queue.Jobs()) {
    EXPECT_EQ(job.state, kJobCompleted) << job.id;
    EXPECT_EQ(job.title, "Print file");
  }
}

TEST_F(PrintFileTest, ZeroByteFileGivesAnEmptyJobAndNoError) {
  SocketPrinter printer;
  CupsQueue queue(printer.DeviceUri());
  EXPECT_EQ(PrintFile(MakeFile("empty.prn", ""), queue.name()), "");
  ASSERT_TRUE(queue.WaitUntilIdle(kArrival));
  // An empty file still creates exactly one job.
  EXPECT_EQ(queue.Jobs().size(), 1u);
  // The queue goes on printing: the next document is the next to arrive.
  EXPECT_EQ(PrintFile(MakeFile("next.prn", "next"), queue.name()), "");
  ASSERT_TRUE(printer.WaitForDocuments(1, kArrival));
  // front() is "next", so the empty job put no document on the printer ahead of the real one.
  EXPECT_EQ(printer.Documents().front().bytes, "next");
}

TEST_F(PrintFileTest, PrinterNamesAndTheirErrors) {
  SocketPrinter printer;
  CupsQueue::Options options;
  // The tag becomes part of the queue's generated name.
  options.tag = "FRONTDESK";
  CupsQueue queue(printer.DeviceUri(), options);
  const std::string file = MakeFile("r.prn", "ABC");
  const std::string missing = dir_ / "missing.prn";
  // The queue's name in another case: CUPS names ignore case.
  const std::string other_case = "velmtest_" + queue.name().substr(9);
  // The "NOSUCH_" prefix plus a unique name gives a printer that no queue has.
  const std::string unknown = "NOSUCH_" + test::UniqueQueueName();

  struct Case {
    std::string file;
    std::string printer;
    std::string expected;
    bool prints;
  };
  // Trailing spaces in the printer name are trimmed before lookup. A missing file is reported
  // before the printer is looked up, even when the printer is unknown too, and then no job is
  // opened.
  const Case cases[] = {
      {file, queue.name(), "", true},
      {file, queue.name() + "   ", "", true},
      {file, other_case, "", true},
      {missing, queue.name(), "File not found - " + missing + " (PrintFile)", false},
      {missing, unknown, "File not found - " + missing + " (PrintFile)", false},
      {file, unknown,
       "Could not open the printer - " + unknown +
           " (PrintFile). \"lpstat -p\" lists the printers installed here",
       false},
  };
  // Only the three cases marked to print count here, so the waits below expect exactly three
  // documents and three jobs.
  size_t printed = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(PrintFile(c.file, c.printer), c.expected) << c.printer;
    if (c.prints) ++printed;
  }
  ASSERT_TRUE(printer.WaitForDocuments(printed, kArrival));
  ASSERT_TRUE(queue.WaitUntilIdle(kArrival));
  // A missing file opens no printer: no job beyond the printed ones.
  EXPECT_EQ(queue.Jobs().size(), printed);
  EXPECT_EQ(printer.DocumentCount(), printed);
}

TEST_F(PrintFileTest, QueueRefusingJobsGivesTheSpoolersCode) {
  SocketPrinter printer;
  CupsQueue queue(printer.DeviceUri());
  // cupsreject leaves the queue in place but makes it refuse jobs. The name lookup succeeds, and
  // the refusal appears only when the document is started.
  test::RunCupsTool("cupsreject", {queue.name()});
  // 1286: client-error-not-accepting-jobs.
  EXPECT_THAT(PrintFile(MakeFile("r.prn", "ABC"), queue.name()),
              MatchesRegex("StartDocPrinter error - 1286 \\(.+\\)"));
  // The refused start leaves no job behind on the queue.
  EXPECT_TRUE(queue.Jobs().empty());
}

// A scheduler that cannot be reached or a queue that takes no jobs now may
// recover: the document is worth sending again. A queue that does not exist is
// not; its text says how to list the ones that do.
TEST_F(PrintFileTest, SpoolerStatesThatMayPassAreToBeRetried) {
  SocketPrinter printer;
  CupsQueue rejecting(printer.DeviceUri());
  test::RunCupsTool("cupsreject", {rejecting.name()});
  const std::string file = MakeFile("r.prn", "ABC");
  const std::string unknown = "NOSUCH_" + test::UniqueQueueName();
  struct Case {
    std::string printer;
    // Swapping in a socket path with no scheduler behind it makes the spooler unreachable, while
    // the queue's name stays valid.
    std::string server;  // empty: the test scheduler
    bool retry_later;
    std::string start;
  };
  const Case cases[] = {
      {rejecting.name(), "", true, "StartDocPrinter error - 1286 "},
      {unknown, "", false,
       "Could not open the printer - " + unknown + " (PrintFile). \"lpstat -p\""},
      {rejecting.name(), dir_ / "no-scheduler.sock", true,
       "Could not reach the printer - " + rejecting.name() + " (PrintFile): "},
      {"[DEFAULT]", dir_ / "no-scheduler.sock", true,
       "Could not reach the printer - [DEFAULT] (PrintFile): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printer + " " + c.server);
    // The server override lasts only for this case: the unique_ptr destroys it at the end of each
    // pass, so the next case reaches the test scheduler again.
    std::unique_ptr<test::ScopedCupsServer> elsewhere;
    if (!c.server.empty()) elsewhere = std::make_unique<test::ScopedCupsServer>(c.server);
    // retry_later starts as the opposite of the expected value, so the check below proves that
    // PrintFile set it and did not just leave it as it was.
    bool retry_later = !c.retry_later;
    const std::string error = PrintFile(file, c.printer, SystemSpooler(), retry_later);
    // rfind(start, 0) == 0 tests for a prefix only; the rest of the text carries the spooler's own
    // message, which varies.
    EXPECT_EQ(error.rfind(c.start, 0), 0u) << error;
    EXPECT_EQ(retry_later, c.retry_later) << error;
  }
  EXPECT_TRUE(rejecting.Jobs().empty());
}

TEST_F(PrintFileTest, UnreadableFileRaisesAfterTheJobIsCancelled) {
  SocketPrinter printer;
  CupsQueue queue(printer.DeviceUri());
  // A regular file whose first read fails (EIO).
  EXPECT_THROW(PrintFile("/proc/self/mem", queue.name()), EInOutError);
  // The job was already created when the read failed, so the queue has to settle before its state
  // is read.
  ASSERT_TRUE(queue.WaitUntilIdle(kArrival));
  const std::vector<test::QueueJob> jobs = queue.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, kJobCanceled);
  // None of the file reached the printer.
  EXPECT_EQ(printer.DocumentCount(), 0u);
}

// A printer that hangs up mid-job fails after the document was handed over:
// that is the spooler's to retry or abort, and the hand-over was a success.
TEST_F(PrintFileTest, PrinterHangingUpDoesNotBlockTheCall) {
  // The printer keeps only the first 10 bytes, as checked below, while the file sent is 200000
  // bytes long.
  SocketPrinter printer(10);
  CupsQueue::Options options;
  // With abort-job, the scheduler drops the failed job and the queue goes idle instead of
  // stopping, which the final WaitUntilIdle depends on.
  options.lpadmin = {"-o", "printer-error-policy=abort-job"};
  CupsQueue queue(printer.DeviceUri(), options);
  // PrintFile returns "" because the whole document was handed to the scheduler before the device
  // failed.
  EXPECT_EQ(PrintFile(MakeFile("r.prn", AllByteValues(200000)), queue.name()), "");
  ASSERT_TRUE(printer.WaitForDocuments(1, kArrival));
  EXPECT_EQ(printer.Documents().front().bytes, AllByteValues(10));
  EXPECT_TRUE(queue.WaitUntilIdle(kArrival));
}

// --- a scheduler of the test's own ---------------------------------------------

class PrivateSchedulerTest : public PrintFileTest {
 protected:
  // The config lines go to the private cupsd. cupsd_ is declared before server_, so it is built
  // before server_ points the client library at it and is destroyed after server_ is undone.
  explicit PrivateSchedulerTest(const std::vector<std::string>& config = {})
      : cupsd_(config), server_(cupsd_.server()) {}

  // Queue options that create the queue on this test's scheduler and not the shared one. The tag
  // goes into the queue's name.
  CupsQueue::Options On(std::string tag = "") const {
    CupsQueue::Options options;
    options.server = cupsd_.server();
    options.tag = std::move(tag);
    return options;
  }

  PrivateCupsd cupsd_;
  ScopedCupsServer server_;
};

TEST_F(PrivateSchedulerTest, NoPrinterAndNoNameGivesNoDefault) {
  const std::string file = MakeFile("r.prn", "ABC");
  for (const char* name : {"", "[DEFAULT]", "[default]", "   "}) {
    // An empty name, "[DEFAULT]" in either case, and a name of only spaces all ask for the default
    // printer. None is set here.
    EXPECT_EQ(PrintFile(file, name), "No default Windows printer specified") << '"' << name;
  }
  EXPECT_EQ(DefaultPrinterName(), "");
  // When no queue matches, FindPrinterName returns the name it was given, unchanged.
  EXPECT_EQ(FindPrinterName("front"), "front");
  // A queue that is not the default changes nothing.
  SocketPrinter printer;
  CupsQueue queue(printer.DeviceUri(), On());
  // The queue exists now, but no default is set, so an empty name still fails.
  EXPECT_EQ(PrintFile(file, ""), "No default Windows printer specified");
}

TEST_F(PrivateSchedulerTest, DefaultNameInAnyCaseAndEmptyNamePrintToTheDefault) {
  SocketPrinter other_printer, default_printer;
  CupsQueue other(other_printer.DeviceUri(), On("A"));
  CupsQueue chosen(default_printer.DeviceUri(), On("B"));
  // The default is set on the private scheduler only, and only for the life of as_default.
  ScopedDefaultPrinter as_default(chosen.name(), cupsd_.server());
  EXPECT_EQ(DefaultPrinterName(), chosen.name());

  const std::string names[] = {"", "[DEFAULT]", "[default]", "[Default]  ", "  "};
  for (const std::string& name : names) {
    EXPECT_EQ(PrintFile(MakeFile("r.prn", "to default " + name), name), "") << '"' << name;
  }
  ASSERT_TRUE(default_printer.WaitForDocuments(std::size(names), kArrival));
  // The last name is two spaces, so the content is "to default " plus two spaces, three spaces in
  // all. The document is checked byte for byte, so nothing is trimmed from the content.
  EXPECT_EQ(default_printer.Documents().back().bytes, "to default   ");
  EXPECT_EQ(other_printer.DocumentCount(), 0u);
}

TEST_F(PrivateSchedulerTest, FindPrinterNameTakesTheFirstInListOrder) {
  SocketPrinter printer;
  // Both queues use one printer because only their names matter in this test.
  CupsQueue alpha(printer.DeviceUri(), On("ALPHA_FRONT"));
  CupsQueue beta(printer.DeviceUri(), On("BETA_FRONT"));
  // Both queue names contain "front" in another case, and the first one in list order, alpha, is
  // expected. "Beta_Front" picks beta. A full name returns itself, and a name that matches nothing
  // comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"front", alpha.name()},
      {"Beta_Front", beta.name()},
      {beta.name(), beta.name()},
      {"nowhere", "nowhere"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(FindPrinterName(name), expected) << name;
}

// A name picks its queue exactly (ignoring case), or by what follows the last
// "\\" of a Windows printer path; a queue whose name merely contains it is
// another ward's printer, named only in the error.
TEST_F(PrivateSchedulerTest, PrinterIsTheOneNamedNeverOneThatContainsTheName) {
  SocketPrinter ward10_printer, ward1x_printer;
  CupsQueue ward10(ward10_printer.DeviceUri(), On("WARD10"));
  CupsQueue ward1x(ward1x_printer.DeviceUri(), On("WARD1X"));
  // Dropping the final "0" of WARD10 gives a stem that is a prefix of ward10's unique name only.
  // "WARD1" on its own is contained in both names.
  const std::string stem = ward10.name().substr(0, ward10.name().size() - 1);  // ..._WARD1
  const std::string file = MakeFile("r.prn", "ward report");
  auto refused = [](const std::string& name, const std::string& similar) {
    return "Could not open the printer - " + name + " (PrintFile). " + similar +
           "\"lpstat -p\" lists the printers installed here";
  };
  std::vector<std::string> names = {ward10.name(), ward1x.name()};
  // The names are sorted so that the expected text lists the similar queues in sorted order.
  std::sort(names.begin(), names.end());
  const std::string both = "Queues with similar names: " + names[0] + ", " + names[1] + ". ";
  const std::string ward10_only = "Queues with similar names: " + ward10.name() + ". ";
  struct Case {
    std::string printer;
    std::string expected;
    SocketPrinter* prints_on;
  };
  const Case cases[] = {
      {ward10.name(), "", &ward10_printer},
      {LowerCase(ward10.name()), "", &ward10_printer},
      {"\\\\PRINTSRV\\" + ward10.name(), "", &ward10_printer},
      {"\\\\PRINTSRV\\" + LowerCase(ward1x.name()), "", &ward1x_printer},
      {stem, refused(stem, ward10_only), nullptr},
      {"\\\\PRINTSRV\\" + stem, refused("\\\\PRINTSRV\\" + stem, ward10_only), nullptr},
      {"WARD1", refused("WARD1", both), nullptr},
      {"NOWHERE", refused("NOWHERE", ""), nullptr},
  };
  // Successful prints are counted per printer, so each printer's waits and final counts expect
  // only its own documents.
  size_t on_ward10 = 0, on_ward1x = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(PrintFile(file, c.printer), c.expected) << c.printer;
    if (c.prints_on == &ward10_printer) ++on_ward10;
    if (c.prints_on == &ward1x_printer) ++on_ward1x;
  }
  ASSERT_TRUE(ward10_printer.WaitForDocuments(on_ward10, kArrival));
  ASSERT_TRUE(ward1x_printer.WaitForDocuments(on_ward1x, kArrival));
  ASSERT_TRUE(ward10.WaitUntilIdle(kArrival));
  ASSERT_TRUE(ward1x.WaitUntilIdle(kArrival));
  EXPECT_EQ(ward10_printer.DocumentCount(), on_ward10);
  EXPECT_EQ(ward1x_printer.DocumentCount(), on_ward1x);
}

// A scheduler that takes requests of at most 4 KiB refuses a document part way.
class RefusingSchedulerTest : public PrivateSchedulerTest {
 protected:
  // LimitRequestBody makes cupsd refuse any request body larger than 4096 bytes.
  RefusingSchedulerTest() : PrivateSchedulerTest({"LimitRequestBody 4096"}) {}
};

TEST_F(RefusingSchedulerTest, RefusedDocumentIsAnErrorAndIsCancelled) {
  SocketPrinter printer;
  CupsQueue queue(printer.DeviceUri(), On());
  struct Case {
    size_t size;
    std::string step;  // where the refusal shows: while writing or at the end
  };
  // With 1 MiB, the refusal appears while writing. With 5000 bytes, just over the limit, it
  // appears only at EndDocPrinter.
  const Case cases[] = {
      {1024 * 1024, "WritePrinter"},
      {5000, "EndDocPrinter"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(PrintFile(MakeFile("big.prn", AllByteValues(c.size)), queue.name()),
                MatchesRegex(c.step + " error - [0-9]+ \\(.+\\)"))
        << c.size;
  }
  ASSERT_TRUE(queue.WaitUntilIdle(kArrival));
  const std::vector<test::QueueJob> jobs = queue.Jobs();
  ASSERT_EQ(jobs.size(), std::size(cases));
  // Both refused documents leave their job cancelled, and nothing reaches the printer.
  for (const test::QueueJob& job : jobs) EXPECT_EQ(job.state, kJobCanceled) << job.id;
  EXPECT_EQ(printer.DocumentCount(), 0u);
}

// --- a spooler that takes bytes a part at a time ---------------------------------

class PartialSpooler : public Spooler {
 public:
  // accept_per_write limits what each Write call takes. fail_on_write picks one call, counted from
  // 1, that takes nothing. finish_ok is what Finish returns.
  struct Behaviour {
    size_t accept_per_write;  // at most this many bytes per call
    int fail_on_write;        // 0: never; n: the n-th call accepts nothing
    bool finish_ok;
  };
  explicit PartialSpooler(Behaviour behaviour) : behaviour_(behaviour) {}

  std::vector<std::string> Printers(bool& ok) override {
    ok = true;
    return {"LASER"};
  }
  std::string DefaultPrinter(bool& ok) override {
    ok = true;
    // PrinterShortName cuts this entry to "LASER", which HasPrinter accepts, so "[default]"
    // resolves to a known printer.
    return "LASER on lp0";
  }
  bool HasPrinter(const std::string& name) override { return name == "LASER"; }
  // This text follows the step name in PrintFile's errors, for example "WritePrinter error - 5
  // (refused)".
  std::string LastError() override { return "5 (refused)"; }

  std::unique_ptr<SpoolJob> StartDocument(const std::string&, const std::string&) override {
    return std::make_unique<Job>(*this);
  }

  std::string received;
  bool finished = false;
  bool cancelled = false;

 private:
  class Job : public SpoolJob {
   public:
    explicit Job(PartialSpooler& owner) : owner_(owner) {}
    ~Job() override {
      // A job that is dropped without a successful Finish cancels itself. This is how a failed
      // write or finish shows up as cancelled.
      if (!owner_.finished) Cancel();
    }
    size_t Write(const void* data, size_t size) override {
      // writes_ is incremented before the comparison, so the first call is 1. A fail_on_write of 0
      // never matches.
      if (++writes_ == owner_.behaviour_.fail_on_write) return 0;
      const size_t n = std::min(size, owner_.behaviour_.accept_per_write);
      owner_.received.append(static_cast<const char*>(data), n);
      return n;
    }
    // finished records what Finish returned, so a failed finish still leads the destructor to
    // cancel.
    bool Finish() override { return owner_.finished = owner_.behaviour_.finish_ok; }
    void Cancel() override { owner_.cancelled = true; }

   private:
    PartialSpooler& owner_;
    int writes_ = 0;
  };

  Behaviour behaviour_;
};

TEST_F(PrintFileTest, EveryByteIsHandedOverEvenInParts) {
  const std::string content = AllByteValues(2000);
  const std::string file = MakeFile("r.prn", content);
  struct Case {
    PartialSpooler::Behaviour behaviour;
    std::string expected;
    size_t received;
    bool cancelled;
  };
  // In the third case, taking 100 bytes per call, 512 received means calls 1 to 6 took
  // 100+100+100+100+100+12 and call 7 took nothing. So the unaccepted rest of a 512-byte chunk is
  // offered again until it is all taken. In the last case, all 2000 bytes are taken but the finish
  // fails, which cancels the job.
  const Case cases[] = {
      {{100, 0, true}, "", content.size(), false},
      {{1, 0, true}, "", content.size(), false},
      {{100, 7, true}, "WritePrinter error - 5 (refused)", 512, true},
      {{512, 0, false}, "EndDocPrinter error - 5 (refused)", content.size(), true},
  };
  for (const Case& c : cases) {
    PartialSpooler spooler(c.behaviour);
    EXPECT_EQ(PrintFile(file, "[default]", spooler), c.expected);
    EXPECT_EQ(spooler.received, content.substr(0, c.received));
    EXPECT_EQ(spooler.cancelled, c.cancelled);
  }
}

TEST(PrinterShortName, NameBeforeTheFirstOn) {
  const std::pair<std::string, std::string> cases[] = {
      {"HP LaserJet on LPT1:", "HP LaserJet"},
      {"Front Desk ON \\\\server\\q ON x", "Front Desk"},
      {"Tray on", "Tray on"},
      {"MONO", "MONO"},
      {"LASER", "LASER"},
      {"", ""},
  };
  for (const auto& [entry, expected] : cases) EXPECT_EQ(PrinterShortName(entry), expected);
}

}  // namespace
}  // namespace velm
