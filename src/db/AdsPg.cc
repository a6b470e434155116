#include "db/AdsPg.h"

#include <cstdlib>
#include <utility>

#include "db/AdsError.h"

namespace velm {
namespace {

struct SqlStateRow {
  const char* prefix;  // a whole SQLSTATE or its class
  int code;
};

// The mapping from server conditions onto engine codes (first match wins).
//   connection lost or refused, server shutting down or starting    9007
//   unique_violation                                                 9005
//   undefined table or column (a catalogued table damaged)           7008
//   read-only transaction                                            7013
//   lock not available, deadlock, serialization failure              9002
//   query cancelled                                                  9010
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
    {"57014", ads_code::kAborted},
    {"53100", ads_code::kDiskFull},
};

std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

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

PgConn::PgConn(const std::string& conninfo, const std::string& password)
    : conninfo_(conninfo), password_(password) {
  Connect();
}

PgConn::~PgConn() {
  PQfinish(conn_);
}

void PgConn::Connect() {
  PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
  // The connection string is expanded first; the password from the keys
  // file, when there is one, comes after it and so wins.
  const char* keywords[] = {"dbname", "fallback_application_name", "connect_timeout",
                            password_.empty() ? nullptr : "password", nullptr};
  const char* values[] = {conninfo_.c_str(), "vmremdist", "10", password_.c_str(), nullptr};
  conn_ = PQconnectdbParams(keywords, values, 1);
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    const std::string why = conn_ ? OneLine(PQerrorMessage(conn_)) : "out of memory";
    const std::string where = Where();
    PQfinish(conn_);
    conn_ = nullptr;
    AdsFail(ads_code::kServerUnavailable,
            "Cannot connect to the database server " + where + ": " + why);
  }
  Configure();
}

void PgConn::Configure() {
  // The server's notices ("already exists, skipping") are no one's business.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  // Dates and timestamps are read in the stored forms the wrapper expects.
  Exec("SET DateStyle = ISO, YMD");
  Exec("SET IntervalStyle = postgres");
  Exec("SET extra_float_digits = 3");
}

bool PgConn::Healthy() const {
  return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

void PgConn::Reconnect() {
  Connect();
}

std::string PgConn::Where() const {
  if (!conn_) {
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

void PgConn::Fail(PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string message = OneLine(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
  if (message.empty()) message = OneLine(PQerrorMessage(conn_));
  const int code =
      Healthy() ? AdsCodeForSqlState(state ? state : "") : ads_code::kServerUnavailable;
  PQclear(result);
  AdsFail(code, code == ads_code::kServerUnavailable
                    ? "The connection to the database server " + Where() + " failed: " + message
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
  if (!conn_) AdsFail(ads_code::kServerUnavailable, "Not connected to the database server");
  const ParamArrays arrays(params);
  PGresult* result =
      PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                   arrays.values.data(), arrays.lengths.data(), arrays.formats.data(), 0);
  if (!Succeeded(result)) Fail(result);
  return PgResult(result);
}

PgResult PgConn::ExecPrepared(const std::string& sql, const std::vector<PgParam>& params) {
  if (!conn_) AdsFail(ads_code::kServerUnavailable, "Not connected to the database server");
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    const std::string name = "s" + std::to_string(prepared_.size() + 1);
    PGresult* result =
        PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr);
    if (!Succeeded(result)) Fail(result);
    PQclear(result);
    it = prepared_.emplace(sql, name).first;
  }
  const ParamArrays arrays(params);
  PGresult* result =
      PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()),
                     arrays.values.data(), arrays.lengths.data(), arrays.formats.data(), 0);
  if (!Succeeded(result)) Fail(result);
  return PgResult(result);
}

// --- PgTransaction --------------------------------------------------------------

PgTransaction::PgTransaction(PgConn& conn) : conn_(conn) {
  conn_.Exec("BEGIN");
}

PgTransaction::~PgTransaction() {
  if (done_ || !conn_.Healthy()) return;
  try {
    conn_.Exec("ROLLBACK");
  } catch (...) {
  }
}

void PgTransaction::Commit() {
  conn_.Exec("COMMIT");
  done_ = true;
}

}  // namespace velm
