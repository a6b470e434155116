// Table creation, repair on open, reindex and restructure, against real files.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db/AdsEngine.h"
#include "db/DbTestUtil.h"
#include "db/TableEngine.h"
#include "db/zADS.h"
#include "util/FolderWalk.h"
#include "util/Paths.h"

namespace velm {
namespace {

using test::MessageOf;
using test::PeopleTable;
using test::RawDb;

// Works on PEOPLE.ADT in the fixture's temporary folder and checks the file through RawDb as well
// as through the table object.
class MaintenanceTest : public test::DbTest {
 protected:
  std::string Path() const { return dir.path() + "PEOPLE.ADT"; }
  // Reads the index layout straight from the SQLite schema, one entry per non-internal index. Each
  // entry is the index name, a colon, then its columns joined by semicolons in key order, sorted
  // by name, e.g. "PRIMARY:CODE".
  std::vector<std::string> IndexesInFile() {
    RawDb raw(Path());
    return raw.Rows(
        "SELECT name || ':' || group_concat(col, ';') FROM (SELECT m.name AS name, i.name AS col"
        " FROM sqlite_schema m, pragma_index_info(m.name) i WHERE m.type = 'index'"
        " AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, i.seqno) GROUP BY name ORDER BY name");
  }
  // Opening creates the table if it is absent. Rows get codes P0 to P(rows-1), names "Name i" and
  // count i, and the table closes when people leaves scope.
  void MakePeople(int rows) {
    PeopleTable people;
    people.Open(dir.path());
    for (int i = 0; i < rows; ++i)
      people.Add("P" + std::to_string(i), "Name " + std::to_string(i), i);
  }
};

TEST_F(MaintenanceTest, AMissingTableIsCreatedWithItsFieldsAndIndexes) {
  PeopleTable people;
  people.Open(dir.path());
  EXPECT_TRUE(people.Active());
  EXPECT_EQ(people.RecordCount(), 0);
  // Each expected tuple is the name, type letter, length and decimals that the table object
  // reports for that position.
  ASSERT_EQ(people.FieldCount(), 7);
  const std::tuple<std::string, char, int, int> expected[] = {
      {"CODE", 'C', 10, 0}, {"NAME", 'C', 20, 0}, {"COUNT", 'N', 5, 0},  {"RATE", 'N', 8, 2},
      {"FLAG", 'L', 1, 0},  {"DAY", 'D', 8, 0},   {"NOTES", 'M', 10, 0},
  };
  for (int i = 0; i < 7; ++i) {
    const auto& [name, type, length, decimals] = expected[i];
    EXPECT_EQ(people.FieldName(i), name);
    EXPECT_EQ(people.FieldType(i), type);
    EXPECT_EQ(people.FieldLength(i), length);
    EXPECT_EQ(people.FieldDecimals(i), decimals);
  }
  EXPECT_TRUE(people.CheckStructure());
  EXPECT_TRUE(people.CheckIndexes());
  EXPECT_EQ(IndexesInFile(), (std::vector<std::string>{"BYNAME:NAME", "PRIMARY:CODE"}));
  // Operators see one plain table named like the file.
  RawDb raw(Path());
  // Inside the file the table is named after the file without its extension, and the journal is in
  // WAL mode.
  EXPECT_EQ(raw.Value("SELECT count(*) FROM PEOPLE"), "0");
  EXPECT_EQ(raw.Value("PRAGMA journal_mode"), "wal");
  // The primary index is unique.
  people.Add("X", "one");
  // A second row with code X breaks the unique primary index, and Cancel then drops the pending
  // insert.
  EXPECT_THROW(people.Add("X", "two"), EAdsDatabaseError);
  people.Cancel();
}

// A creation killed half-way leaves its hidden temporary (and journal); the
// next creation sweeps it unless its process still runs, and never writes
// through a link planted at a name a creation once used.
TEST_F(MaintenanceTest, CreationSweepsWhatKilledCreationsLeft) {
  // A child reaped at once leaves a pid that no process runs, so a temporary tagged with it counts
  // as left by a dead creation. The parent of this test (getppid) still runs, so its temporary
  // must stay.
  const pid_t ended = test::ForkChild([] { return 0; });
  test::WaitChild(ended);
  const std::string killed = dir.path() + ".PEOPLE.ADT.Q2x9Lk0a." + std::to_string(ended) + ".new";
  const std::string running =
      dir.path() + ".PEOPLE.ADT.Zz81mPq3." + std::to_string(getppid()) + ".new";
  for (const std::string& name : {killed, killed + "-journal", running})
    test::WriteFile(name, "half");
  test::WriteFile(dir.path() + "victim", "precious");
  // A symbolic link to victim sits at the fixed temporary name this process would use. Creation
  // must not write through it, so victim keeps its text.
  const std::string fixed = dir.path() + ".PEOPLE.ADT.new-" + std::to_string(getpid());
  ASSERT_EQ(symlink((dir.path() + "victim").c_str(), fixed.c_str()), 0);

  // With no PEOPLE.ADT yet, this open runs a creation, and the creation does the sweep.
  MakePeople(1);
  EXPECT_FALSE(test::Exists(killed));
  EXPECT_FALSE(test::Exists(killed + "-journal"));
  EXPECT_TRUE(test::Exists(running));
  EXPECT_EQ(test::ReadFile(dir.path() + "victim"), "precious");
  EXPECT_EQ(RawDb(Path()).Value("SELECT count(*) FROM PEOPLE"), "1");
}

TEST_F(MaintenanceTest, AMissingOrAlteredIndexIsRebuiltOnOpen) {
  MakePeople(3);
  // Three ways an index can differ from its declaration: missing, on another column, and no longer
  // unique. Each following open must bring both indexes back to the declared form.
  const std::string alterations[] = {
      "DROP INDEX \"PRIMARY\"", "DROP INDEX BYNAME; CREATE INDEX BYNAME ON PEOPLE (COUNT)",
      "DROP INDEX \"PRIMARY\"; CREATE INDEX \"PRIMARY\" ON PEOPLE (CODE)",  // no longer unique
  };
  for (const std::string& alteration : alterations) {
    SCOPED_TRACE(alteration);
    RawDb(Path()).Exec(alteration);
    PeopleTable people;
    people.Open(dir.path());
    EXPECT_EQ(IndexesInFile(), (std::vector<std::string>{"BYNAME:NAME", "PRIMARY:CODE"}));
    EXPECT_EQ(people.RecordCount(), 3);
    // The rebuild keeps the rows: all three remain and P2 is found through the table.
    EXPECT_TRUE(people.FindKey({"P2"}));
  }
  // Each rebuild is noted in the day's error file 1.
  EXPECT_TRUE(FileFound(dir.path() + "*.1"));
}

TEST_F(MaintenanceTest, AnUnreadableTableFileIsReportedAndLeftAlone) {
  test::WriteFile(Path(), "this is not a table");
  PeopleTable people;
  try {
    people.Open(dir.path());
    FAIL() << "opened a file that is no table";
  } catch (const EAdsDatabaseError& e) {
    // A file that is no table fails with kCannotOpen and a message naming its path. The file is
    // neither rewritten nor given a memo file.
    EXPECT_EQ(e.code(), ads_code::kCannotOpen);
    EXPECT_NE(std::string(e.what()).find(Path()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(FileFound(dir.path() + "PEOPLE.ADM"));  // no memo file that means nothing
  EXPECT_FALSE(people.Active());
  EXPECT_EQ(test::ReadFile(Path()), "this is not a table");
}

TEST_F(MaintenanceTest, AReadOnlyTableFileIsMadeWritable) {
  MakePeople(2);
  // With the file read-only, Open restores the owner's write bit. ClearReadOnly then finds nothing
  // to clear and returns false.
  chmod(Path().c_str(), 0444);
  PeopleTable people;
  people.Open(dir.path());
  EXPECT_EQ(people.RecordCount(), 2);
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_FALSE(people.ClearReadOnly());
}

TEST_F(MaintenanceTest, RestructureKeepsRecordsWhenAFieldIsAdded) {
  MakePeople(3);
  PeopleTable wider;
  // One field more than the file holds. With VerifyOnOpen set, OpenDB sees the difference and
  // restructures, copying the three rows into the wider layout with SITE left empty.
  wider.extra_fields = {"SITE,C,6"};
  wider.SetupTable(0, 1, 512, "People", dir.path());
  wider.VerifyOnOpen = true;
  wider.AddIndex("PRIMARY", "CODE", "", true);
  wider.AddIndex("BYNAME", "NAME", "", false);
  wider.OpenDB();
  ASSERT_EQ(wider.FieldCount(), 8);
  EXPECT_EQ(wider.FieldName(7), "SITE");
  EXPECT_EQ(wider.RecordCount(), 3);
  ASSERT_TRUE(wider.FindKey({"P1"}));
  EXPECT_EQ(wider.vStr("NAME"), "Name 1");
  EXPECT_EQ(wider.vInt("COUNT"), 1);
  EXPECT_EQ(wider.vStr("SITE"), "");
  // The restructured table takes writes and still carries both declared indexes.
  wider.sStr("SITE", "S1");
  wider.PostRec();
  EXPECT_EQ(IndexesInFile(), (std::vector<std::string>{"BYNAME:NAME", "PRIMARY:CODE"}));
  // Once closed, nothing is left of the rebuild but the table itself.
  wider.CloseTable();
  std::vector<std::string> files;
  ListFiles(dir.path(), "*.*", "NAME", true, files);
  for (const std::string& file : files) {
    EXPECT_TRUE(file == "PEOPLE.ADT" || MatchesMask(file, "??????.1")) << file;
  }
}

TEST_F(MaintenanceTest, LeftOverSavedFilesRefuseARestructure) {
  MakePeople(2);
  // A left-over PEOPLE_saved file must stop the restructure before anything is touched. Afterwards
  // there is no ADSTEMP copy, the saved file is unchanged, and the table is closed in its old
  // seven-field layout.
  test::WriteFile(dir.path() + "PEOPLE_saved.ADT", "old");
  PeopleTable wider;
  wider.extra_fields = {"SITE,C,6"};
  wider.SetupTable(0, 1, 512, "People", dir.path());
  wider.VerifyOnOpen = true;
  wider.AddIndex("PRIMARY", "CODE", "", true);
  try {
    wider.OpenDB();
    FAIL() << "restructured over left-over files";
  } catch (const EAdsDatabaseError& e) {
    EXPECT_STREQ(
        e.what(),
        "Restructure: Table has left over PEOPLE_SAVED.* files from previous restructure.");
  }
  EXPECT_FALSE(wider.Active());
  EXPECT_FALSE(test::Exists(dir.path() + "ADSTEMP.ADT"));
  EXPECT_EQ(test::ReadFile(dir.path() + "PEOPLE_saved.ADT"), "old");
  PeopleTable people;  // the old table is untouched
  people.Open(dir.path());
  EXPECT_EQ(people.FieldCount(), 7);
  EXPECT_EQ(people.RecordCount(), 2);
}

// The wider table of a restructure, killing its own process at the n-th
// progress call (0: never).
class KilledWiderPeople : public PeopleTable {
 public:
  explicit KilledWiderPeople(int kill_at) : kill_at_(kill_at) { extra_fields = {"SITE,C,6"}; }
  // Counts only calls whose caller is nonzero and kills the process on the kill_at_-th one. With
  // kill_at_ 0 the count, which starts at 1, never matches.
  int ProgressCallback(int percent, int caller) override {
    if (caller != 0 && ++calls_ == kill_at_) raise(SIGKILL);
    return PeopleTable::ProgressCallback(percent, caller);
  }
  // Declares the same indexes as the plain table, so only the SITE field differs and a verified
  // open restructures.
  void OpenVerified(const std::string& folder) {
    SetupTable(0, 1, 512, "People", folder);
    VerifyOnOpen = true;
    AddIndex("PRIMARY", "CODE", "", true);
    AddIndex("BYNAME", "NAME", "", false);
    OpenDB();
  }

 private:
  int kill_at_;
  int calls_ = 0;
};

// A restructure killed at any step (in the copy, between the renames, in
// the rebuild of the indexes after them) never makes the next open start an
// empty table: the rows are there, with or without the check on open.
TEST_F(MaintenanceTest, ARestructureKilledAtAnyStepKeepsTheRows) {
  const int kRows = 3000;
  // Each of the ten cases runs in a fresh folder with its own error log, so no file carries over
  // from one case to the next.
  for (const bool verify : {false, true}) {
    for (int kill_at = 1; kill_at <= 5; ++kill_at) {
      SCOPED_TRACE(std::string(verify ? "verified" : "plain") + " open, killed at step " +
                   std::to_string(kill_at));
      test::TempDir folder;
      SetErrorLogFolder(folder.path());
      {
        PeopleTable people;
        people.Open(folder.path());
        // The rows go straight into the file in one statement, with codes P1 to P3000 and names
        // "Name 1" to "Name 3000".
        RawDb(folder / "PEOPLE.ADT")
            .Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(kRows) +
                  ") INSERT INTO PEOPLE (CODE, NAME) SELECT 'P' || i, 'Name ' || i FROM n");
      }
      // Step 5 is staged by hand. The table is renamed to its saved name and an empty wider
      // ADSTEMP copy is created, the state a kill between the two renames would leave.
      if (kill_at == 5) {
        // Between the two renames: the old table is under its saved name and
        // the rebuilt copy not yet under the table's.
        ASSERT_EQ(rename((folder / "PEOPLE.ADT").c_str(), (folder / "PEOPLE_saved.ADT").c_str()),
                  0);
        KilledWiderPeople copy(0);
        copy.SetupTable(0, 1, 512, "ADSTEMP", folder.path());
        copy.CreateDB();
      } else {
        // The child restructures and is killed at the kill_at-th progress call. If the restructure
        // finishes before that call, the child exits 0 instead.
        const pid_t child = test::ForkChild([&] {
          KilledWiderPeople wider(kill_at);
          wider.OpenVerified(folder.path());
          return 0;
        });
        const int status = test::WaitChild(child);
        EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << status;
      }

      // The verified open must end with eight fields. Either kind of open must then find all 3000
      // rows, P2999 among them.
      KilledWiderPeople people(0);
      if (verify) {
        people.OpenVerified(folder.path());
        EXPECT_EQ(people.FieldCount(), 8);
      } else {
        people.Open(folder.path());
      }
      EXPECT_EQ(people.RecordCount(), kRows);
      EXPECT_TRUE(people.FindKey({"P2999"}));
      EXPECT_EQ(people.vStr("NAME"), "Name 2999");
      people.CloseTable();
      if (verify) {
        // After a verified open no ADSTEMP copy is left beside the table.
        EXPECT_FALSE(test::Exists(folder / "ADSTEMP.ADT"));
      }
    }
  }
}

TEST_F(MaintenanceTest, ReindexAndRestructureNeedTheTableAlone) {
  MakePeople(1);
  PeopleTable holder, maintainer;
  holder.Open(dir.path());
  // Both objects hold the table shared, so neither maintenance run can open it exclusive.
  maintainer.Open(dir.path());
  EXPECT_EQ(MessageOf([&] { maintainer.Reindex(); }),
            "Reindex: Could not open PEOPLE.ADT exclusive: The table is open elsewhere: " + Path());
  EXPECT_FALSE(maintainer.Active());
  maintainer.DefineFields();
  EXPECT_EQ(MessageOf([&] { maintainer.Restructure(); }),
            "Unable to open table " + Path() +
                " for restructuring: The table is open elsewhere: " + Path());
  // Nothing changed: both indexes remain and the holder still reads its row.
  EXPECT_EQ(IndexesInFile(), (std::vector<std::string>{"BYNAME:NAME", "PRIMARY:CODE"}));
  EXPECT_EQ(holder.RecordCount(), 1);
}

TEST_F(MaintenanceTest, CheckIndexesNeedsAPrimaryIndex) {
  MakePeople(1);
  PeopleTable people;
  people.SetupTable(0, 1, 512, "People", dir.path());
  people.AddIndex("BYNAME", "NAME", "", false);
  people.AddIndex("OTHER", "CODE", "", false);
  people.OpenDB();
  // Two indexes are declared and two are in the file, but none of the declared ones is named
  // PRIMARY, which gives this error.
  EXPECT_EQ(MessageOf([&] { people.CheckIndexes(); }),
            "Table does not have an index named \"PRIMARY\"");
  // With the declared count now differing from the file's, CheckIndexes answers false instead of
  // throwing about PRIMARY.
  people.IndexDefList.pop_back();
  EXPECT_FALSE(people.CheckIndexes());  // two in the file, one declared
}

TEST_F(MaintenanceTest, CheckStructureRefusesFaultyDefinitions) {
  MakePeople(0);
  struct Faulty : PeopleTable {
    std::string def;
    void DefineFields() override {
      PeopleTable::DefineFields();
      // Swaps a faulty definition in for the first field, CODE.
      FieldDefList[0] = def;
    }
  };
  // Minimum lengths: Char needs 1, Numeric needs 2 with no decimals and 3 with one, and Date must
  // be exactly 8.
  const std::pair<std::string, std::string> cases[] = {
      {"CODE,Char,0,0", "Field CODE must have Length of 1 or greater"},
      {"CODE,Numeric,1,0", "Field CODE must have Length of 2 or greater"},
      {"CODE,Numeric,2,1", "Field CODE must have Length of 3 or greater"},
      {"CODE,Date,10,0", "Field CODE must have Length of 8"},
  };
  for (const auto& [def, message] : cases) {
    Faulty table;
    table.def = def;
    table.SetupTable(0, 1, 512, "People", dir.path());
    table.OpenTable();
    EXPECT_EQ(MessageOf([&] { table.CheckStructure(); }), message);
  }
  // A valid definition that only differs from the file (12 against 10) is reported as false, not
  // thrown.
  Faulty other_length;
  other_length.def = "CODE,Char,12,0";
  other_length.SetupTable(0, 1, 512, "People", dir.path());
  other_length.OpenTable();
  EXPECT_FALSE(other_length.CheckStructure());
}

// A process killed with a day's table open leaves its journal and lock files;
// the purge of old tables takes them with the table, and leaves a table that
// another process still has open whole, companions and all.
TEST_F(MaintenanceTest, PurgeRemovesOldTablesWithTheirCompanionsUnlessInUse) {
  const pid_t killed = test::ForkChild([&] {
    PeopleTable people;
    people.Open(dir.path());
    people.Add("P1", "one");
    raise(SIGKILL);
    return 0;
  });
  EXPECT_EQ(test::WaitChild(killed), 128 + SIGKILL);
  // The killed child leaves the WAL, shared-memory and lock files behind.
  const std::string lock_file = dir.path() + ".PEOPLE.ADT.lock";
  for (const std::string& file : {Path() + "-wal", Path() + "-shm", lock_file})
    ASSERT_TRUE(test::Exists(file)) << file << " not left by the killed process";
  // Dating the table 70 days back makes it older than the purge's 60-day limit.
  test::SetModificationTime(Path(), test::NoonDaysAgo(70));

  {
    PeopleTable holder;
    holder.Open(dir.path());
    // While holder has the table open, the purge leaves it, and its row, in place.
    PurgeTables(dir.path(), "*.adt", 60);
    EXPECT_TRUE(test::Exists(Path()));
    EXPECT_EQ(holder.RecordCount(), 1);
  }
  // The date is set again before the second purge, this time with no holder left.
  test::SetModificationTime(Path(), test::NoonDaysAgo(70));
  PurgeTables(dir.path(), "*.adt", 60);
  for (const std::string& file : {Path(), Path() + "-wal", Path() + "-shm", lock_file})
    EXPECT_FALSE(test::Exists(file)) << file;
}

TEST_F(MaintenanceTest, NoMemoFileIsWrittenBesideATable) {
  MakePeople(0);
  PeopleTable people;
  people.SetupTable(0, 1, 512, "People", dir.path());
  // CreateMemoFile writes no ADM file beside the table.
  people.CreateMemoFile();
  EXPECT_FALSE(FileFound(dir.path() + "PEOPLE.ADM"));
}

TEST_F(MaintenanceTest, CreateDbWithoutFieldsTouchesNothing) {
  TOrbAdsTable table;
  table.SetupTable(0, 1, 512, "Empty", dir.path());
  EXPECT_EQ(MessageOf([&] { table.CreateDB(); }), "CreateDB: No fields defined");
  EXPECT_FALSE(test::Exists(dir.path() + "EMPTY.ADT"));
}

TEST_F(MaintenanceTest, AnAbortedRebuildLeavesTheTableClosed) {
  MakePeople(2);
  PeopleTable people;
  people.SetupTable(0, 1, 512, "People", dir.path());
  people.AddIndex("PRIMARY", "CODE", "", true);
  // The abort switch is static and shared by all tables, so it is reset before the retry. An
  // aborted Reindex throws and leaves the table inactive, and the next Reindex opens it.
  TOrbAdsTable::SetMaintenanceAbort(true);
  EXPECT_THROW(people.Reindex(), EAdsDatabaseError);
  TOrbAdsTable::SetMaintenanceAbort(false);
  EXPECT_FALSE(people.Active());
  people.Reindex();
  EXPECT_TRUE(people.Active());
}

}  // namespace
}  // namespace velm
