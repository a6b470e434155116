// RAII over libpq for the PostgreSQL table engine: a connection, its results,
// prepared statements and transactions. Values reach SQL only as parameters;
// identifiers only from the engine's own catalogue, quoted by QuoteIdent.
//
// Every wait is bounded. A statement is sent and its answer awaited in slices
// that keep the calling thread's event loop turning (PumpOnce): the heartbeat
// and posted stop requests run there, and may use other connections; one that
// tries this connection meanwhile is refused as busy. A stop request cancels
// the statement that waits; a server that gives no answer at all (a frozen
// process, a lost network) is given up after the statement bound.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velm {

// How the engine's sessions wait, and how the server names them.
struct PgSessionSettings {
  // The session's application_name: whoever finds a lock held reads it
  // ("VMREMDIST pid 1234 on HOST-A").
  std::string client_name = "vmremdist";
  // The server's lock_timeout and statement_timeout, set unless the
  // administrator set them (in RemoteServer's options, for the role or the
  // database). A lock is waited for as long as the file engine waits for a
  // busy table.
  std::chrono::milliseconds lock_wait{5000};
  std::chrono::milliseconds statement{30000};
  // No answer this long after the statement bound: the server is taken as
  // gone and the connection given up.
  std::chrono::milliseconds answer_grace{5000};
};

// One statement parameter: NULL, text, or binary bytes. Text goes to the
// server as UTF-8 (util/Utf8Text.h: AsUtf8), so no text is ever refused.
struct PgParam {
  bool null = true;
  bool binary = false;
  std::string value;

  static PgParam Null() { return {}; }
  static PgParam Text(const std::string& v);
  static PgParam Int(int64_t v) { return {false, false, std::to_string(v)}; }
  static PgParam Bytes(std::string v) { return {false, true, std::move(v)}; }
};

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* result) : result_(result) {}
  PgResult(PgResult&& other) noexcept;
  PgResult& operator=(PgResult&& other) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  ~PgResult();

  int Rows() const;
  int Columns() const;
  std::string ColumnName(int column) const;
  bool IsNull(int row, int column) const;
  std::string Text(int row, int column) const;
  int64_t Int(int row, int column) const;
  // Affected rows of an INSERT, UPDATE or DELETE.
  int64_t Changed() const;

 private:
  PGresult* result_ = nullptr;
};

// The engine code for a SQLSTATE ("23505" and so on; empty: the connection).
int AdsCodeForSqlState(const std::string& state);

class PgConn {
 public:
  // Connects; raises kServerUnavailable (the text names the server, never
  // the password) when the server does not answer or refuses.
  PgConn(const std::string& conninfo, const std::string& password,
         const PgSessionSettings& settings = {});
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Connected, and between statements not closed by the server (a restart or
  // an ended session is seen here, before a statement is sent into it).
  bool Healthy();
  // Inside BEGIN ... COMMIT (or a failed transaction not yet rolled back).
  bool InTransaction() const;
  // Connects again after the server restarted or the connection dropped;
  // raises kServerUnavailable when it still does not answer.
  void Reconnect();

  // Runs one statement with parameters; raises the mapped engine error.
  PgResult Exec(const std::string& sql, const std::vector<PgParam>& params = {});
  // Runs a statement prepared once per connection under a name of its own.
  PgResult ExecPrepared(const std::string& sql, const std::vector<PgParam>& params);

  // Where the connection goes, for messages: host (or socket folder), port
  // and database; never the password.
  std::string Where() const;
  // The table this connection serves: statement failures end with ": " +
  // its path, as the server's own text says nothing of which table failed.
  void SetTablePath(const std::string& path) { table_path_ = path; }
  // The server's process serving this connection (0 when not connected).
  int BackendPid() const;

 private:
  enum class Cancelled { kNo, kStop, kTimeOut };

  void Connect();
  void Configure();
  // Waits for what the server sends, turning the loop; false when it is time
  // to cancel (a stop request, the bound), after which the caller decides.
  bool WaitForServer(int events, std::chrono::steady_clock::time_point until, bool stopping);
  PGresult* Await();
  void SendCancel();
  // Closes a connection that cannot be used any more (the server's process
  // ends when it sees the client gone).
  void Abandon();
  void Check(int sent);
  [[noreturn]] void Fail(PGresult* result);

  std::string conninfo_;
  std::string password_;
  PgSessionSettings settings_;
  std::string table_path_;
  PGconn* conn_ = nullptr;
  bool in_use_ = false;  // a statement or connect waits, and the loop turns
  Cancelled cancelled_ = Cancelled::kNo;
  std::chrono::milliseconds statement_bound_;    // the server's statement_timeout as it took it
  std::chrono::milliseconds waited_{0};          // the bound of the last statement
  std::map<std::string, std::string> prepared_;  // SQL text -> statement name on this connection
};

// BEGIN ... COMMIT; rolled back when it goes uncommitted.
class PgTransaction {
 public:
  explicit PgTransaction(PgConn& conn);
  ~PgTransaction();
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;
  void Commit();

 private:
  PgConn& conn_;
  bool nested_ = false;
  bool done_ = false;
};

}  // namespace velm
