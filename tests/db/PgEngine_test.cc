// What only the database-server engine meets: the server going away and
// coming back, a server that is not there, and the data module choosing the
// engine from the server type.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/uGlobal.h"
#include "db/AdsPgEngine.h"
#include "db/DbTestUtil.h"
#include "db/JobCtrl0.h"
#include "db/TableEngine.h"
#include "db/uDM.h"
#include "platform/EventLoop.h"
#include "support/ChildProcess.h"
#include "support/PgCluster.h"
#include "util/uLogFile.h"
#include "util/zDate.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::PeopleTable;
using Clock = std::chrono::steady_clock;

int CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EAdsDatabaseError& e) {
    return e.code();
  }
  return 0;
}

// An administrator's psql: one UPDATE of the row `code` of the table at
// `path`, left uncommitted for `seconds` (psql runs the two statements as one
// transaction). Ready once the row is held; its session ends with the object.
class PsqlHoldingRow {
 public:
  PsqlHoldingRow(const std::string& conninfo, const std::string& root, const std::string& path,
                 const std::string& code, int seconds)
      : conninfo_(conninfo) {
    AdsPgEngine lookup(conninfo, "", root);
    AdsPgEngine::Entry entry;
    EXPECT_TRUE(lookup.Lookup(*lookup.Connect(), path, entry));
    test::ChildOptions psql;
    psql.program = "/usr/bin/psql";
    psql.args = {"-X", "-q", conninfo, "-c",
                 "UPDATE " + entry.sqlname + " SET code = code WHERE code = '" + code +
                     "'; SELECT pg_sleep(" + std::to_string(seconds) + ")"};
    psql_ = std::make_unique<test::ChildProcess>(psql);
    EXPECT_TRUE(test::WaitUntil([&] { return Sessions("wait_event = 'PgSleep'") == "1\n"; }, 20s));
  }
  ~PsqlHoldingRow() {
    test::PgCluster::Shared().Psql(
        conninfo_,
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
        " WHERE datname = current_database() AND application_name = 'psql'"
        " AND pid <> pg_backend_pid()");
  }
  std::string Sessions(const std::string& condition) const {
    return test::PgCluster::Shared().Psql(
        conninfo_, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND " +
                       condition);
  }

 private:
  std::string conninfo_;
  std::unique_ptr<test::ChildProcess> psql_;
};

class PgEngineTest : public test::DbTest {
 protected:
  void TearDown() override {
    SetTableEngine(nullptr);
    Globals().ServerType = 0;
    Globals().RemoteServer.clear();
    Globals().Keys.remote_server_password.clear();
  }
};

// A server restart between two operations is met before the next statement is
// sent: the connection is made again (with the table's and the edit's locks)
// and the operation goes through, so nothing fails once the server is back.
TEST_F(PgEngineTest, ServerRestartBetweenOperationsIsMendedByConnectingAgain) {
  test::PgCluster cluster;  // its own: the test stops it
  const std::string conninfo = cluster.NewDatabase();
  SetTableEngine(std::make_unique<AdsPgEngine>(conninfo, "", dir.path()));
  PeopleTable people;
  people.Open(dir.path());
  people.Add("A", "Al");
  people.Add("B", "Bea");
  ASSERT_TRUE(people.FindKey({"B"}));
  people.sStr("NAME", "Beatrice");  // the record is locked for the edit
  cluster.Stop("immediate");
  cluster.Start();
  people.Post();
  ASSERT_TRUE(people.FindKey({"B"}));
  EXPECT_EQ(people.vStr("NAME"), "Beatrice");
  EXPECT_EQ(people.RecordCount(), 2);
  AdsPgEngine other(conninfo, "", dir.path());
  EXPECT_EQ(test::MessageOf([&] {
              other.Open(dir.path() + "PEOPLE.ADT", true);
            }).rfind("The table is open elsewhere: " + dir.path() + "PEOPLE.ADT", 0),
            0u);

  // The server going away in the middle of an operation fails that one.
  auto psql =
      std::make_unique<PsqlHoldingRow>(conninfo, dir.path(), dir.path() + "PEOPLE.ADT", "B", 40);
  ASSERT_TRUE(people.FindKey({"B"}));
  people.sStr("NAME", "Bee");
  std::thread stopper([&] {
    std::this_thread::sleep_for(1s);
    cluster.Stop("immediate");
  });
  EXPECT_EQ(CodeOf([&] { people.Post(); }), ads_code::kServerUnavailable);
  stopper.join();
  people.Cancel();
  cluster.Start();
  psql.reset();
  ASSERT_TRUE(people.FindKey({"B"}));
  EXPECT_EQ(people.vStr("NAME"), "Beatrice");
}

TEST_F(PgEngineTest, RowHeldByAnUncommittedUpdateEndsThePostAsBusyWhileTheLoopTurns) {
  const std::string conninfo = test::PgCluster::Shared().NewDatabase();
  SetTableEngine(std::make_unique<AdsPgEngine>(conninfo, "", dir.path()));
  PeopleTable people;
  people.Open(dir.path());
  people.Add("B", "Bea");
  PsqlHoldingRow psql(conninfo, dir.path(), dir.path() + "PEOPLE.ADT", "B", 40);
  EventLoop loop;
  int turns = 0;
  Timer heartbeat(
      loop, [&] { ++turns; }, 100, true);
  ASSERT_TRUE(people.FindKey({"B"}));
  people.sStr("NAME", "Beatrice");
  const auto started = Clock::now();
  EXPECT_EQ(CodeOf([&] { people.Post(); }), ads_code::kBusy);
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 10s);
  EXPECT_GE(turns, 30) << "the loop stood still while the statement waited";
  people.Cancel();
}

// An edit reads its row only when a field is read: a record another session
// deleted meanwhile is reported then, or by the post, never written into nothing.
TEST_F(PgEngineTest, ARowDeletedDuringAnEditIsReported) {
  const std::string conninfo = test::PgCluster::Shared().NewDatabase();
  SetTableEngine(std::make_unique<AdsPgEngine>(conninfo, "", dir.path()));
  PeopleTable people;
  people.Open(dir.path());
  AdsPgEngine lookup(conninfo, "", dir.path());
  AdsPgEngine::Entry entry;
  ASSERT_TRUE(lookup.Lookup(*lookup.Connect(), dir.path() + "PEOPLE.ADT", entry));
  for (const bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "read after the delete" : "set then post");
    people.Add("B", "Bea");
    ASSERT_TRUE(people.FindKey({"B"}));
    people.sStr("NAME", "Beatrice");  // the record is locked for the edit
    test::PgCluster::Shared().Psql(conninfo, "DELETE FROM " + entry.sqlname);
    if (read_first) EXPECT_EQ(CodeOf([&] { people.vStr("CODE"); }), ads_code::kRecordDeleted);
    EXPECT_EQ(CodeOf([&] { people.Post(); }), ads_code::kRecordDeleted);
    people.Cancel();
    EXPECT_EQ(people.RecordCount(), 0);
  }
}

// A stop request cancels the statement that waits; what is asked after it
// (reads, the "Stopped" write) is still served.
TEST_F(PgEngineTest, AStopRequestCancelsTheStatementThatWaits) {
  const std::string conninfo = test::PgCluster::Shared().NewDatabase();
  SetTableEngine(std::make_unique<AdsPgEngine>(conninfo, "", dir.path()));
  PeopleTable people;
  people.Open(dir.path());
  people.Add("B", "Bea");
  PsqlHoldingRow psql(conninfo, dir.path(), dir.path() + "PEOPLE.ADT", "B", 40);
  EventLoop loop;
  Timer stop(
      loop, [&] { loop.Quit(); }, 500, true);
  ASSERT_TRUE(people.FindKey({"B"}));
  people.sStr("NAME", "Beatrice");
  const auto started = Clock::now();
  EXPECT_EQ(CodeOf([&] { people.Post(); }), ads_code::kAborted);
  EXPECT_LT(Clock::now() - started, 3s);
  people.Cancel();
  ASSERT_TRUE(people.FindKey({"B"}));
  EXPECT_EQ(people.vStr("NAME"), "Bea");
}

// A remote installation whose server does not answer at start keeps off the
// local files: nothing falls back to a table under the root.
TEST_F(PgEngineTest, NoTableIsMadeLocallyWhenTheServerCannotBeReached) {
  const test::PgCluster& cluster = test::PgCluster::Shared();
  GlobalSettings& g = Globals();
  g.ServerType = 1;
  g.RootFolder = dir.path();
  g.RemoteServer =
      "host=127.0.0.1 port=" + std::to_string(cluster.port() + 1) + " dbname=velm user=velm";
  EXPECT_EQ(CodeOf(OpenTableEngine), ads_code::kServerUnavailable);
  JobCtrl_Table jobs;
  EXPECT_EQ(CodeOf([&] { jobs.OpenJobCtrl(1, dir.path() + "system/shared/"); }),
            ads_code::kServerUnavailable);
  EXPECT_FALSE(test::Exists(dir.path() + "system/shared/JOBCTRL.ADT"));
  EXPECT_FALSE(test::Exists(ErrorLogFolder() + DateToYMD(TodayStr()) + ".1")) << "Reindexed";
}

PgSessionSettings NamedSession(const std::string& name) {
  PgSessionSettings session;
  session.client_name = name;
  return session;
}

// A job code is held by one process among all machines; whoever is refused a
// lock (the name, a table) is told who holds it, as the server sees them.
TEST_F(PgEngineTest, HeldNamesAndTablesTellTheirHolder) {
  const std::string conninfo = test::PgCluster::Shared().NewDatabase();
  auto first = std::make_unique<AdsPgEngine>(conninfo, "", dir.path(),
                                             NamedSession("VMREMDIST pid 11 on HOST-A"));
  AdsPgEngine second(conninfo, "", dir.path(), NamedSession("VMREMDIST pid 22 on HOST-B"));
  // Another installation, with a database of its own on the same server.
  AdsPgEngine elsewhere(test::PgCluster::Shared().NewDatabase(), "", dir.path(),
                        NamedSession("VMREMDIST pid 33 on HOST-C"));
  std::string holder;
  auto other_installation = elsewhere.HoldName("job VMREMDIST", holder);
  ASSERT_NE(other_installation, nullptr);
  auto held = first->HoldName("job VMREMDIST", holder);
  ASSERT_NE(held, nullptr) << "held only in another database";
  EXPECT_EQ(second.HoldName("job VMREMDIST", holder), nullptr);
  EXPECT_EQ(holder.rfind("VMREMDIST pid 11 on HOST-A (server process ", 0), 0u) << holder;
  EXPECT_TRUE(holder.ends_with(", from the local socket)")) << holder;
  EXPECT_NE(second.HoldName("job VMREMDIST-2", holder), nullptr) << "another code is free";
  held->Keep();

  // The holder's session ended behind its back (the server restarted, or
  // dropped a machine it lost): Keep takes the name again while it is free,
  // and says who took it when it is not.
  const auto end_sessions_of = [&](const std::string& name) {
    test::PgCluster::Shared().Psql(conninfo,
                                   "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                   " WHERE application_name = '" +
                                       name + "'");
  };
  end_sessions_of("VMREMDIST pid 11 on HOST-A");
  held->Keep();
  EXPECT_EQ(second.HoldName("job VMREMDIST", holder), nullptr);
  end_sessions_of("VMREMDIST pid 11 on HOST-A");
  auto taken = second.HoldName("job VMREMDIST", holder);
  ASSERT_NE(taken, nullptr);
  const std::string lost = test::MessageOf([&] { held->Keep(); });
  EXPECT_EQ(lost.rfind("job VMREMDIST is now held by VMREMDIST pid 22 on HOST-B (", 0), 0u) << lost;
  taken.reset();
  held = first->HoldName("job VMREMDIST", holder);
  ASSERT_NE(held, nullptr);

  first->CreateTable(dir.path() + "PEOPLE.ADT", "CODE,Char,10,0");
  auto open = first->Open(dir.path() + "PEOPLE.ADT", false);
  const std::string refused =
      test::MessageOf([&] { second.Open(dir.path() + "PEOPLE.ADT", true); });
  EXPECT_EQ(refused.rfind("The table is open elsewhere: " + dir.path() +
                              "PEOPLE.ADT, by VMREMDIST pid 11 on HOST-A (server process ",
                          0),
            0u)
      << refused;

  open.reset();
  held.reset();
  first.reset();
  EXPECT_NE(second.HoldName("job VMREMDIST", holder), nullptr) << "free once its holder went";
}

// Each session bounds its waits on the server and has the server end it when
// its client vanishes, unless the administrator chose otherwise.
TEST_F(PgEngineTest, SessionsBoundTheirWaitsUnlessTheAdministratorSetThem) {
  test::PgCluster& cluster = test::PgCluster::Shared();
  const std::string conninfo = cluster.NewDatabase();
  const std::string over_tcp = "host=127.0.0.1 port=" + std::to_string(cluster.port()) +
                               " user=velm dbname=" + conninfo.substr(conninfo.rfind('=') + 1);
  PgConn ours(over_tcp, "");
  const PgResult settings = ours.Exec(
      "SELECT current_setting('lock_timeout'), current_setting('statement_timeout'),"
      " current_setting('tcp_keepalives_idle'), "
      "current_setting('client_connection_check_interval'),"
      " current_setting('application_name')");
  EXPECT_EQ(settings.Text(0, 0), "5s");
  EXPECT_EQ(settings.Text(0, 1), "30s");
  EXPECT_EQ(settings.Text(0, 2), "30");
  EXPECT_EQ(settings.Text(0, 3), "5s");
  EXPECT_EQ(settings.Text(0, 4), "vmremdist");
  PgConn theirs(over_tcp + " options='-c lock_timeout=7s -c statement_timeout=0'", "");
  const PgResult kept =
      theirs.Exec("SELECT current_setting('lock_timeout'), current_setting('statement_timeout')");
  EXPECT_EQ(kept.Text(0, 0), "7s");
  EXPECT_EQ(kept.Text(0, 1), "0") << "the administrator's choice (this side still gives up)";
}

// A server process that stops answering (frozen, or out of reach) does not
// hold the client: the statement fails after its bound while the loop turns,
// the next one goes through a new connection, and the frozen session ends
// once it finds its client gone.
TEST_F(PgEngineTest, AServerProcessThatStopsAnsweringIsGivenUp) {
  const std::string conninfo = test::PgCluster::Shared().NewDatabase();
  PgSessionSettings session = NamedSession("FROZEN-TEST");
  session.statement = 1s;
  session.answer_grace = 1s;
  SetTableEngine(std::make_unique<AdsPgEngine>(conninfo, "", dir.path(), session));
  PeopleTable people;
  people.Open(dir.path());
  people.Add("B", "Bea");
  const auto backends = [&] {
    return test::PgCluster::Shared().Psql(
        conninfo,
        "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 1"
        " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  };
  const std::string frozen = backends();
  ASSERT_FALSE(frozen.empty());
  const pid_t pid = std::stoi(frozen);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::atomic<bool> done{false};
  std::thread thaw([&] {
    // A safety net for a client that never gives up.
    test::WaitUntil([&] { return done.load(); }, 20s, 100ms);
    kill(pid, SIGCONT);
  });
  EventLoop loop;
  int turns = 0;
  Timer heartbeat(
      loop, [&] { ++turns; }, 100, true);
  const auto started = Clock::now();
  EXPECT_EQ(CodeOf([&] { people.FindKey({"B"}); }), ads_code::kServerUnavailable);
  EXPECT_LT(Clock::now() - started, 6s);
  EXPECT_GE(turns, 15);
  ASSERT_TRUE(people.FindKey({"B"})) << "the next statement connects anew";
  EXPECT_EQ(people.vStr("NAME"), "Bea");
  done = true;
  thaw.join();
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return test::PgCluster::Shared().Psql(conninfo,
                                              "SELECT count(*) FROM pg_stat_activity WHERE pid = " +
                                                  std::to_string(pid)) == "0\n";
      },
      15s));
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
    EXPECT_NE(text.find("Cannot reach the database server 127.0.0.1:" +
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
  EXPECT_EQ(down.answer.rfind("no: Cannot reach the database server", 0), 0u) << down.answer;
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
