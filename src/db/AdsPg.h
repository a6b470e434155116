// RAII over libpq for the PostgreSQL table engine: a connection, its results,
// prepared statements and transactions. Values reach SQL only as parameters;
// identifiers only from the engine's own catalogue, quoted by QuoteIdent.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velm {

// One statement parameter: NULL, text, or binary bytes.
struct PgParam {
  bool null = true;
  bool binary = false;
  std::string value;

  static PgParam Null() { return {}; }
  static PgParam Text(std::string v) { return {false, false, std::move(v)}; }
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
  PgConn(const std::string& conninfo, const std::string& password);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  bool Healthy() const;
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

 private:
  void Connect();
  void Configure();
  [[noreturn]] void Fail(PGresult* result);

  std::string conninfo_;
  std::string password_;
  std::string table_path_;
  PGconn* conn_ = nullptr;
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
  bool done_ = false;
};

}  // namespace velm
