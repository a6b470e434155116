#include "db/CommLog0.h"

#include <gtest/gtest.h>

#include "db/AdsEngine.h"
#include "db/DbTestUtil.h"

namespace velm {
namespace {

class CommLogTableTest : public test::DbTest {};

TEST_F(CommLogTableTest, TheFirstOpenOfADayCreatesTheTableAndLaterOnesKeepItsRows) {
  const std::string folder = dir.path() + "logs/VMREMDIST";
  {
    CommLog_Table log;
    log.OpenCommLog(0, folder, "261214");
    EXPECT_EQ(log.TableName(), "261214.ADT");
    EXPECT_EQ(log.RecordCount(), 0);
    const char* const names[] = {
        "DOMAIN",     "SERVERNAME", "TIMESTAMP", "DATE",      "TIME",       "ROUTINE",  "LEVEL",
        "MSG",        "USER",       "SOURCE",    "SITE",      "STATUSDESC", "REVQUEUE", "SCRIBE",
        "TRANS_DATE", "TRANS_TIME", "DOCTOR",    "REPT_TYPE", "NAME",       "ACCTNO",   "MRUN",
        "VELMJOB",    "ORIGJOB",    "ORDERNO",   "REPORTKEY", "OTHER1",     "OTHER2",   "BAD",
    };
    ASSERT_EQ(log.FieldCount(), 28);
    for (int i = 0; i < 28; ++i) EXPECT_EQ(log.FieldName(i), names[i]);
    EXPECT_EQ(log.FieldType(27), 'L');
    EXPECT_EQ(log.FieldLength(7), 200);
    // No index: index selection does nothing and there is no key.
    log.SetIndexName("PRIMARY");
    EXPECT_EQ(log.CurrentIndex, "");
    log.Append();
    log.sStr("MSG", "STARTED VMREMDIST");
    log.sStr("LEVEL", "0");
    log.sStr("DATE", "12/14/2026");
    log.PostRec();
    EXPECT_EQ(log.GetPriKey(), "");
  }
  CommLog_Table again;
  again.OpenCommLog(0, folder, "261214");
  ASSERT_EQ(again.RecordCount(), 1);
  EXPECT_EQ(again.vStr("MSG"), "STARTED VMREMDIST");
  EXPECT_EQ(again.vStr("DATE"), "12/14/2026");
  EXPECT_EQ(again.vStr("USER"), "");
  EXPECT_FALSE(again.vBool("BAD"));
}

TEST_F(CommLogTableTest, TheSuitesLogTableIsIndexedAndAsksForEncryption) {
  Globals().ExeName = "RIVADU";
  Globals().Keys.log_table_password = "";
  {
    CommLog_Table log;
    log.OpenCommLog(0, dir.path(), "log");
    EXPECT_TRUE(log.VerifyOnOpen);
    ASSERT_EQ(log.IndexDefList.size(), 1u);
    EXPECT_EQ(log.IndexDefList[0].fields, "DATE;TIME");
    EXPECT_EQ(log.CurrentIndex, "PRIMARY");
  }
  Globals().Keys.log_table_password = "abc123def456";
  CommLog_Table log;
  try {
    log.OpenCommLog(0, dir.path(), "LOG");
    FAIL() << "an encrypted table opened";
  } catch (const EAdsDatabaseError& e) {
    EXPECT_EQ(e.code(), ads_code::kNoEncryption);
  }
  Globals().Keys.log_table_password.clear();
}

}  // namespace
}  // namespace velm
