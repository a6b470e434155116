// The table layer's two hot writes on the remote server type (PostgreSQL,
// synchronous commit on), next to the same statements sent directly with
// libpq to the same server in the same run (the floor): one log row appended
// and posted (INSERT), and one job-control row edited under its record lock
// and posted (UPDATE). The layer adds, for an edit, the record lock and the
// unlock: those are reported as the "locked" floor.
//
// Starts a throwaway cluster like the tests (initdb into a temporary folder as
// an unprivileged account, loopback port); VELM_BENCH_DIR is not used.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <stdexcept>
#include <string>

#include "BenchRows.h"
#include "config/uGlobal.h"
#include "db/AdsPgEngine.h"
#include "db/CommLog0.h"
#include "db/JobCtrl0.h"
#include "db/TableEngine.h"
#include "support/PgCluster.h"
#include "util/uLogFile.h"

namespace velm {
namespace {

// A fresh database with the engine on it; the root is a folder never written.
struct Server {
  test::TempDir dir;
  std::string conninfo = test::PgCluster::Shared().NewDatabase();
  Server() {
    SetErrorLogFolder(dir.path());
    SetTableEngine(std::make_unique<AdsPgEngine>(conninfo, "", dir.path()));
  }
  ~Server() { SetTableEngine(nullptr); }
  // The SQL name of a table, from the engine's catalogue.
  std::string SqlName(const std::string& key) {
    PgConn conn(conninfo, "");
    return conn.Exec("SELECT sqlname FROM velm_tables WHERE path = $1", {PgParam::Text(key)})
        .Text(0, 0);
  }
};

// libpq alone: one connection, prepared statements, every result checked.
class Direct {
 public:
  explicit Direct(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
  }
  ~Direct() { PQfinish(conn_); }
  void Prepare(const char* name, const std::string& sql) {
    Check(PQprepare(conn_, name, sql.c_str(), 0, nullptr));
  }
  void Run(const char* name, std::initializer_list<const char*> params) {
    const std::vector<const char*> values(params);
    Check(PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(), nullptr,
                         nullptr, 0));
  }

 private:
  void Check(PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    const std::string error = PQresultErrorMessage(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(error);
  }
  PGconn* conn_;
};

void BM_PgLogAppendPost(benchmark::State& state) {
  Server server;
  CommLog_Table log;
  log.OpenCommLog(1, server.dir.path(), "261214");
  for (auto _ : state) {
    bench::AppendLogRow(log);
  }
  state.SetItemsProcessed(state.iterations());
}

// Arg 0: the bare INSERT; 1: the layer's statement, which also answers the row
// id (the record the table is on after the post).
void BM_PgLogInsertDirect(benchmark::State& state) {
  Server server;
  {
    CommLog_Table log;  // the same table
    log.OpenCommLog(1, server.dir.path(), "261214");
  }
  const std::string table = server.SqlName("261214.ADT");
  SetTableEngine(nullptr);
  Direct db(server.conninfo);
  db.Prepare("insert", "INSERT INTO \"" + table +
                           "\" (servername, date, \"time\", routine, level, msg, bad)"
                           " VALUES ($1, $2, $3, $4, $5, $6, $7)" +
                           (state.range(0) ? " RETURNING rowid" : ""));
  for (auto _ : state) {
    db.Run("insert",
           {"BENCHHOST", "2026-12-14", "10:00:00", "4242", "0", bench::kMessage, "false"});
  }
  state.SetItemsProcessed(state.iterations());
}

void MakeJobRow(const std::string& folder) {
  Globals().Source = std::string("1");  // the job table in the folder given
  JobCtrl_Table jobs;
  jobs.OpenJobCtrl(1, folder);
  jobs.Append();
  jobs.sStr("CODE", "VMREMDIST");
  jobs.sStr("STATUS", "Running");
  jobs.PostRec();
}

void BM_PgJobEditPost(benchmark::State& state) {
  Server server;
  MakeJobRow(server.dir.path());
  JobCtrl_Table jobs;
  jobs.OpenJobCtrl(1, server.dir.path());
  if (!jobs.FindKey({"VMREMDIST"})) throw std::runtime_error("no job row");
  int64_t n = 0;
  for (auto _ : state) {
    jobs.Edit();
    jobs.sStr("ACTIVEDATE", "12/14/2026");
    jobs.sStr("ACTIVETIME", bench::Beat(++n));
    jobs.sBool("LOADED", true);
    jobs.Post();
  }
  state.SetItemsProcessed(state.iterations());
}

// Arg 0: the UPDATE alone; 1: with the lock and unlock around it.
void BM_PgJobUpdateDirect(benchmark::State& state) {
  Server server;
  MakeJobRow(server.dir.path());
  const std::string table = server.SqlName("JOBCTRL.ADT");
  SetTableEngine(nullptr);
  Direct db(server.conninfo);
  db.Prepare("update",
             "UPDATE \"" + table +
                 "\" SET activedate = $1, activetime = $2, loaded = true WHERE code = $3");
  db.Prepare("lock", "SELECT pg_try_advisory_lock(1, 1)");
  db.Prepare("unlock", "SELECT pg_advisory_unlock(1, 1)");
  const bool locked = state.range(0) != 0;
  int64_t n = 0;
  for (auto _ : state) {
    const std::string beat = bench::Beat(++n);
    if (locked) db.Run("lock", {});
    db.Run("update", {"2026-12-14", beat.c_str(), "VMREMDIST"});
    if (locked) db.Run("unlock", {});
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PgLogAppendPost)->UseRealTime();
BENCHMARK(BM_PgLogInsertDirect)->ArgName("returning")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PgJobEditPost)->UseRealTime();
BENCHMARK(BM_PgJobUpdateDirect)->ArgName("locked")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace velm

BENCHMARK_MAIN();
