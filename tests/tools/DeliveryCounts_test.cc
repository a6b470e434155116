// Today's per-site counts read back from a day's log: entries as the
// distribution job writes them, for each way an instruction can end.
#include "DeliveryCounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm::jobctl {
namespace {

// An entry of process 100 at a given second; level, site and message as stored.
LogEntry E(int second, const std::string& level, const std::string& site, const std::string& msg,
           const std::string& process = "100") {
  const std::string time = "09:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second);
  return {"12/14/2026", time, level, site, process, "VMSERVICE", msg};
}

struct CountCase {
  const char* name;
  std::vector<LogEntry> entries;
  std::string site;
  int delivered, failed;
  std::string failure;                  // text of the last failure ("" none)
  std::string failed_instruction = "";  // checked when given
};

std::vector<CountCase> Cases() {
  return {
      {"PrintedAndAcknowledged",
       {E(1, "0", "S1", "PROCESSING FILE: A.INI DEVCODE: P1"),
        E(2, "0", "S1", "REPORT PRINTED TO: Q (COPY 1)"), E(3, "0", "S1", "PROCESSING COMPLETE")},
       "S1",
       1,
       0,
       ""},
      {"PrinterErrorAcknowledgedWithIt",
       {E(1, "0", "S1", "PROCESSING FILE: B.INI DEVCODE:"),
        E(2, "2", "S1", "ERROR:COULD NOT OPEN THE PRINTER - Q (PRINTFILE)"),
        E(3, "2", "S1", "COULD NOT OPEN THE PRINTER - Q (PRINTFILE)")},
       "S1",
       0,
       1,
       "COULD NOT OPEN THE PRINTER - Q (PRINTFILE)",
       "B.INI"},
      // Written, but the server could not be told; sent/ tells it later.
      {"OutputThenAcknowledgementFailed",
       {E(1, "0", "S1", "PROCESSING FILE: C.INI DEVCODE: IF"),
        E(2, "0", "S1", "INTERFACE FILE CREATED: /X/C.TXT"), E(3, "2", "S1", "TIMEOUT")},
       "S1",
       1,
       0,
       ""},
      // A copy that failed before any output, then the next cycle's
      // re-acknowledgement of another file: still failed.
      {"FailedBeforeOutputNotMendedByLaterComplete",
       {E(1, "0", "S1", "PROCESSING FILE: D.INI DEVCODE: IF"),
        E(2, "2", "S1", "CANNOT CREATE FOLDER /X"), E(3, "0", "S1", "PROCESSING COMPLETE")},
       "S1",
       0,
       1,
       "CANNOT CREATE FOLDER /X"},
      {"RetriedLaterAndDelivered",
       {E(1, "0", "S1", "PROCESSING FILE: D.INI DEVCODE: IF"),
        E(2, "2", "S1", "CANNOT CREATE FOLDER /X"),
        E(3, "0", "S1", "PROCESSING FILE: D.INI DEVCODE: IF"),
        E(4, "0", "S1", "INTERFACE FILE CREATED: /X/D.TXT"),
        E(5, "0", "S1", "PROCESSING COMPLETE")},
       "S1",
       1,
       0,
       "CANNOT CREATE FOLDER /X"},
      // A site message empties the entries' site; the instruction stays with
      // the site of its cycle.
      {"SiteMessageInsideTheCycle",
       {E(1, "0", "S1", "PROCESSING FILE: E.INI DEVCODE: IF"),
        E(2, "0", "S1", "INTERFACE FILE CREATED: /X/E.TXT"), E(3, "2", "", "ERRORDISK FULL"),
        E(4, "0", "", "PROCESSING COMPLETE"), E(5, "0", "", "PROCESSING FILE: F.INI DEVCODE: IF"),
        E(6, "0", "", "INTERFACE FILE CREATED: /X/F.TXT"), E(7, "0", "", "PROCESSING COMPLETE")},
       "S1",
       2,
       0,
       ""},
      // Killed while printing: neither delivered nor failed.
      {"CutShortByARestart",
       {E(1, "0", "S1", "PROCESSING FILE: G.INI DEVCODE: P1"),
        E(2, "0", "", "STARTED VMREMDIST  VERSION=6.00", "200")},
       "S1",
       0,
       0,
       ""},
      // Two sites one after the other: the second site's entries close the
      // first site's instruction.
      {"NextSiteClosesTheInstruction",
       {E(1, "0", "S1", "PROCESSING FILE: H.INI DEVCODE: IF"),
        E(2, "2", "S1", "CANNOT CREATE FOLDER /X"), E(3, "0", "S2", "PROCESSING COMPLETE"),
        E(4, "0", "S2", "PROCESSING FILE: H.INI DEVCODE: IF"),
        E(5, "0", "S2", "PROCESSING COMPLETE")},
       "S1",
       0,
       1,
       "CANNOT CREATE FOLDER /X"},
      {"OtherDeviceTypeAcknowledged",
       {E(1, "0", "S2", "PROCESSING FILE: K.INI DEVCODE: X"),
        E(2, "0", "S2", "PROCESSING COMPLETE")},
       "S2",
       1,
       0,
       ""},
  };
}

TEST(DeliveryCounts, EachEndOfAnInstruction) {
  for (const CountCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto days = CountDeliveries(c.entries);
    const auto found = days.find(c.site);
    const SiteDay day = found == days.end() ? SiteDay{} : found->second;
    EXPECT_EQ(day.delivered, c.delivered);
    EXPECT_EQ(day.failed, c.failed);
    EXPECT_EQ(day.last_failure.text, c.failure);
    if (!c.failed_instruction.empty()) {
      EXPECT_EQ(day.last_failure.instruction, c.failed_instruction);
    }
  }
}

TEST(DeliveryCounts, TimesOfDeliveryFailureAndListing) {
  const auto days = CountDeliveries({
      E(1, "0", "S1", "DOWNLOADING DISTRIBUTION FILES"), E(2, "0", "S1", "DOWNLOAD COMPLETE"),
      E(3, "0", "S1", "PROCESSING FILE: A.INI DEVCODE: P1"),
      E(4, "0", "S1", "REPORT PRINTED TO: Q (COPY 1)"), E(5, "0", "S1", "PROCESSING COMPLETE"),
      E(6, "0", "S1", "PROCESSING FILE: B.INI DEVCODE: P1"), E(7, "2", "S1", "ERROR:NO PAPER"),
      E(8, "2", "S1", "NO PAPER"), E(9, "0", "S1", "DOWNLOADING DISTRIBUTION FILES"),
      E(10, "2", "S1", "THE SERVER DID NOT ANSWER"),  // a listing that failed
  });
  const SiteDay& day = days.at("S1");
  EXPECT_EQ(day.last_listing_time, "09:00:02");
  EXPECT_EQ(day.last_delivery_time, "09:00:05");
  EXPECT_EQ(day.last_failure.instruction, "B.INI");
  EXPECT_EQ(day.last_failure.time, "09:00:08");
  EXPECT_EQ(day.failed, 1);
  EXPECT_EQ(day.delivered, 1);
}

TEST(DeliveryCounts, LoggedSiteKeepsTheFieldWidth) {
  EXPECT_EQ(LoggedSite(" HOSPITAL1 "), "HOSPIT");
  EXPECT_EQ(LoggedSite("S1"), "S1");
}

}  // namespace
}  // namespace velm::jobctl
