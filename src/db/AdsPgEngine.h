// The table engine on a PostgreSQL server (the remote server type): every
// machine of a site reaches the same tables.
//
// Storage: a table path taken relative to the root folder (folder + file
// name, e.g. "system/shared/JOBCTRL.ADT") is catalogued in "velm_tables" with
// the generated name of its SQL table (within the 63-byte identifier limit),
// so machines whose root folders differ share the same tables and any folder
// and name that works on files works here. "velm_fielddefs" and
// "velm_indexdefs" keep the declared definitions. Each table has a "rowid"
// identity column and a column per declared field (lower-case name): C text,
// D date, L boolean, M text, N numeric, I integer, A bigint, E double
// precision, T timestamp, B bytea. Creating, rebuilding the indexes, dropping and putting
// a rebuilt table in place are one transaction each.
//
// Locks are session-level advisory locks, so they vanish with the connection
// as file locks vanish with a process: the table id alone (shared by every
// open, taken whole by an exclusive open), (table id, row id) for a record,
// and a hash of a held name (a job code) above every table id. Each open
// table has a connection of its own; an operation that finds its connection
// lost connects again first. Every session carries the name of its process
// (PgSessionSettings::client_name), so a lock held elsewhere is told with
// who holds it, as the server sees them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db/AdsEngine.h"
#include "db/AdsPg.h"

namespace velm {

class AdsPgEngine : public AdsEngine {
 public:
  // Connects (raising kServerUnavailable when the server does not answer)
  // and makes the catalogue when it is missing. `root`: the folder table
  // paths are taken relative to.
  AdsPgEngine(const std::string& conninfo, const std::string& password, const std::string& root,
              const PgSessionSettings& session = {});
  ~AdsPgEngine() override;

  std::string Name() const override { return "PostgreSQL"; }
  bool UsesFolders() const override { return false; }
  bool TableExists(const std::string& path) override;
  void CreateTable(const std::string& path, const std::string& field_defs) override;
  bool DropIndexes(const std::string& path) override;
  std::unique_ptr<AdsExclusiveHold> HoldExclusive(const std::string& path) override;
  using AdsEngine::Open;
  std::unique_ptr<AdsTableHandle> Open(const std::string& path, bool exclusive,
                                       bool check_indexes) override;
  std::vector<AdsTableInfo> ListTables(const std::string& folder, const std::string& mask) override;
  bool DropTable(const std::string& path) override;
  void ReplaceTable(const std::string& path, const std::string& rebuilt) override;
  std::unique_ptr<AdsNameHold> HoldName(const std::string& name, std::string& holder) override;

  // Where the server is (never the password).
  std::string Where();

  // The connection string as shown to people: any password masked. Raises
  // kBadDefinition when it is not a valid connection string.
  static std::string MaskedConnInfo(const std::string& conninfo);
  static bool ConnInfoHasPassword(const std::string& conninfo);

  // --- for the engine's own parts ---
  struct Entry {
    int64_t id = 0;
    std::string sqlname;
  };
  // The catalogue key of a path: relative to the root when under it.
  std::string KeyOf(const std::string& path) const;
  bool Lookup(PgConn& conn, const std::string& path, Entry& entry);
  std::unique_ptr<PgConn> Connect() const;
  bool HeldHere(int64_t table_id);
  void AddHold(int64_t table_id, int delta);

 private:
  PgConn& Admin();
  // Runs `work` with the table taken alone (unless this process holds it);
  // false, and nothing run, while it is open elsewhere.
  bool WithTableAlone(PgConn& conn, const Entry& entry, const std::function<void()>& work);

  std::string conninfo_;
  std::string password_;
  std::string root_;
  PgSessionSettings session_;
  std::recursive_mutex mutex_;
  std::unique_ptr<PgConn> admin_;
  std::map<int64_t, int> holds_;  // tables held exclusive by this process
};

}  // namespace velm
