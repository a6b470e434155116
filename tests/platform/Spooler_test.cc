// The CUPS spooler's answers: a scheduler that does not answer is a failure
// to ask, never "no printer"; one that answers gives its queues and default.
#include "platform/Spooler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/CupsQueue.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

// Before each case, LPDEST and PRINTER are removed from the environment so that neither variable
// carries over into the spooler's answers.
class CupsSpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("LPDEST");
    unsetenv("PRINTER");
  }
};

TEST_F(CupsSpoolerTest, SchedulerThatDoesNotAnswerIsAFailureToAsk) {
  test::TempDir dir;
  // Points the client at a socket path in a fresh temporary folder where no scheduler listens.
  test::ScopedCupsServer nowhere(dir / "no-cupsd.sock");
  Spooler& spooler = SystemSpooler();
  // ok starts true so the assertion shows that the call itself cleared it.
  bool ok = true;
  EXPECT_TRUE(spooler.Printers(ok).empty());
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_EQ(spooler.DefaultPrinter(ok), "");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(spooler.HasPrinter("ANY"));
  EXPECT_EQ(spooler.StartDocument("ANY", "Print file"), nullptr);
  // 1282: server-error-service-unavailable.
  EXPECT_THAT(spooler.LastError(), MatchesRegex("1282 \\(.+\\)"));
}

TEST_F(CupsSpoolerTest, AnsweringSchedulerGivesItsQueuesAndDefault) {
  test::PrivateCupsd cupsd;
  test::ScopedCupsServer here(cupsd.server());
  Spooler& spooler = SystemSpooler();
  bool ok = false;
  // A private scheduler with no queues yet gives an empty list with ok true, which means "no
  // printer", unlike the failed request in the first case.
  EXPECT_TRUE(spooler.Printers(ok).empty());
  EXPECT_TRUE(ok);
  ok = false;
  EXPECT_EQ(spooler.DefaultPrinter(ok), "");
  EXPECT_TRUE(ok);

  test::CupsQueue::Options options;
  options.server = cupsd.server();
  options.tag = "B";
  // B is created before A and only B becomes the default, so DefaultPrinter returning it is not
  // just the first queue made; both point at the same socket URI.
  test::CupsQueue second("socket://127.0.0.1:9", options);
  options.tag = "A";
  test::CupsQueue first("socket://127.0.0.1:9", options);
  test::ScopedDefaultPrinter as_default(second.name(), cupsd.server());

  EXPECT_THAT(spooler.Printers(ok), UnorderedElementsAre(first.name(), second.name()));
  EXPECT_TRUE(ok);
  EXPECT_EQ(spooler.DefaultPrinter(ok), second.name());
  EXPECT_TRUE(ok);
  EXPECT_TRUE(spooler.HasPrinter(first.name()));
  EXPECT_FALSE(spooler.HasPrinter(first.name() + "X"));
  // An empty name is never reported as a printer, even though queues exist.
  EXPECT_FALSE(spooler.HasPrinter(""));
  EXPECT_EQ(spooler.StartDocument(first.name() + "X", "Print file"), nullptr);
  // 1030: client-error-not-found.
  EXPECT_THAT(spooler.LastError(), MatchesRegex("1030 \\(.+\\)"));
}

}  // namespace
}  // namespace velm
