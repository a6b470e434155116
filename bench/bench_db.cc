// The table layer's two hot writes, next to the same write made with plain
// sqlite3 statements on the same file with the same settings (the floor):
// one log row appended and posted, and one job-control row edited (under its
// record lock) and posted. Argument "durable": 1 commits with
// synchronous=FULL (the engine's setting), 0 with NORMAL. The job row's floor
// with "locked": 1 also does what the edit does around the UPDATE (the
// record's lock in the lock file taken and given back).
//
// VELM_BENCH_DIR chooses the disk (default $TMPDIR or /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "BenchRows.h"
#include "config/uGlobal.h"
#include "db/AdsEngine.h"
#include "db/CommLog0.h"
#include "db/JobCtrl0.h"
#include "util/FileHandle.h"
#include "util/uLogFile.h"

namespace velm {
namespace {

class BenchFolder {
 public:
  BenchFolder() {
    const char* base = getenv("VELM_BENCH_DIR");
    if (!base || !*base) base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velm-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + pattern);
    path_ = pattern + "/";
    SetErrorLogFolder(path_);
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A raw connection with the engine's journal, busy timeout and sync setting.
class RawConnection {
 public:
  RawConnection(const std::string& path, bool durable) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA journal_mode=WAL");
    Exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  }
  ~RawConnection() {
    sqlite3_finalize(stmt_);
    sqlite3_close_v2(db_);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3_stmt* Prepare(const char* sql) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    return stmt_;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

void Step(sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error("step failed");
  sqlite3_reset(stmt);
}

void BindText(sqlite3_stmt* stmt, int index, const char* text) {
  sqlite3_bind_text(stmt, index, text, -1, SQLITE_STATIC);
}

// Writes made before timing, by both sides alike: a new file's write-ahead log
// grows at first (each commit also extends the file, which costs more) and is
// reused once checkpointed. Enough commits to pass the first checkpoint
// (1,000 pages) put every measurement in the phase a running service lives in.
constexpr int kWarmUpWrites = 1200;

void BM_LogAppendPost(benchmark::State& state) {
  AdsSettings().durable_commits = state.range(0) != 0;
  BenchFolder folder;
  CommLog_Table log;
  log.OpenCommLog(0, folder.path(), "261214");
  for (int i = 0; i < kWarmUpWrites; ++i) bench::AppendLogRow(log);
  for (auto _ : state) {
    bench::AppendLogRow(log);
  }
  state.SetItemsProcessed(state.iterations());
  AdsSettings().durable_commits = true;
}

void BM_LogInsertSqlite(benchmark::State& state) {
  BenchFolder folder;
  {
    CommLog_Table log;  // the same table file
    log.OpenCommLog(0, folder.path(), "261214");
  }
  RawConnection db(folder.path() + "261214.ADT", state.range(0) != 0);
  sqlite3_stmt* insert = db.Prepare(
      "INSERT INTO \"261214\" (SERVERNAME, DATE, TIME, ROUTINE, LEVEL, MSG, BAD)"
      " VALUES (?, ?, ?, ?, ?, ?, ?)");
  const auto append = [&] {
    BindText(insert, 1, "BENCHHOST");
    BindText(insert, 2, "2026-12-14");
    BindText(insert, 3, "10:00:00");
    BindText(insert, 4, "4242");
    BindText(insert, 5, "0");
    BindText(insert, 6, bench::kMessage);
    sqlite3_bind_int(insert, 7, 0);
    Step(insert);
  };
  for (int i = 0; i < kWarmUpWrites; ++i) append();
  for (auto _ : state) append();
  state.SetItemsProcessed(state.iterations());
}

void MakeJobRow(const std::string& folder) {
  Globals().Source = std::string("1");  // the job table in the folder given
  JobCtrl_Table jobs;
  jobs.OpenJobCtrl(0, folder);
  jobs.Append();
  jobs.sStr("CODE", "VMREMDIST");
  jobs.sStr("STATUS", "Running");
  jobs.PostRec();
}

void BM_JobEditPost(benchmark::State& state) {
  AdsSettings().durable_commits = state.range(0) != 0;
  BenchFolder folder;
  MakeJobRow(folder.path());
  JobCtrl_Table jobs;
  jobs.OpenJobCtrl(0, folder.path());
  if (!jobs.FindKey({"VMREMDIST"})) throw std::runtime_error("no job row");
  int64_t n = 0;
  const auto edit = [&] {
    jobs.Edit();
    jobs.sStr("ACTIVEDATE", "12/14/2026");
    jobs.sStr("ACTIVETIME", bench::Beat(++n));
    jobs.sBool("LOADED", true);
    jobs.Post();
  };
  for (int i = 0; i < kWarmUpWrites; ++i) edit();
  for (auto _ : state) edit();
  state.SetItemsProcessed(state.iterations());
  AdsSettings().durable_commits = true;
}

// A byte of the table's lock file, taken or given back as an open-file-
// description lock: what the table layer holds for a record being edited.
void LockByte(int fd, int64_t byte, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(byte);
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) throw std::runtime_error("record lock failed");
}

// The plain UPDATE; with locked:1 also what an edit must do around it when
// other processes may edit the same row: the record's lock taken and given
// back.
void BM_JobUpdateSqlite(benchmark::State& state) {
  const bool durable = state.range(0) != 0, locked = state.range(1) != 0;
  BenchFolder folder;
  MakeJobRow(folder.path());
  const std::string table = folder.path() + "JOBCTRL.ADT";
  RawConnection db(table, durable);
  sqlite3_stmt* update =
      db.Prepare("UPDATE JOBCTRL SET ACTIVEDATE = ?, ACTIVETIME = ?, LOADED = 1 WHERE CODE = ?");
  const std::string lock_path = folder.path() + ".JOBCTRL.ADT.lock";
  const FileHandle lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), lock_path);
  if (!lock.IsOpen()) throw std::runtime_error("cannot open the lock file");
  int64_t n = 0;
  const auto update_row = [&] {
    if (locked) LockByte(lock.fd(), 1, F_WRLCK);
    const std::string beat = bench::Beat(++n);
    BindText(update, 1, "2026-12-14");
    BindText(update, 2, beat.c_str());
    BindText(update, 3, "VMREMDIST");
    Step(update);
    if (locked) LockByte(lock.fd(), 1, F_UNLCK);
  };
  for (int i = 0; i < kWarmUpWrites; ++i) update_row();
  for (auto _ : state) update_row();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LogAppendPost)->ArgName("durable")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_LogInsertSqlite)->ArgName("durable")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_JobEditPost)->ArgName("durable")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_JobUpdateSqlite)
    ->ArgNames({"durable", "locked"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->UseRealTime();

}  // namespace
}  // namespace velm

BENCHMARK_MAIN();
