// What every table engine must do the same way, run on each engine: SQLite
// files, and tables on a throwaway PostgreSQL cluster.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/AdsPgEngine.h"
#include "db/DbTestUtil.h"
#include "db/TableEngine.h"
#include "support/ChildProcess.h"
#include "support/PgCluster.h"
#include "util/FileOps.h"
#include "util/Utf8Text.h"

namespace velm {
namespace {

using test::PeopleTable;

int CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EAdsDatabaseError& e) {
    return e.code();
  }
  return 0;
}

class EngineBehaviourTest : public test::DbTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (OnServer()) {
      conninfo_ = test::PgCluster::Shared().NewDatabase();
      SetTableEngine(std::make_unique<AdsPgEngine>(conninfo_, "", dir.path()));
    }
    folder_ = dir / "system/shared/";
  }
  void TearDown() override { SetTableEngine(nullptr); }

  bool OnServer() const { return GetParam() == "PostgreSQL"; }
  std::string PeoplePath() const { return folder_ + "PEOPLE.ADT"; }

  // The engine code another process meets opening the table (0: it opened).
  // On the server another engine object has connections of its own, as
  // another machine would.
  int OpenElsewhere(const std::string& path, bool exclusive) {
    if (OnServer()) {
      AdsPgEngine other(conninfo_, "", dir.path());
      return CodeOf([&] { other.Open(path, exclusive); });
    }
    const int status = test::WaitChild(test::ForkChild([&] {
      const int code = CodeOf([&] { TableEngine().Open(path, exclusive); });
      return code == 0 ? 0 : code == ads_code::kTableInUse ? 1 : 2;
    }));
    return status == 0 ? 0 : status == 1 ? ads_code::kTableInUse : -status;
  }

  // Another process holding record `rowid` of the table until it is killed:
  // psql on the server, a process of ours on files.
  std::unique_ptr<test::ChildProcess> HoldRecordElsewhere(const std::string& path, int64_t rowid) {
    if (OnServer()) {
      AdsPgEngine::Entry entry;
      AdsPgEngine lookup(conninfo_, "", dir.path());
      auto conn = lookup.Connect();
      EXPECT_TRUE(lookup.Lookup(*conn, path, entry));
      test::ChildOptions psql;
      psql.program = "/usr/bin/psql";
      // The check lets the server see the client die in the middle of its sleep.
      psql.args = {"-X", "-q", conninfo_, "-c",
                   "SET client_connection_check_interval = 100; SELECT pg_advisory_lock(" +
                       std::to_string(entry.id) + ", " + std::to_string(rowid) +
                       "); SELECT pg_sleep(600)"};
      return std::make_unique<test::ChildProcess>(psql);
    }
    const std::string ready = dir / "holder.ready";
    const pid_t pid = test::ForkChild([&] {
      auto handle = TableEngine().Open(path, false);
      while (handle->Rowid() != rowid) handle->Next();
      handle->Edit();
      test::WriteFile(ready, "1");
      pause();
      return 0;
    });
    holder_pid_ = pid;
    EXPECT_TRUE(test::WaitUntil([&] { return test::Exists(ready); }, std::chrono::seconds(20)));
    return nullptr;
  }
  void KillHolder(std::unique_ptr<test::ChildProcess>& psql) {
    if (psql) {
      psql->Signal(SIGKILL);
      psql->WaitExit(std::chrono::seconds(20));
    } else {
      kill(holder_pid_, SIGKILL);
      test::WaitChild(holder_pid_);
    }
  }

  // Drops a stored index behind the engine's back, as a damaged file would.
  void DamageIndex(const std::string& name) {
    if (OnServer()) {
      test::PgCluster& cluster = test::PgCluster::Shared();
      std::string sqlname = cluster.Psql(
          conninfo_, "SELECT sqlname FROM velm_indexdefs WHERE name = '" + AdsUpper(name) + "'");
      sqlname.erase(sqlname.find_last_not_of('\n') + 1);
      cluster.Psql(conninfo_, "DROP INDEX " + QuoteIdent(sqlname));
    } else {
      test::RawDb(PeoplePath()).Exec("DROP INDEX " + QuoteIdent(AdsUpper(name)));
    }
  }

  std::string conninfo_;
  std::string folder_;
  pid_t holder_pid_ = -1;
};

INSTANTIATE_TEST_SUITE_P(Engines, EngineBehaviourTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return info.param; });

TEST_P(EngineBehaviourTest, MissingTableIsCreatedAndEveryFieldTypeRoundTrips) {
  EXPECT_EQ(CodeOf([&] { TableEngine().Open(PeoplePath(), false); }), ads_code::kFileNotFound);
  PeopleTable people;
  people.Open(folder_);
  people.Append();
  people.sStr("CODE", "A1");
  people.sStr("NAME", "Ann O'Neil \"x\"");
  people.sInt("COUNT", 42);
  people.sReal("RATE", 12.5);
  people.sBool("FLAG", true);
  people.sStr("DAY", "02/29/2024");
  people.sStr("NOTES", "line one\r\nline two");
  people.PostRec();
  people.Append();
  people.sStr("CODE", "B2");
  people.PostRec();
  people.CloseTable();

  PeopleTable again;
  again.Open(folder_);
  ASSERT_TRUE(again.FindKey({"A1"}));
  EXPECT_EQ(again.vStr("NAME"), "Ann O'Neil \"x\"");
  EXPECT_EQ(again.vInt("COUNT"), 42);
  EXPECT_DOUBLE_EQ(again.vReal("RATE"), 12.5);
  EXPECT_TRUE(again.vBool("FLAG"));
  EXPECT_EQ(again.vStr("DAY"), "02/29/2024");
  EXPECT_EQ(again.vStr("NOTES"), "line one\r\nline two");
  ASSERT_TRUE(again.FindKey({"B2"}));
  EXPECT_EQ(again.vStr("DAY"), "");
  EXPECT_FALSE(again.vBool("FLAG"));
  EXPECT_EQ(again.vInt("COUNT"), 0);
  EXPECT_EQ(again.RecordCount(), 2);
}

// Texts are bytes in the installation's code page, and a Windows machine of
// the suite sends Windows-1252 ("M\xfcller"). Files keep the bytes; the server
// (UTF8) keeps what they mean, as UTF-8. Nothing is refused, and the key as
// the program has it still finds its record.
TEST_P(EngineBehaviourTest, AnyBytesAreStoredAndFoundByTheirKey) {
  using namespace std::string_literals;
  std::string every_byte;
  for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"M\xfcller", "Fran\xe7oise \x80 \x93quoted\x94"},
      {"UTF8", "M\xc3\xbcller \xe2\x82\xac"},
      {"NUL", "a\0b"s},
      {"ALL", every_byte},
  };
  PeopleTable people;
  people.Open(folder_);
  for (const auto& [code, text] : rows) {
    people.Append();
    people.sStr("CODE", code);
    people.sStr("NOTES", text);
    people.PostRec();
  }
  people.CloseTable();
  people.Open(folder_);
  for (const auto& [code, text] : rows) {
    ASSERT_TRUE(people.FindKey({code})) << code;
    const std::string expected = OnServer() ? AsUtf8(text) : text;
    EXPECT_EQ(people.vStr("CODE"), OnServer() ? AsUtf8(code) : code);
    // Files hold a NUL as it is; the server cannot, and keeps U+FFFD in its place.
    EXPECT_EQ(people.vStr("NOTES"), expected) << code;
  }
}

TEST_P(EngineBehaviourTest, IndexOrderAndFindKeyMatchWholeValues) {
  PeopleTable people;
  people.Open(folder_);
  people.Add("C", "Carol");
  people.Add("A", "Bob");
  people.Add("AB", "Alice");
  std::vector<std::string> codes;
  for (people.First(); !people.Eof(); people.Next()) codes.push_back(people.vStr("CODE"));
  EXPECT_EQ(codes, (std::vector<std::string>{"A", "AB", "C"}));
  people.SetIndexName("BYNAME");
  codes.clear();
  for (people.First(); !people.Eof(); people.Next()) codes.push_back(people.vStr("CODE"));
  EXPECT_EQ(codes, (std::vector<std::string>{"AB", "A", "C"}));
  people.SetIndexName("PRIMARY");
  EXPECT_TRUE(people.FindKey({"AB"}));
  EXPECT_EQ(people.vStr("NAME"), "Alice");
  EXPECT_FALSE(people.FindKey({"Z"}));
}

// A reader that comes back for what was added since it last looked, in the
// order it was added, whatever index the table is walked in.
TEST_P(EngineBehaviourTest, ReadAfterGivesTheRecordsAddedSinceInTheirOrder) {
  PeopleTable people;
  people.Open(folder_);
  people.Add("C", "Carol");
  people.Add("A", "Ann");
  people.SetIndexName("PRIMARY");
  people.First();
  std::vector<std::string> seen;
  int64_t last = 0;
  const auto read = [&](size_t limit) {
    return people.ReadAfter(last, limit, {"name", "CODE"},
                            [&](int64_t rowid, const std::vector<std::string>& texts) {
                              EXPECT_GT(rowid, last);
                              last = rowid;
                              seen.push_back(texts[0] + "/" + texts[1]);
                            });
  };
  EXPECT_EQ(read(100), 2u);
  people.Add("B", "Bob");
  people.Add("AB", "Alice");
  people.First();
  EXPECT_EQ(read(1), 1u);
  EXPECT_EQ(read(100), 1u);
  EXPECT_EQ(read(100), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"Carol/C", "Ann/A", "Bob/B", "Alice/AB"}));
  EXPECT_EQ(people.vStr("CODE"), "A");  // the current record stays
  EXPECT_THROW(people.ReadAfter(0, 1, {"NOSUCH"}, [](int64_t, const auto&) {}), std::exception);
}

TEST_P(EngineBehaviourTest, PostWritesOnlyTheFieldsSetSoOtherWritersKeepTheirs) {
  PeopleTable first, second;
  first.Open(folder_);
  first.Add("K", "Kim", 1);
  second.Open(folder_);
  ASSERT_TRUE(first.FindKey({"K"}));
  ASSERT_TRUE(second.FindKey({"K"}));
  first.sStr("NAME", "Kimberly");
  first.Post();
  second.sInt("COUNT", 7);  // read before the first post, writes COUNT only
  second.Post();
  PeopleTable check;
  check.Open(folder_);
  ASSERT_TRUE(check.FindKey({"K"}));
  EXPECT_EQ(check.vStr("NAME"), "Kimberly");
  EXPECT_EQ(check.vInt("COUNT"), 7);
}

// A log's rows of one instruction reach the table together: another reader
// sees none of them before the commit, all after it; a rollback, a failed
// commit or a close before it leaves none. An autoincrement field numbered
// inside it (the engine's own transaction) is part of it.
TEST_P(EngineBehaviourTest, TransactionPostsItsRecordsTogetherOrNone) {
  PeopleTable writer, reader;
  writer.extra_fields = {"SEQ,A,4"};
  writer.Open(folder_);
  reader.extra_fields = writer.extra_fields;
  reader.Open(folder_);
  auto count = [&] {
    reader.Refresh();
    return reader.RecordCount();
  };
  writer.BeginTransaction();
  EXPECT_TRUE(writer.InTransaction());
  writer.Add("A", "Ann");
  writer.Add("B", "Bo");
  EXPECT_EQ(count(), 0);
  writer.CommitTransaction();
  EXPECT_FALSE(writer.InTransaction());
  EXPECT_EQ(count(), 2);
  ASSERT_TRUE(reader.FindKey({"B"}));
  EXPECT_EQ(reader.vInt("SEQ"), 2);

  writer.BeginTransaction();
  writer.Add("C", "Cy");
  writer.RollbackTransaction();
  EXPECT_EQ(count(), 2);
  EXPECT_FALSE(reader.FindKey({"C"}));

  // A unique key that fails the second post: the first goes back with it.
  writer.BeginTransaction();
  writer.Add("D", "Di");
  EXPECT_EQ(CodeOf([&] { writer.Add("A", "again"); }), ads_code::kKeyViolation);
  writer.Cancel();
  writer.RollbackTransaction();
  EXPECT_EQ(count(), 2);

  writer.BeginTransaction();
  writer.Add("E", "Eve");
  EXPECT_EQ(CodeOf([&] { writer.BeginTransaction(); }), ads_code::kWrongState);
  writer.CloseTable();
  EXPECT_EQ(count(), 2);
  writer.Open(folder_);
  writer.Add("F", "Fay");  // autocommit again
  EXPECT_EQ(count(), 3);
}

TEST_P(EngineBehaviourTest, RecordLockedByAnotherTableObjectGives5035UntilPosted) {
  PeopleTable first, second;
  first.Open(folder_);
  first.Add("K", "Kim");
  second.Open(folder_);
  second.LockTimeout = 0;
  ASSERT_TRUE(first.FindKey({"K"}));
  ASSERT_TRUE(second.FindKey({"K"}));
  first.Edit();
  // Given up after the (zero) timeout, with the lock's own code: a caller may try again.
  EXPECT_EQ(CodeOf([&] { second.RLock(); }), ads_code::kRecordLocked);
  first.Post();
  EXPECT_EQ(CodeOf([&] { second.RLock(); }), 0);
  second.Cancel();
}

TEST_P(EngineBehaviourTest, RecordHeldByAnotherProcessGives5035AndIsFreedWhenItDies) {
  PeopleTable people;
  people.Open(folder_);
  people.Add("K", "Kim");
  ASSERT_TRUE(people.FindKey({"K"}));
  auto handle = TableEngine().Open(PeoplePath(), false);
  const int64_t rowid = handle->Rowid();
  std::unique_ptr<test::ChildProcess> psql = HoldRecordElsewhere(PeoplePath(), rowid);
  // Edit, and when it went through (the holder not there yet) cancel again.
  auto edit_code = [&] {
    const int code = CodeOf([&] { handle->Edit(); });
    if (code == 0) handle->Cancel();
    return code;
  };
  ASSERT_TRUE(test::WaitUntil([&] { return edit_code() == ads_code::kRecordLocked; },
                              std::chrono::seconds(20)));
  KillHolder(psql);
  ASSERT_TRUE(test::WaitUntil([&] { return edit_code() == 0; }, std::chrono::seconds(20)));
  handle->Edit();
  handle->SetText("NAME", "Kimmy");
  handle->Post();
  handle.reset();
  people.Refresh();
  EXPECT_EQ(people.vStr("NAME"), "Kimmy");
}

TEST_P(EngineBehaviourTest, ExclusiveOpensAndHoldsShutOthersOut) {
  PeopleTable people;
  people.Open(folder_);
  people.CloseTable();
  {
    auto shared = TableEngine().Open(PeoplePath(), false);
    EXPECT_EQ(OpenElsewhere(PeoplePath(), true), ads_code::kTableInUse);
    EXPECT_EQ(OpenElsewhere(PeoplePath(), false), 0);
    EXPECT_EQ(CodeOf([&] { TableEngine().HoldExclusive(PeoplePath()); }), ads_code::kTableInUse);
  }
  {
    auto hold = TableEngine().HoldExclusive(PeoplePath());
    EXPECT_EQ(OpenElsewhere(PeoplePath(), false), ads_code::kTableInUse);
    // The holder's own opens go through.
    EXPECT_NO_THROW(TableEngine().Open(PeoplePath(), true));
  }
  EXPECT_EQ(OpenElsewhere(PeoplePath(), true), 0);
}

TEST_P(EngineBehaviourTest, DamagedIndexIsFoundOnOpenAndRebuilt) {
  PeopleTable people;
  people.Open(folder_);
  people.Add("B", "Bea");
  people.Add("A", "Al");
  people.CloseTable();
  DamageIndex("byname");
  EXPECT_EQ(CodeOf([&] { TableEngine().Open(PeoplePath(), false); }), ads_code::kIndexDamaged);
  people.Open(folder_);  // reindexes
  people.SetIndexName("BYNAME");
  people.First();
  EXPECT_EQ(people.vStr("CODE"), "A");
  EXPECT_TRUE(people.CheckIndexes());
}

// Rebuilding drops and builds every index in one commit: when one cannot be
// built (a unique key the rows break), the old set stays, whole and usable.
TEST_P(EngineBehaviourTest, RebuildThatFailsLeavesTheOldIndexes) {
  PeopleTable people;
  people.Open(folder_);
  people.Add("A", "Same");
  people.Add("B", "Same");
  people.CloseTable();
  auto handle = TableEngine().Open(PeoplePath(), true);
  EXPECT_FALSE(handle->RebuildIndexes(
      {{"PRIMARY", "CODE", "", true, false}, {"BYNAME", "NAME", "", true, false}}));
  EXPECT_EQ(AdsLastError().code, ads_code::kKeyViolation) << AdsLastError().text;
  EXPECT_TRUE(AdsLastError().text.ends_with(": " + PeoplePath())) << AdsLastError().text;
  handle.reset();
  handle = TableEngine().Open(PeoplePath(), false);  // refuses missing or changed indexes
  ASSERT_EQ(handle->Indexes().size(), 2u);
  EXPECT_FALSE(handle->Indexes()[1].unique);
  EXPECT_TRUE(handle->RebuildIndexes({{"PRIMARY", "CODE", "", true, false}}));
  handle.reset();
  handle = TableEngine().Open(PeoplePath(), false);
  EXPECT_EQ(handle->Indexes().size(), 1u);
}

TEST_P(EngineBehaviourTest, RestructureKeepsEveryRecordAndAddsTheNewField) {
  PeopleTable people;
  people.Open(folder_);
  people.Add("A", "Al", 3);
  people.Add("B", "Bea", 4);
  people.CloseTable();
  PeopleTable wider;
  wider.extra_fields = {"EXTRA,C,5"};
  wider.Open(folder_);
  EXPECT_FALSE(wider.CheckStructure());
  wider.Restructure();
  wider.Open(folder_);
  EXPECT_TRUE(wider.CheckStructure());
  EXPECT_EQ(wider.RecordCount(), 2);
  ASSERT_TRUE(wider.FindKey({"B"}));
  EXPECT_EQ(wider.vInt("COUNT"), 4);
  wider.sStr("EXTRA", "xy");
  wider.Post();
  EXPECT_TRUE(TableEngine().TableExists(PeoplePath()));
  EXPECT_FALSE(TableEngine().TableExists(folder_ + "ADSTEMP.ADT"));
  EXPECT_FALSE(TableEngine().TableExists(folder_ + "PEOPLE_saved.ADT"));
}

TEST_P(EngineBehaviourTest, TablesOfAFolderAreListedAndDropped) {
  const std::string logs = dir / "system/logs/VMREMDIST/";
  // A folder name far past the server's 63-byte identifier limit.
  const std::string deep = logs + std::string(80, 'x') + "/";
  for (const std::string& path : {logs + "261214.ADT", logs + "261215.ADT", deep + "261216.ADT"}) {
    if (TableEngine().UsesFolders()) ForceDir(AdsFolderOf(path));
    TableEngine().CreateTable(path, "A,Char,4,0");
  }
  std::vector<std::string> names;
  for (const AdsTableInfo& table : TableEngine().ListTables(logs, "*.adt")) {
    names.push_back(table.name);
    EXPECT_LE(std::abs(std::time(nullptr) - table.changed), 600);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"261214.ADT", "261215.ADT"}));
  {
    // A table open elsewhere (another table object, as another process or
    // machine would hold it) stays whole.
    auto open = TableEngine().Open(logs + "261215.ADT", false);
    EXPECT_FALSE(TableEngine().DropTable(logs + "261215.ADT"));
    EXPECT_TRUE(TableEngine().TableExists(logs + "261215.ADT"));
  }
  EXPECT_TRUE(TableEngine().DropTable(logs + "261214.ADT"));
  EXPECT_FALSE(TableEngine().TableExists(logs + "261214.ADT"));
  EXPECT_TRUE(TableEngine().TableExists(deep + "261216.ADT"));
  auto handle = TableEngine().Open(deep + "261216.ADT", false);
  handle->Append();
  handle->SetText("A", "abcd");
  handle->Post();
  EXPECT_EQ(handle->RecordCount(), 1);
}

}  // namespace
}  // namespace velm
