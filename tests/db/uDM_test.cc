/*
 * Exercises the data module TDM and the shared ADS connection. Constructing TDM builds one
 * inactive table object per table class in a fixed order, plus ten arrays. A factory passed to the
 * constructor can supply the object for a class name. Destroying the module closes the tables it
 * holds and carries on past a close that throws. OpenAdsConnection checks the host root and
 * dictionary settings before it connects. FreeAdsConnection releases the connection, after which
 * AdsConnection() is null.
 */
#include "db/uDM.h"

#include <gtest/gtest.h>

#include "db/AdsEngine.h"
#include "db/AdsTableLock.h"
#include "db/DbTestUtil.h"
#include "db/TableEngine.h"

namespace velm {
namespace {

using test::MessageOf;

class DataModuleTest : public test::DbTest {};

TEST_F(DataModuleTest, CreatesOneObjectPerTableClassAndTenArrays) {
  TDM dm;
  // The count and the names at positions 0, 10, 22 and last pin both how many table classes exist
  // and their order, so adding or moving a class means updating these.
  ASSERT_EQ(dm.Tables().size(), 56u);
  EXPECT_EQ(dm.Tables().front()->ClassName(), "Address_Table");
  EXPECT_EQ(dm.Tables()[10]->ClassName(), "CommLog_Table");
  EXPECT_EQ(dm.Tables()[22]->ClassName(), "JobCtrl_Table");
  EXPECT_EQ(dm.Tables().back()->ClassName(), "DocumentHistory_Table");
  for (const auto& table : dm.Tables()) EXPECT_FALSE(table->Active()) << table->ClassName();
  // Lookup by class name ignores case and yields the same object the typed accessor returns, while
  // an unknown name throws rather than giving null.
  EXPECT_EQ(&dm.Table("jobctrl_table"), &dm.JobCtrl());
  EXPECT_THROW(dm.Table("Nope_Table"), EVelmError);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(dm.Array(i).Capacity(), 25);
    EXPECT_FLOAT_EQ(dm.Array(i).AllocGrowthRate(), 5.0f);
    EXPECT_FALSE(dm.Array(i).InsertionOrder());
  }
  EXPECT_THROW(dm.Array(10), EVelmError);
}

// A table whose close always fails.
struct StubbornTable : test::PeopleTable {
  void CloseTable() override { throw EVelmError("close failed"); }
};

TEST_F(DataModuleTest, DestructionClosesEveryOpenTableEvenWhenOneCloseFails) {
  const std::string logs = dir.path() + "logs/";
  {
    // The factory is asked per class name, and nullptr keeps the module's own object. So only the
    // Address_Table slot holds the stub, which the next lookup reaches under the name PeopleTable.
    TDM dm([](const std::string& name) -> std::unique_ptr<TOrbAdsTable> {
      if (name == "Address_Table") return std::make_unique<StubbornTable>();
      return nullptr;
    });
    // Opening the stub makes the module attempt its throwing close when it is destroyed.
    static_cast<StubbornTable&>(dm.Table("PeopleTable")).Open(dir.path());
    dm.JobCtrl().OpenJobCtrl(0, dir.path());
    dm.CommLog().OpenCommLog(0, logs, "261214");
    ASSERT_TRUE(test::Exists(dir.path() + ".JOBCTRL.ADT.lock"));
  }
  // Every table is closed: no lock file is left and each opens exclusive.
  for (const std::string& path :
       {dir.path() + "PEOPLE.ADT", dir.path() + "JOBCTRL.ADT", logs + "261214.ADT"}) {
    // All three files, the stub's PEOPLE.ADT among them, must be free: no lock file is left and an
    // exclusive open succeeds.
    EXPECT_FALSE(test::Exists(AdsTableLock::LockPathFor(path))) << path;
    EXPECT_NO_THROW(TableEngine().Open(path, true)) << path;
  }
}

TEST_F(DataModuleTest, OpenAdsConnectionChecksItsSettingsAndTheDictionary) {
  FreeAdsConnection();
  Globals().gHostRoot_Path = "";
  Globals().gDataDictionary = "VelmoriaShared.add";
  EXPECT_EQ(MessageOf(OpenAdsConnection), "OpenAdsConnection: gHostRoot_Path is blank");
  EXPECT_EQ(AdsConnection(), nullptr);
  Globals().gHostRoot_Path = dir.path();
  // A value of only a space counts as blank, just like an empty one.
  Globals().gDataDictionary = " ";
  EXPECT_EQ(MessageOf(OpenAdsConnection), "OpenAdsConnection: gDataDictionary is blank");
  EXPECT_EQ(AdsConnection(), nullptr);

  Globals().gDataDictionary = "VelmoriaShared.add";
  Globals().ADSPassword = "hunter2";
  try {
    OpenAdsConnection();
    FAIL() << "connected without a dictionary";
  } catch (const EAdsDatabaseError& e) {
    EXPECT_EQ(e.code(), ads_code::kFileNotFound);
    // The error text must not carry the password.
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
  // Unlike a failed settings check, a failed connect leaves a connection object behind, only not
  // connected.
  ASSERT_NE(AdsConnection(), nullptr);
  EXPECT_FALSE(AdsConnection()->Connected());

  test::WriteFile(dir.path() + "system/shared/VelmoriaShared.add", "dictionary");
  // The dictionary is looked up under system/shared of the host root. Only server type 1 turns
  // AllowRemote on, while types 0 and 3 leave it off.
  for (const auto& [server_type, remote] : {std::pair{0, false}, {1, true}, {3, false}}) {
    Globals().ServerType = server_type;
    OpenAdsConnection();
    TAdsConnection* connection = AdsConnection();
    EXPECT_TRUE(connection->Connected());
    EXPECT_EQ(connection->Name, "Velmoria");
    EXPECT_EQ(connection->ConnectPath, dir.path() + "system/shared/VelmoriaShared.add");
    EXPECT_EQ(connection->AllowRemote, remote) << server_type;
  }
  FreeAdsConnection();
  EXPECT_EQ(AdsConnection(), nullptr);
  // The password is a global, so it is cleared for the tests that follow.
  Globals().ADSPassword.clear();
}

}  // namespace
}  // namespace velm
