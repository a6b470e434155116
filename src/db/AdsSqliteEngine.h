// The table engine on SQLite.
//
// Storage: one SQLite file per table at its path (e.g. ".../JOBCTRL.ADT"),
// holding one SQL table named by the file's base name with a column per
// declared field, a field catalogue ("_fielddefs": the declared name, type
// name, length and decimals, in order) and an index catalogue ("_indexdefs").
// Indexes are SQLite indexes named as declared. The journal is a write-ahead
// log; a posted record survives the writer being killed at any instant (and,
// with durable commits, the machine losing power), and readers never meet
// half a record.
//
// Locks live in a hidden file beside the table (".JOBCTRL.ADT.lock") as
// open-file-description locks: byte 0 shared by every open of the table and
// taken whole by an exclusive open; byte N locks the record with rowid N. They
// are seen by every process, last until post or cancel, and vanish with the
// process that held them.
#pragma once

#include "db/AdsEngine.h"

namespace velm {

// Raises the engine error for a SQLite result code (extended codes welcome).
[[noreturn]] void AdsFailSqlite(int rc, const std::string& text);
// The engine code for a SQLite result code.
int AdsCodeForSqlite(int rc);

class AdsSqliteEngine : public AdsEngine {
 public:
  std::string Name() const override { return "SQLite"; }
  bool UsesFolders() const override { return true; }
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
};

}  // namespace velm
