#include "db/AdsPg.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "db/AdsError.h"
#include "platform/EventLoop.h"
#include "util/Utf8Text.h"

namespace velm {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for the server lasts before the loop turns again.
constexpr int kSliceMs = 50;
// A connection that does not come up in this time is not there.
constexpr auto kConnectBound = std::chrono::seconds(10);
// Once the process is stopping: what a statement or a connect may still take
// (the stop's own writes), and how long a cancelled statement's answer is
// waited for before its connection is given up.
constexpr auto kStoppingBound = std::chrono::milliseconds(1500);
constexpr auto kCancelWait = std::chrono::milliseconds(1000);

struct SqlStateRow {
  const char* prefix;  // a whole SQLSTATE or its class
  int code;
};

// The mapping from server conditions onto engine codes (first match wins).
//   connection lost or refused, server shutting down or starting    9007
//   unique_violation                                                 9005
//   undefined table or column (a catalogued table damaged)           7008
//   read-only transaction                                            7013
//   lock not available, deadlock, serialization failure, the
//     lock or statement time-out, no answer in time (statement
//     cancelled by this client)                                      9002
//   statement cancelled for a stop request                           9010
//   disk full                                                        9012
//   anything else                                                    9099
constexpr SqlStateRow kSqlStates[] = {
    {"08", ads_code::kServerUnavailable},
    {"57P01", ads_code::kServerUnavailable},
    {"57P02", ads_code::kServerUnavailable},
    {"57P03", ads_code::kServerUnavailable},
    {"23505", ads_code::kKeyViolation},
    {"42P01", ads_code::kCannotOpen},
    {"42703", ads_code::kCannotOpen},
    {"25006", ads_code::kReadOnly},
    {"55P03", ads_code::kBusy},
    {"40P01", ads_code::kBusy},
    {"40001", ads_code::kBusy},
    {"57014", ads_code::kBusy},  // statement_timeout; PgConn tells its own cancels apart
    {"53100", ads_code::kDiskFull},
};

std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

bool Stopping() {
  const EventLoop* loop = EventLoop::Current();
  return loop && loop->QuitRequested();
}

// Marks the connection busy for one statement or connect: what runs while
// it waits cannot send a second one into it.
class InUse {
 public:
  InUse(bool& flag, const std::string& table) : flag_(flag) {
    if (flag_)
      AdsFail(ads_code::kBusy,
              "The connection to the database server is busy with another statement" +
                  (table.empty() ? std::string() : ": " + table));
    flag_ = true;
  }
  ~InUse() { flag_ = false; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  bool& flag_;
};

std::string Seconds(std::chrono::milliseconds ms) {
  return std::to_string((ms.count() + 999) / 1000) + " s";
}

}  // namespace

PgParam PgParam::Text(const std::string& v) {
  return {false, false, AsUtf8(v)};
}

int AdsCodeForSqlState(const std::string& state) {
  if (state.empty()) return ads_code::kServerUnavailable;
  for (const SqlStateRow& row : kSqlStates) {
    if (state.rfind(row.prefix, 0) == 0) return row.code;
  }
  return ads_code::kEngineFailure;
}

// --- PgResult -------------------------------------------------------------------

PgResult::PgResult(PgResult&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

PgResult::~PgResult() {
  PQclear(result_);
}

int PgResult::Rows() const {
  return result_ ? PQntuples(result_) : 0;
}
int PgResult::Columns() const {
  return result_ ? PQnfields(result_) : 0;
}
std::string PgResult::ColumnName(int column) const {
  return PQfname(result_, column);
}
bool PgResult::IsNull(int row, int column) const {
  return PQgetisnull(result_, row, column) != 0;
}
std::string PgResult::Text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<size_t>(PQgetlength(result_, row, column)));
}
int64_t PgResult::Int(int row, int column) const {
  return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}
int64_t PgResult::Changed() const {
  return std::strtoll(PQcmdTuples(result_), nullptr, 10);
}

// --- PgConn ---------------------------------------------------------------------

PgConn::PgConn(const std::string& conninfo, const std::string& password,
               const PgSessionSettings& settings)
    : conninfo_(conninfo),
      password_(password),
      settings_(settings),
      statement_bound_(settings.statement) {
  Reconnect();
}

PgConn::~PgConn() {
  PQfinish(conn_);
}

void PgConn::Connect() {
  const InUse busy(in_use_, table_path_);
  PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
  // Keywords before "dbname" are defaults the connection string may change;
  // those after it win. TCP keepalives and the user time-out let this side
  // notice a server that vanished; the server side is set in Configure.
  const char* keywords[] = {"keepalives_idle",
                            "keepalives_interval",
                            "keepalives_count",
                            "tcp_user_timeout",
                            "dbname",
                            "fallback_application_name",
                            "application_name",
                            password_.empty() ? nullptr : "password",
                            nullptr};
  const char* values[] = {"30",
                          "10",
                          "3",
                          "60000",
                          conninfo_.c_str(),
                          "vmremdist",
                          settings_.client_name.c_str(),
                          password_.c_str(),
                          nullptr};
  conn_ = PQconnectStartParams(keywords, values, 1);
  std::string why;
  if (!conn_) {
    why = "out of memory";
  } else if (PQstatus(conn_) != CONNECTION_BAD) {
    const bool stopping = Stopping();
    const Clock::time_point until = Clock::now() + (stopping ? kStoppingBound : kConnectBound);
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
      const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (!WaitForServer(events, until, stopping)) {
        why = Stopping() && !stopping
                  ? "the service is stopping"
                  : "no answer within " + Seconds(stopping ? kStoppingBound : kConnectBound);
        break;
      }
      state = PQconnectPoll(conn_);
    }
  }
  if (why.empty() && PQstatus(conn_) != CONNECTION_OK) why = OneLine(PQerrorMessage(conn_));
  if (!why.empty()) {
    const std::string where = Where();
    PQfinish(conn_);
    conn_ = nullptr;
    AdsFail(ads_code::kServerUnavailable, "Cannot reach the database server " + where + ": " + why);
  }
}

void PgConn::Configure() {
  // The server's notices ("already exists, skipping") are no one's business.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  // Dates and timestamps are read in the stored forms the wrapper expects;
  // texts travel as UTF-8 whatever the database keeps them in.
  Exec(
      "SELECT set_config('DateStyle', 'ISO, YMD', false),"
      " set_config('IntervalStyle', 'postgres', false),"
      " set_config('extra_float_digits', '3', false),"
      " set_config('client_encoding', 'UTF8', false)");
  // Bounds on every wait, and on how long the server keeps the session of a
  // client that vanished (its locks with it): each set unless the
  // administrator set it. Settings an older server lacks are left out.
  Exec(
      "SELECT set_config(s.name, wanted.value, false) FROM (VALUES ('lock_timeout', $1),"
      " ('statement_timeout', $2), ('tcp_keepalives_idle', '30'),"
      " ('tcp_keepalives_interval', '10'), ('tcp_keepalives_count', '3'),"
      " ('tcp_user_timeout', '60000'), ('client_connection_check_interval', '5000'))"
      " AS wanted(name, value) JOIN pg_settings s ON s.name = wanted.name"
      " WHERE s.source = 'default'",
      {PgParam::Int(settings_.lock_wait.count()), PgParam::Int(settings_.statement.count())});
  const PgResult bound =
      Exec("SELECT setting::bigint FROM pg_settings WHERE name = 'statement_timeout'");
  const int64_t ms = bound.Rows() == 1 ? bound.Int(0, 0) : 0;
  statement_bound_ = ms > 0 ? std::chrono::milliseconds(ms) : settings_.statement;
}

bool PgConn::Healthy() {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return false;
  if (in_use_ || PQtransactionStatus(conn_) != PQTRANS_IDLE) return true;
  // Between statements the server sends nothing unasked but notices and its
  // farewell (a restart, a terminated session), after which it closes: read
  // until nothing more is there, or the close is seen.
  for (int reads = 0; reads < 8 && PQstatus(conn_) == CONNECTION_OK; ++reads) {
    pollfd ready = {PQsocket(conn_), POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) break;
    PQconsumeInput(conn_);
  }
  return PQstatus(conn_) == CONNECTION_OK;
}

bool PgConn::InTransaction() const {
  return conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

void PgConn::Reconnect() {
  Connect();
  Configure();
}

int PgConn::BackendPid() const {
  return conn_ ? PQbackendPID(conn_) : 0;
}

std::string PgConn::Where() const {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    // Not connected: the parts of the connection string that say where.
    PQconninfoOption* options = PQconninfoParse(conninfo_.c_str(), nullptr);
    std::string host, port, db;
    for (PQconninfoOption* o = options; o && o->keyword; ++o) {
      if (!o->val) continue;
      const std::string key = o->keyword;
      if (key == "host" || key == "hostaddr") host = o->val;
      if (key == "port") port = o->val;
      if (key == "dbname") db = o->val;
      if (key == "service") db = "service " + std::string(o->val);
    }
    PQconninfoFree(options);
    return (host.empty() ? "(default)" : host) + (port.empty() ? "" : ":" + port) +
           (db.empty() ? "" : "/" + db);
  }
  const char* host = PQhost(conn_);
  const char* port = PQport(conn_);
  const char* db = PQdb(conn_);
  return std::string(host ? host : "") + ":" + (port ? port : "") + "/" + (db ? db : "");
}

bool PgConn::WaitForServer(int events, Clock::time_point until, bool stopping) {
  for (;;) {
    pollfd ready = {PQsocket(conn_), static_cast<short>(events), 0};
    const int n = poll(&ready, 1, kSliceMs);
    if (n > 0 || (n < 0 && errno != EINTR)) return true;  // libpq reads what came, or the error
    // Re-entrant: the heartbeat, a stop request and any due timer may run
    // here; this connection refuses them (in_use_), others serve them. A
    // stop that arrives now ends the wait.
    PumpOnce();
    if ((!stopping && Stopping()) || Clock::now() >= until) return false;
  }
}

void PgConn::SendCancel() {
  // PQcancel connects to the server anew and waits; a server that does not
  // answer must not hold this thread, so it runs on a thread of its own.
  PGcancel* cancel = PQgetCancel(conn_);
  if (!cancel) return;
  std::thread([cancel] {
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
  }).detach();
}

void PgConn::Abandon() {
  PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
}

PGresult* PgConn::Await() {
  const bool stopping = Stopping();
  const std::chrono::milliseconds bound =
      stopping ? std::chrono::duration_cast<std::chrono::milliseconds>(kStoppingBound)
               : statement_bound_ + settings_.answer_grace;
  Clock::time_point until = Clock::now() + bound;
  cancelled_ = Cancelled::kNo;
  waited_ = bound;
  PGresult* last = nullptr;
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0 && !PQisBusy(conn_)) {
      PGresult* result = PQgetResult(conn_);
      if (!result) break;
      // The first failure is the one to tell.
      if (last && PQresultStatus(last) == PGRES_FATAL_ERROR) {
        PQclear(result);
      } else {
        PQclear(last);
        last = result;
      }
      continue;
    }
    if (flushed < 0) break;
    if (WaitForServer(POLLIN | (flushed == 1 ? POLLOUT : 0), until, stopping)) {
      if (!PQconsumeInput(conn_)) break;  // the connection is lost; the result says so
      continue;
    }
    if (cancelled_ == Cancelled::kNo) {
      cancelled_ = Stopping() && !stopping ? Cancelled::kStop : Cancelled::kTimeOut;
      SendCancel();
      until = Clock::now() + kCancelWait;
      continue;
    }
    // Not even the cancel was answered: the server's process is frozen or
    // out of reach.
    PQclear(last);
    const std::string where = Where();
    const bool stop = cancelled_ == Cancelled::kStop;
    Abandon();
    AdsFail(stop ? ads_code::kAborted : ads_code::kServerUnavailable,
            stop ? "The statement was cancelled for the stop, and the database server " + where +
                       " did not answer: " + table_path_
                 : "Cannot reach the database server " + where + ": no answer within " +
                       Seconds(bound));
  }
  return last;
}

void PgConn::Check(int sent) {
  if (!sent) Fail(nullptr);
}

void PgConn::Fail(PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string message = OneLine(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
  if (message.empty()) message = OneLine(PQerrorMessage(conn_));
  const bool connected = conn_ && PQstatus(conn_) == CONNECTION_OK;
  int code = connected ? AdsCodeForSqlState(state ? state : "") : ads_code::kServerUnavailable;
  const bool ours = cancelled_ != Cancelled::kNo && state && std::string(state) == "57014";
  if (ours && cancelled_ == Cancelled::kStop) code = ads_code::kAborted;
  if (ours && connected)
    message = cancelled_ == Cancelled::kStop
                  ? "The statement was cancelled for the stop"
                  : "No answer within " + Seconds(waited_) + "; the statement was cancelled";
  PQclear(result);
  const std::string where = Where();
  AdsFail(code, code == ads_code::kServerUnavailable
                    ? "Cannot reach the database server " + where + ": " + message
                : table_path_.empty() ? message
                                      : message + ": " + table_path_);
}

namespace {

struct ParamArrays {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  explicit ParamArrays(const std::vector<PgParam>& params) {
    for (const PgParam& p : params) {
      values.push_back(p.null ? nullptr : p.value.c_str());
      lengths.push_back(static_cast<int>(p.value.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
  }
};

bool Succeeded(PGresult* result) {
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

PgResult PgConn::Exec(const std::string& sql, const std::vector<PgParam>& params) {
  if (!conn_)
    AdsFail(ads_code::kServerUnavailable,
            "Cannot reach the database server " + Where() + ": not connected");
  const InUse busy(in_use_, table_path_);
  cancelled_ = Cancelled::kNo;
  const ParamArrays arrays(params);
  Check(PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                          arrays.values.data(), arrays.lengths.data(), arrays.formats.data(), 0));
  PGresult* result = Await();
  if (!Succeeded(result)) Fail(result);
  return PgResult(result);
}

PgResult PgConn::ExecPrepared(const std::string& sql, const std::vector<PgParam>& params) {
  if (!conn_)
    AdsFail(ads_code::kServerUnavailable,
            "Cannot reach the database server " + Where() + ": not connected");
  const InUse busy(in_use_, table_path_);
  cancelled_ = Cancelled::kNo;
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    const std::string name = "s" + std::to_string(prepared_.size() + 1);
    Check(
        PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr));
    PGresult* result = Await();
    if (!Succeeded(result)) Fail(result);
    PQclear(result);
    it = prepared_.emplace(sql, name).first;
  }
  const ParamArrays arrays(params);
  Check(PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()),
                            arrays.values.data(), arrays.lengths.data(), arrays.formats.data(), 0));
  PGresult* result = Await();
  if (!Succeeded(result)) Fail(result);
  return PgResult(result);
}

// --- PgTransaction --------------------------------------------------------------

// Inside a transaction already open (the caller's), it is part of that one.
PgTransaction::PgTransaction(PgConn& conn) : conn_(conn), nested_(conn.InTransaction()) {
  if (!nested_) conn_.Exec("BEGIN");
}

PgTransaction::~PgTransaction() {
  if (done_ || nested_ || !conn_.Healthy()) return;
  try {
    conn_.Exec("ROLLBACK");
  } catch (...) {
  }
}

void PgTransaction::Commit() {
  if (!nested_) conn_.Exec("COMMIT");
  done_ = true;
}

}  // namespace velm
