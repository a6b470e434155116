/*
 * Tests everyday use of TOrbAdsTable on a PEOPLE table. Covered are file naming, switching between
 * indexes and natural order, and key lookups. Also covered are the edit and post states with their
 * record locks, setter errors, how values are stored and read back, memo name=value lines, field
 * definitions and the refusal of table passwords. The fixture opens the table and adds three rows
 * whose insertion order, code order and name order all differ, so each order shows when the table
 * is walked. MessageOf captures the text of a thrown error.
 */
#include "db/zADS.h"

#include <gtest/gtest.h>

#include "db/AdsEngine.h"
#include "db/DbTestUtil.h"
#include "util/FolderWalk.h"

namespace velm {
namespace {

using test::MessageOf;
using test::PeopleTable;
using test::RawDb;

class TableTest : public test::DbTest {
 protected:
  // Rows B2 Bravo, A1 Charlie and C3 Alpha give natural order B2 A1 C3, PRIMARY order A1 B2 C3 and
  // BYNAME order C3 B2 A1. The empty name selects PRIMARY.
  void SetUp() override {
    DbTest::SetUp();
    people.Open(dir.path());
    people.Add("B2", "Bravo", 2);
    people.Add("A1", "Charlie", 1);
    people.Add("C3", "Alpha", 3);
    people.SetIndexName("");
  }
  std::string Path() const { return dir.path() + "PEOPLE.ADT"; }
  // Walks from First to Eof in the current order and leaves the table at Eof.
  std::vector<std::string> WalkCodes() {
    std::vector<std::string> codes;
    for (people.First(); !people.Eof(); people.Next()) codes.push_back(people.vStr("CODE"));
    return codes;
  }
  PeopleTable people;
};

TEST_F(TableTest, SetupTableNamesTheTableFile) {
  // The name is trimmed and uppercased, and .ADT is added only when no extension is given.
  const std::pair<std::string, std::string> cases[] = {
      {"JobCtrl", "JOBCTRL.ADT"},
      {"261214", "261214.ADT"},
      {"log.dbf", "LOG.DBF"},
      {" spaced ", "SPACED.ADT"},
  };
  TOrbAdsTable table;
  for (const auto& [given, expected] : cases) {
    table.SetupTable(0, 1, 512, given, dir.path() + "sub");
    EXPECT_EQ(table.TableName(), expected);
    EXPECT_EQ(table.TablePath, dir.path() + "sub/");  // case kept, slash added
    EXPECT_EQ(table.DatabaseName(), table.TablePath);
  }
  EXPECT_TRUE(test::Exists(dir.path() + "sub"));  // created for a local server
}

TEST_F(TableTest, ANewTableComesWithItsIndexesAndNoRepairEntry) {
  // SetUp created the table: its indexes are there and nothing was repaired.
  EXPECT_EQ(RawDb(Path()).Value("SELECT count(*) FROM sqlite_schema WHERE name = 'BYNAME'"), "1");
  EXPECT_FALSE(FileFound(dir.path() + "*.1")) << "a new table is not a repair";
}

TEST_F(TableTest, IndexOrderAndNaturalOrder) {
  EXPECT_EQ(people.CurrentIndex, "PRIMARY");
  EXPECT_EQ(WalkCodes(), (std::vector<std::string>{"A1", "B2", "C3"}));
  people.SetIndexName("byname");
  EXPECT_EQ(people.CurrentIndex, "BYNAME");
  EXPECT_EQ(WalkCodes(), (std::vector<std::string>{"C3", "B2", "A1"}));
  people.SetIndexName("Natural");
  EXPECT_EQ(people.CurrentIndex, "");
  EXPECT_EQ(WalkCodes(), (std::vector<std::string>{"B2", "A1", "C3"}));
}

// Each case first moves off the first record with Next, which shows that SetIndexName returns to
// it. Names ignore case and trailing spaces, and natural means no index.
TEST_F(TableTest, SetIndexNameLeavesTheFirstRecordCurrent) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "A1"}, {"PRIMARY  ", "A1"}, {"byname", "C3"}, {"natural", "B2"}, {"byname", "C3"},
  };
  for (const auto& [name, first] : cases) {
    people.Next();
    people.SetIndexName(name);
    EXPECT_EQ(people.vStr("CODE"), first) << "'" << name << "'";
  }
  // This error gives the index name uppercased, whereas GetIndexOrder's error keeps it as passed.
  // GetIndexOrder is the position in IndexDefs, with BYNAME second at 1.
  EXPECT_EQ(MessageOf([&] { people.SetIndexName("nope"); }),
            "SetIndexName: Table " + Path() + " does not have an index named: NOPE");
  EXPECT_EQ(people.GetIndexOrder("byname"), 1);
  EXPECT_EQ(MessageOf([&] { people.GetIndexOrder("nope"); }),
            "GetIndexOrder: Indexname not found in IndexDefs: nope");
}

TEST_F(TableTest, FindKeyOnTheCurrentAndThePrimaryIndex) {
  EXPECT_TRUE(people.FindKey({"C3"}));
  EXPECT_EQ(people.vStr("NAME"), "Alpha");
  EXPECT_FALSE(people.FindKey({"C"}));   // whole keys only
  EXPECT_EQ(people.vStr("CODE"), "C3");  // a miss keeps the current record
  people.SetIndexName("BYNAME");
  EXPECT_TRUE(people.FindKey({"Charlie"}));
  EXPECT_EQ(people.vStr("CODE"), "A1");
  // FindPriKey switches the current index to PRIMARY before it seeks.
  EXPECT_TRUE(people.FindPriKey({"B2"}));
  EXPECT_EQ(people.CurrentIndex, "PRIMARY");
  EXPECT_EQ(people.vStr("NAME"), "Bravo");
}

TEST_F(TableTest, FindKeyMeetingAMissingIndexRebuildsTheIndexesOnce) {
  people.SetIndexName("BYNAME");
  RawDb(Path()).Exec("DROP INDEX BYNAME");  // an operator's slip while we hold the table
  // The missing index makes FindKey rebuild the indexes and retry, and BYNAME stays current.
  EXPECT_TRUE(people.FindKey({"Bravo"}));
  EXPECT_EQ(people.vStr("CODE"), "B2");
  EXPECT_EQ(people.CurrentIndex, "BYNAME");
  EXPECT_EQ(RawDb(Path()).Value("SELECT count(*) FROM sqlite_schema WHERE name = 'BYNAME'"), "1");
  EXPECT_TRUE(FileFound(dir.path() + "*.1"));  // "Reindexed" noted in the error file

  // The primary lookup does not repair: the failure passes on.
  RawDb(Path()).Exec("DROP INDEX \"PRIMARY\"");
  try {
    people.FindPriKey({"A1"});
    FAIL() << "found without its index";
  } catch (const EAdsDatabaseError& e) {
    EXPECT_EQ(e.code(), ads_code::kIndexDamaged);
  }
}

TEST_F(TableTest, GetPriKeyIsThePaddedKeyOutsideInsertState) {
  ASSERT_TRUE(people.FindKey({"B2"}));
  EXPECT_EQ(people.GetPriKey(), "B2        ");  // CODE is C 10
  people.Append();
  // In insert state there is no key yet, so GetPriKey is empty.
  EXPECT_EQ(people.GetPriKey(), "");
  people.Cancel();
  PeopleTable bare;
  // Opened with false as the second argument, the table has no indexes, so there is no primary key
  // to pad and no index to select.
  bare.Open(dir.path() + "bare/", false);
  EXPECT_EQ(bare.GetPriKey(), "");
  bare.SetIndexName("PRIMARY");  // no indexes: nothing happens
  EXPECT_EQ(bare.CurrentIndex, "");
}

TEST_F(TableTest, SettersStartAnEditAndGettersNever) {
  ASSERT_TRUE(people.FindKey({"A1"}));
  EXPECT_EQ(people.vStr("NAME"), "Charlie");
  EXPECT_EQ(people.State(), DatasetState::kBrowse);
  people.sStr("name", "Delta");
  EXPECT_EQ(people.State(), DatasetState::kEdit);
  EXPECT_EQ(people.vStr("NAME"), "Delta");  // the edit buffer

  // The record is locked meanwhile: another table object cannot have it.
  PeopleTable other;
  other.Open(dir.path());
  other.LockTimeout = 0;
  ASSERT_TRUE(other.FindKey({"A1"}));
  // With LockTimeout 0 the other object gives up at once, and the message carries the padded key.
  EXPECT_EQ(MessageOf([&] { other.Edit(); }),
            "RLock: Unable to lock record for table: PEOPLE.ADT after 0 seconds. Key=A1        ");
  people.PostRec();
  EXPECT_EQ(people.State(), DatasetState::kBrowse);
  other.Edit();  // free again once posted
  EXPECT_EQ(other.vStr("NAME"), "Delta");
  other.Cancel();
}

TEST_F(TableTest, PostRecNeedsEditStateAndPostInBrowseDoesNothing) {
  // In browse state Post does nothing, while PostRec throws with code 1.
  people.Post();
  EXPECT_EQ(MessageOf([&] { people.PostRec(); }),
            "Dataset not in edit mode. Routine=POSTREC Table=" + Path());
  try {
    people.PostRec();
  } catch (const EAdsDatabaseError& e) {
    EXPECT_EQ(e.code(), 1);
  }
  // The routine and field names appear uppercased in the message.
  EXPECT_EQ(MessageOf([&] { people.RequireEditState("Heartbeat", "activedate"); }),
            "Dataset not in edit mode. Routine=HEARTBEAT Field=ACTIVEDATE Table=" + Path());
}

TEST_F(TableTest, ClosedTablesFailInCheckOpen) {
  people.CloseTable();
  EXPECT_EQ(MessageOf([&] { people.vStr("CODE"); }),
            "Cannot perform this operation (vStr) on a closed dataset (" + Path() + ")");
  EXPECT_EQ(MessageOf([&] { people.sInt("COUNT", 1); }),
            "Cannot perform this operation (sInt) on a closed dataset (" + Path() + ")");
  TOrbAdsTable unnamed;
  // With no table path the message names the class instead.
  EXPECT_EQ(MessageOf([&] { unnamed.Edit(); }),
            "Cannot perform this operation (Edit) on a closed dataset (TOrbAdsTable)");
}

TEST_F(TableTest, AppendOnAClosedTableGivesUpAfterTheTimeout) {
  people.CloseTable();
  people.LockTimeout = 0;
  // Append on a closed table retries until LockTimeout runs out, so with 0 it fails at the first
  // attempt.
  EXPECT_EQ(MessageOf([&] { people.Append(); }),
            "Unable to do Append for table: PEOPLE.ADT after 0 seconds");
}

TEST_F(TableTest, SetterFailuresNameTheFieldAndTheValue) {
  ASSERT_TRUE(people.FindKey({"A1"}));
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // A missing field and a value the field cannot hold (an impossible date, 123456 for COUNT of
  // length 5) all report the field as not defined. After a carriage return the message adds the
  // value: a real with two decimals, and nothing for sBool.
  const Case cases[] = {
      {[&] { people.sStr("nope", "x"); }, "Field NOPE not defined in PEOPLE.ADT\rString Value=x"},
      {[&] { people.sInt("NOPE", 12); }, "Field NOPE not defined in PEOPLE.ADT\rInteger Value=12"},
      {[&] { people.sReal("nope", 2.5); }, "Field NOPE not defined in PEOPLE.ADT\rReal Value=2.50"},
      {[&] { people.sBool("nope", true); }, "Field NOPE not defined in PEOPLE.ADT"},
      {[&] { people.sStr("DAY", "13/45/2026"); },
       "Field DAY not defined in PEOPLE.ADT\rString Value=13/45/2026"},
      {[&] { people.sInt("COUNT", 123456); },
       "Field COUNT not defined in PEOPLE.ADT\rInteger Value=123456"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf(c.call), c.message);
  }
  EXPECT_EQ(people.State(), DatasetState::kEdit);  // the caller must cancel or post
  people.Cancel();
  // A getter throws for an unknown field as well.
  EXPECT_THROW(people.vStr("nope"), EVelmError);
}

TEST_F(TableTest, FieldValuesRoundTripThroughTheFile) {
  ASSERT_TRUE(people.FindKey({"A1"}));
  people.sStr("DAY", "12/14/2026");
  people.sBool("FLAG", true);
  people.sReal("RATE", 12.345);
  people.sStr("NOTES", "sitelist=S1,S2\r\nmode=fast");
  people.PostRec();

  RawDb raw(Path());
  // Stored forms: the date as 2026-12-14, true as 1, and RATE rounded to its two decimals, so
  // 12.345 becomes 12.35.
  EXPECT_EQ(raw.Value("SELECT DAY, FLAG, RATE, COUNT FROM PEOPLE WHERE CODE = 'A1'"),
            "2026-12-14|1|12.35|1");
  people.Refresh();
  EXPECT_EQ(people.vStr("DAY"), "12/14/2026");
  EXPECT_TRUE(people.vBool("FLAG"));
  EXPECT_DOUBLE_EQ(people.vReal("RATE"), 12.35);
  EXPECT_EQ(people.vInt("COUNT"), 1);

  // Clear stores NULL, which reads back as an empty string.
  people.Clear("DAY");
  people.Post();
  EXPECT_EQ(raw.Value("SELECT DAY FROM PEOPLE WHERE CODE = 'A1'"), "<null>");
  EXPECT_EQ(people.vStr("DAY"), "");
}

// A posted new record is the current one, read as the file holds it: the
// stored form of what was set, the defaults of what was not.
TEST_F(TableTest, AppendedRecordIsCurrentAsStored) {
  people.SetIndexName("PRIMARY");
  people.Append();
  people.sStr("CODE", "B3");
  people.sReal("RATE", 2.5);
  people.PostRec();
  // After posting, the new row is current and unset fields read as their stored defaults. Next
  // from B3 in PRIMARY order reaches C3.
  EXPECT_EQ(people.vStr("CODE"), "B3");
  EXPECT_EQ(people.vStr("NAME"), "");
  EXPECT_DOUBLE_EQ(people.vReal("RATE"), 2.5);
  EXPECT_FALSE(people.vBool("FLAG"));
  people.Next();
  EXPECT_EQ(people.vStr("CODE"), "C3");

  // Changed by another table object before anything was read: the fields
  // are those on disk.
  people.Append();
  people.sStr("CODE", "D4");
  people.sStr("NAME", "Delta");
  people.PostRec();
  // An outside update made right after posting shows up at the next read, and the following edit
  // writes over it.
  RawDb(Path()).Exec("UPDATE PEOPLE SET NAME = 'Echo' WHERE CODE = 'D4'");
  EXPECT_EQ(people.vStr("NAME"), "Echo");
  people.sStr("NAME", "Foxtrot");
  people.PostRec();
  EXPECT_EQ(RawDb(Path()).Value("SELECT NAME FROM PEOPLE WHERE CODE = 'D4'"), "Foxtrot");
}

TEST_F(TableTest, MemoStrReadsNameValueLines) {
  ASSERT_TRUE(people.FindKey({"A1"}));
  // Five lines come from mixed line ends. Lookup ignores case, an empty value gives the default,
  // and the first of two equal names wins (mode reads fast). A line without an equals sign names
  // nothing.
  people.sStr("NOTES", "SiteList=S1,S2\r\nempty=\nMode=fast\rmode=slow\nnoequals");
  people.Post();
  people.SaveMemoToStrings("notes");
  EXPECT_EQ(people.MemoValues.size(), 5u);
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"sitelist", "", "S1,S2"},   {"SITELIST", "x", "S1,S2"}, {"empty", "dflt", "dflt"},
      {"missing", "dflt", "dflt"}, {"mode", "", "fast"},       {"noequals", "d", "d"},
  };
  for (const auto& [name, def, expected] : cases) {
    EXPECT_EQ(people.MemoStr(name, def), expected) << name;
  }
}

// The service and jobctl's editor split a memo the same way.
TEST(MemoLinesTest, BreakAtEveryKindOfLineEndAndNotAfterTheLast) {
  // A final line end adds no empty line, while \n\r counts as two line ends and so yields an empty
  // line between a and b.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"a=1", {"a=1"}},
      {"a=1\r\n", {"a=1"}},
      {"\r\n", {""}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\rb\nc", {"a", "b", "c"}},
  };
  for (const auto& [memo, lines] : cases) EXPECT_EQ(MemoLines(memo), lines) << memo;
  // A name matches, ignoring case, only when the line holds it followed directly by an equals
  // sign, not as a prefix of a longer name.
  EXPECT_TRUE(MemoLineNames("SiteList=S1", "sitelist"));
  EXPECT_TRUE(MemoLineNames("SiteList=", "SITELIST"));
  EXPECT_FALSE(MemoLineNames("SiteList", "sitelist"));
  EXPECT_FALSE(MemoLineNames("SiteLists=S1", "sitelist"));
}

TEST_F(TableTest, AddFieldRefusesLengthZeroExceptForDoubles) {
  TOrbAdsTable table;
  EXPECT_EQ(MessageOf([&] { table.AddField("size", 'C', 0, 0); }),
            "Field definition cannot have a Length of zero. Field=SIZE");
  // Only Double ('e') may have length 0. An unknown type letter leaves the type name empty, and
  // field names are uppercased.
  table.AddField("amount", 'e', 0, 0);
  table.AddField("when", 'D', 8, 0);
  table.AddField("odd", 'X', 3, 0);
  EXPECT_EQ(table.FieldDefString(), "AMOUNT,Double,0,0;WHEN,Date,8,0;ODD,,3,0");
}

TEST_F(TableTest, TablePasswordIsRefusedByTheEngine) {
  PeopleTable secret;
  secret.SetupTable(0, 1, 512, "People", dir.path());
  secret.TablePassword = "s3cret";
  try {
    secret.OpenDB();
    FAIL() << "opened an encrypted table";
  } catch (const EAdsDatabaseError& e) {
    // The engine refuses encryption with kNoEncryption, and its message leaves the password out.
    EXPECT_EQ(e.code(), ads_code::kNoEncryption);
    EXPECT_NE(std::string(e.what()).find("encryption is not offered"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  }
  EXPECT_FALSE(secret.Active());
}

}  // namespace
}  // namespace velm
