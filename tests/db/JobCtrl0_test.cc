/*
 * Tests how JobCtrl_Table creates, finds, edits and rebuilds its job table, reading the written
 * file straight through RawDb to see what the table layer really stored. One test checks the empty
 * table's fields and its unique CODE index, another finds and edits a row by code, another shows
 * Globals().Source choosing the folder, the checks and the connection, and the last kills a
 * reindex part way. The tests that depend on Source open the ADS connection first and free it at
 * their end.
 */
#include "db/JobCtrl0.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "db/DbTestUtil.h"
#include "db/uDM.h"

namespace velm {
namespace {

using test::RawDb;

// Adds nothing to test::DbTest; every test here writes into the folder its dir member gives.
class JobCtrlTest : public test::DbTest {};

TEST_F(JobCtrlTest, OpeningAFolderWithoutTheTableCreatesItEmpty) {
  JobCtrl_Table jobs;
  jobs.OpenJobCtrl(0, dir.path());
  EXPECT_TRUE(jobs.Active());
  EXPECT_FALSE(jobs.VerifyOnOpen);  // installation kind "1": no structure check
  EXPECT_EQ(jobs.TableName(), "JOBCTRL.ADT");
  EXPECT_EQ(jobs.RecordCount(), 0);
  EXPECT_FALSE(jobs.FindKey({"VMREMDIST"}));
  // ASSERT, not EXPECT, so the indexed reads below never go past the field count; 53 matches
  // kJobCtrlFields in the schema test.
  ASSERT_EQ(jobs.FieldCount(), 53);
  // Each entry is position, name, type letter and length, sampled across the table: memo INIPARAMS
  // is length 10 and timestamp DATELASTMODIFIED is 8.
  const std::tuple<int, std::string, char, int> spots[] = {
      {0, "CODE", 'C', 25},     {14, "INIPARAMS", 'M', 10},       {21, "RUNSECS", 'N', 5},
      {26, "STOPFLAG", 'L', 1}, {30, "STARTDATE", 'D', 8},        {42, "ERRORDESC", 'C', 80},
      {49, "PID", 'C', 8},      {51, "DATELASTMODIFIED", 'T', 8}, {52, "USERLASTMODIFIED", 'C', 10},
  };
  for (const auto& [at, name, type, length] : spots) {
    EXPECT_EQ(jobs.FieldName(at), name);
    EXPECT_EQ(jobs.FieldType(at), type) << name;
    EXPECT_EQ(jobs.FieldLength(at), length) << name;
  }
  // Reads the unique flag of the index named PRIMARY, then its columns joined by commas: "1:CODE"
  // means unique over CODE alone.
  EXPECT_EQ(RawDb(dir.path() + "JOBCTRL.ADT")
                .Value("SELECT \"unique\" || ':' || (SELECT group_concat(name) FROM "
                       "pragma_index_info('PRIMARY')) FROM pragma_index_list('JOBCTRL') "
                       "WHERE name = 'PRIMARY'"),
            "1:CODE");
}

TEST_F(JobCtrlTest, TheJobRowIsFoundByItsCode) {
  JobCtrl_Table jobs;
  jobs.OpenJobCtrl(0, dir.path());
  // Three rows, so FindKey must land on the middle one rather than the first or last appended.
  for (const char* code : {"RVPURGE", "VMREMDIST", "RVREQSVR"}) {
    jobs.Append();
    jobs.sStr("CODE", code);
    jobs.sInt("RUNSECS", 30);
    jobs.sStr("INIPARAMS", std::string("sitelist=") + code);
    jobs.PostRec();
  }
  ASSERT_TRUE(jobs.FindKey({"VMREMDIST"}));
  EXPECT_EQ(jobs.vInt("RUNSECS"), 30);
  // Loads the memo's lines into the store MemoStr reads, so it must come first; the key was
  // written as "sitelist" and is read as "SiteList".
  jobs.SaveMemoToStrings("INIPARAMS");
  EXPECT_EQ(jobs.MemoStr("SiteList", ""), "VMREMDIST");
  // Edit, set, Post in that order; the raw query then proves the change reached the file.
  jobs.Edit();
  jobs.sStr("PID", "4242");
  jobs.Post();
  EXPECT_EQ(
      RawDb(dir.path() + "JOBCTRL.ADT").Value("SELECT PID FROM JOBCTRL WHERE CODE='VMREMDIST'"),
      "4242");
}

TEST_F(JobCtrlTest, TheInstallationKindDecidesFolderAndChecks) {
  // The host root and dictionary are set, and the dictionary file written, before
  // OpenAdsConnection, because kinds "3" and "4" use host/system/shared/.
  Globals().gHostRoot_Path = dir.path() + "host/";
  Globals().gDataDictionary = "VelmoriaShared.add";
  test::WriteFile(dir.path() + "host/system/shared/VelmoriaShared.add", "dictionary");
  OpenAdsConnection();
  struct Case {
    std::string source;
    std::string folder;
    bool verify;
    int server_kind;
    bool attached;
  };
  // Kinds "1" and "2" keep the given folder and differ only in the check on open; "3" and "4" move
  // to the shared folder, use server kind 4 and attach to the shared connection.
  const Case cases[] = {
      {"1", dir.path() + "given/", false, 1, false},
      {"2", dir.path() + "given/", true, 1, false},
      {"3", dir.path() + "host/system/shared/", true, 4, true},
      {"4", dir.path() + "host/system/shared/", true, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Source " + c.source);
    Globals().Source = c.source;
    JobCtrl_Table jobs;
    // The same given/ folder every time: only Source decides whether it is used.
    jobs.OpenJobCtrl(0, dir.path() + "given/");
    EXPECT_EQ(jobs.TablePath, c.folder);
    EXPECT_EQ(jobs.VerifyOnOpen, c.verify);
    EXPECT_EQ(jobs.ServerKind, c.server_kind);
    EXPECT_EQ(jobs.Connection() == AdsConnection(), c.attached);
    EXPECT_TRUE(test::Exists(c.folder + "JOBCTRL.ADT"));
    // The structure and index checks pass for every kind, including "1", which skips them on open.
    EXPECT_TRUE(jobs.CheckStructure());
    EXPECT_TRUE(jobs.CheckIndexes());
  }
  FreeAdsConnection();
}

// Kills its own process at the n-th progress call of a rebuild.
class KilledJobCtrl : public JobCtrl_Table {
 public:
  // Counts only progress calls whose caller is nonzero; with kill_at 2 the first such call passes
  // and the second raises SIGKILL, so the process ends with no cleanup. Every call that survives
  // goes on to the base class so the rebuild continues.
  explicit KilledJobCtrl(int kill_at) : kill_at_(kill_at) {}
  int ProgressCallback(int percent, int caller) override {
    if (caller != 0 && ++calls_ == kill_at_) raise(SIGKILL);
    return JobCtrl_Table::ProgressCallback(percent, caller);
  }

 private:
  int kill_at_;
  int calls_ = 0;
};

// A reindex killed at any point leaves a table every installation kind can
// open and find its job row in: never one without its index.
TEST_F(JobCtrlTest, AReindexKilledAtAnyStepLeavesAWorkingTable) {
  Globals().gHostRoot_Path = dir.path() + "host/";
  Globals().gDataDictionary = "VelmoriaShared.add";
  test::WriteFile(dir.path() + "host/system/shared/VelmoriaShared.add", "dictionary");
  OpenAdsConnection();
  // Kind "4" is left out since it shares kind "3"'s folder.
  for (const std::string kind : {"1", "2", "3"}) {
    for (int kill_at = 1; kill_at <= 3; ++kill_at) {
      SCOPED_TRACE("Source " + kind + ", killed at progress call " + std::to_string(kill_at));
      Globals().Source = kind;
      std::string path;
      {
        // The block closes the table before RawDb rewrites it; path keeps the folder the kind
        // chose.
        JobCtrl_Table jobs;
        jobs.OpenJobCtrl(0, dir.path() + "given/");
        path = jobs.TablePath + jobs.TableName();
      }
      {
        // Enough rows for the engine to report progress while it builds.
        RawDb raw(path);
        // Fills 20000 rows, JOB1 to JOB20000.
        raw.Exec(
            "DELETE FROM JOBCTRL; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
            "FROM n WHERE i < 20000) INSERT INTO JOBCTRL (CODE) SELECT 'JOB' || i FROM n");
      }
      // The reindex runs in a child so SIGKILL ends only that process.
      const pid_t child = test::ForkChild([&] {
        KilledJobCtrl jobs(kill_at);
        jobs.OpenJobCtrl(0, dir.path() + "given/");
        jobs.Reindex();
        return 0;
      });
      const int status = test::WaitChild(child);
      // Exit 0 is allowed: a rebuild with fewer counted progress calls than kill_at finishes
      // normally.
      EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << status;

      JobCtrl_Table jobs;
      jobs.OpenJobCtrl(0, dir.path() + "given/");
      // A row near the end can only be found through a working CODE index.
      EXPECT_TRUE(jobs.FindKey({"JOB19999"}));
      EXPECT_EQ(jobs.vStr("CODE"), "JOB19999");
      EXPECT_EQ(RawDb(path).Value("SELECT count(*) FROM pragma_index_list('JOBCTRL') "
                                  "WHERE name = 'PRIMARY'"),
                "1");
    }
  }
  FreeAdsConnection();
}

}  // namespace
}  // namespace velm
