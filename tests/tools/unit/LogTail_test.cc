// The latest entries of a day log, as the status page shows them: newest
// first, routine entries left out unless asked for, the day read once.
#include "LogTail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/CommLog0.h"
#include "support/TestSupport.h"

namespace velm::jobctl {
namespace {

// An entry of process 100 (or another) in the order of `id`.
LogEntry E(int64_t id, const std::string& level, const std::string& site, const std::string& msg,
           const std::string& process = "100") {
  return {id, "12/14/2026", "09:00:00", level, site, process, "VMSERVICE", msg};
}

std::vector<int64_t> Ids(const std::vector<LogEntry>& entries) {
  std::vector<int64_t> ids;
  for (const LogEntry& e : entries) ids.push_back(e.id);
  return ids;
}

TEST(LogTail, RoutineEntriesAreToldApartAndNewestComesFirst) {
  LogTail tail(50);
  const std::vector<LogEntry> day = {
      E(1, "0", "", "STARTED VMREMDIST  VERSION=6.00"),
      // A listing that brought an instruction, carried out.
      E(2, "0", "S1", "DOWNLOADING DISTRIBUTION FILES"),
      E(3, "0", "S1", "DOWNLOAD COMPLETE"),
      E(4, "0", "S1", "PROCESSING FILE: A.INI DEVCODE: IF"),
      E(5, "0", "S1", "INTERFACE FILE CREATED: /OUT/A.TXT"),
      E(6, "0", "S1", "PROCESSING COMPLETE"),
      // Next cycle: A acknowledged again from sent/, a listing of nothing.
      E(7, "0", "S1", "PROCESSING COMPLETE"),
      E(8, "0", "S1", "DOWNLOADING DISTRIBUTION FILES"),
      E(9, "0", "S1", "DOWNLOAD COMPLETE"),
      // A listing that fails is no routine.
      E(10, "0", "S1", "DOWNLOADING DISTRIBUTION FILES"),
      E(11, "2", "S1", "SENDREQUEST FAILED. ERROR=TIMEOUT WAS REACHED"),
      // Another process (a restart) interleaved, and a listing still open.
      E(12, "0", "S2", "DOWNLOADING DISTRIBUTION FILES", "200"),
      E(13, "1", "S2", "LISTING CUT: 5 OF 9 FILES TAKEN", "200"),
      E(14, "0", "S2", "DOWNLOADING DISTRIBUTION FILES"),
      E(15, "0", "S2", "DOWNLOAD COMPLETE"),
  };
  for (const LogEntry& entry : day) tail.Take(entry);

  EXPECT_EQ(Ids(tail.Latest({'0', false})),
            (std::vector<int64_t>{13, 12, 11, 10, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Ids(tail.Latest({'0', true})),
            (std::vector<int64_t>{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Ids(tail.Latest({'1', false})), (std::vector<int64_t>{13, 11}));
  EXPECT_EQ(Ids(tail.Latest({'2', true})), (std::vector<int64_t>{11}));
  EXPECT_EQ(tail.routine_count(), 5);  // 7, 8, 9 and the open listing 14, 15

  // Each view keeps its latest few.
  LogTail short_tail(3);
  for (const LogEntry& entry : day) short_tail.Take(entry);
  EXPECT_EQ(Ids(short_tail.Latest({'0', false})), (std::vector<int64_t>{13, 12, 11}));
  EXPECT_EQ(Ids(short_tail.Latest({'0', true})), (std::vector<int64_t>{15, 14, 13}));
}

class LogTailTable : public ::testing::Test {
 protected:
  void Write(const std::string& ymd, const std::string& msg) {
    CommLog_Table table;
    table.OpenCommLog(0, folder_ + "VMREMDIST/", ymd);
    table.Append();
    table.sStr("DATE", "12/14/2026");
    table.sStr("TIME", "09:00:00");
    table.sStr("ROUTINE", "100");
    table.sStr("LEVEL", "0");
    table.sStr("MSG", msg);
    table.PostRec();
    table.CloseTable();
  }
  test::TempDir dir_;
  std::string folder_ = dir_.path() + "/logs/";
};

TEST_F(LogTailTable, EachUpdateReadsOnlyWhatWasAddedAndANewDayStartsAfresh) {
  LogTail tail;
  tail.Update(folder_, "VMREMDIST", "261214");  // no table yet: none is made
  EXPECT_FALSE(test::Exists(folder_ + "VMREMDIST/261214.ADT"));
  EXPECT_EQ(tail.entries_read(), 0);

  for (int i = 0; i < 3; ++i) Write("261214", "ENTRY " + std::to_string(i));
  tail.Update(folder_, "VMREMDIST", "261214");
  EXPECT_EQ(tail.entries_read(), 3);
  Write("261214", "ENTRY 3");
  tail.Update(folder_, "VMREMDIST", "261214");
  EXPECT_EQ(tail.entries_read(), 4);
  std::vector<LogEntry> latest = tail.Latest({});
  ASSERT_EQ(latest.size(), 4u);
  EXPECT_EQ(latest[0].message, "ENTRY 3");
  EXPECT_EQ(latest[3].message, "ENTRY 0");

  Write("261215", "NEXT DAY");
  tail.Update(folder_, "VMREMDIST", "261215");
  EXPECT_EQ(tail.entries_read(), 1);
  latest = tail.Latest({});
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].message, "NEXT DAY");
}

}  // namespace
}  // namespace velm::jobctl
