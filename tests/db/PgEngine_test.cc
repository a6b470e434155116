// What only the database-server engine meets: the server going away and
// coming back, a server that is not there, and the data module choosing the
// engine from the server type.
#include <gtest/gtest.h>

#include "config/uGlobal.h"
#include "db/AdsPgEngine.h"
#include "db/DbTestUtil.h"
#include "db/TableEngine.h"
#include "db/uDM.h"
#include "support/PgCluster.h"

namespace velm {
namespace {

using test::PeopleTable;

class PgEngineTest : public test::DbTest {
 protected:
  void TearDown() override {
    SetTableEngine(nullptr);
    Globals().ServerType = 0;
    Globals().RemoteServer.clear();
    Globals().Keys.remote_server_password.clear();
  }
};

TEST_F(PgEngineTest, ServerRestartFailsOneOperationAndTheNextReconnects) {
  test::PgCluster cluster;  // its own: the test stops it
  const std::string conninfo = cluster.NewDatabase();
  SetTableEngine(std::make_unique<AdsPgEngine>(conninfo, "", dir.path()));
  PeopleTable people;
  people.Open(dir.path());
  people.Add("A", "Al");
  people.Add("B", "Bea");
  ASSERT_TRUE(people.FindKey({"B"}));
  cluster.Stop("immediate");
  cluster.Start();
  // The first operation meets the dead connection and says so; nothing is
  // written half.
  try {
    people.sStr("NAME", "Beatrice");
    people.Post();
    ADD_FAILURE() << "the lost connection went unnoticed";
  } catch (const EAdsDatabaseError& e) {
    EXPECT_EQ(e.code(), ads_code::kServerUnavailable) << e.what();
  }
  people.Cancel();
  // The next connects again, with the table's locks taken anew.
  ASSERT_TRUE(people.FindKey({"B"}));
  EXPECT_EQ(people.vStr("NAME"), "Bea");
  people.sStr("NAME", "Beatrice");
  people.Post();
  EXPECT_EQ(people.RecordCount(), 2);
  AdsPgEngine other(conninfo, "", dir.path());
  EXPECT_EQ(test::MessageOf([&] { other.Open(dir.path() + "PEOPLE.ADT", true); }),
            "The table is open elsewhere: " + dir.path() + "PEOPLE.ADT");
}

TEST_F(PgEngineTest, ServerThatDoesNotAnswerIsAClearErrorWithoutThePassword) {
  const test::PgCluster& cluster = test::PgCluster::Shared();
  const std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(cluster.port() + 1) + " dbname=velm user=velm";
  try {
    AdsPgEngine engine(conninfo, "Secret-Password-1", dir.path());
    FAIL() << "connected to nothing";
  } catch (const EAdsDatabaseError& e) {
    EXPECT_EQ(e.code(), ads_code::kServerUnavailable);
    const std::string text = e.what();
    EXPECT_NE(text.find("Cannot connect to the database server 127.0.0.1:" +
                        std::to_string(cluster.port() + 1) + "/velm"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Secret-Password-1"), std::string::npos) << text;
  }
}

TEST_F(PgEngineTest, DataModuleChoosesTheEngineFromTheServerType) {
  test::PgCluster cluster;  // its own: the test stops it
  GlobalSettings& g = Globals();
  g.RootFolder = dir.path();
  g.AdsIniPath = dir / "ads.ini";

  g.ServerType = 0;
  g.RemoteServer = cluster.ConnInfo();
  OpenTableEngine();
  EXPECT_EQ(TableEngine().Name(), "SQLite");

  g.ServerType = 1;
  g.RemoteServer.clear();
  EXPECT_EQ(test::MessageOf(OpenTableEngine),
            "The remote server type is set (" + dir.path() + "system/RemoteADS exists) but " +
                dir.path() +
                "ads.ini gives no database server: add RemoteServer= with a connection string to "
                "section [velmoria]");

  g.RemoteServer = cluster.ConnInfo() + " password=InTheIni";
  EXPECT_EQ(test::MessageOf(OpenTableEngine),
            "RemoteServer in " + dir.path() +
                "ads.ini holds a password: put it in the keys file as RemoteServerPassword or in "
                "libpq's password file");

  g.RemoteServer = cluster.NewDatabase();
  OpenTableEngine();
  EXPECT_EQ(TableEngine().Name(), "PostgreSQL");
  EXPECT_FALSE(TableEngine().UsesFolders());
  const RemoteServerReport report = ProbeRemoteServer();
  EXPECT_EQ(report.server.find("password"), std::string::npos);
  EXPECT_EQ(report.answer.rfind("yes (PostgreSQL ", 0), 0u) << report.answer;

  cluster.Stop();
  const RemoteServerReport down = ProbeRemoteServer();
  cluster.Start();
  EXPECT_EQ(down.answer.rfind("no: Cannot connect to the database server", 0), 0u) << down.answer;
}

TEST(PgConnInfoTest, PasswordsAreMaskedAndFoundWhereverWritten) {
  EXPECT_EQ(AdsPgEngine::MaskedConnInfo("host=db port=5432 password=abc dbname=v"),
            "password=******** dbname=v host=db port=5432");
  EXPECT_EQ(AdsPgEngine::MaskedConnInfo("postgresql://u:pw@db:5433/v?sslmode=verify-full"),
            "user=u password=******** dbname=v host=db port=5433 sslmode=verify-full");
  EXPECT_TRUE(AdsPgEngine::ConnInfoHasPassword("postgresql://u:pw@db/v"));
  EXPECT_FALSE(AdsPgEngine::ConnInfoHasPassword("service=velm"));
  EXPECT_EQ(test::MessageOf([] { AdsPgEngine::MaskedConnInfo("host='unterminated password=x"); }),
            "RemoteServer is not a valid connection string");
}

}  // namespace
}  // namespace velm
