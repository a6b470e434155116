/*
 * Keeps the one table engine of the process, a SQLite engine until replaced, and hands it to every
 * table open. A refusing engine can take its place so that every operation raises one fixed error.
 * PurgeTables walks the engine's listing of a folder and drops tables by age.
 */
#include "db/TableEngine.h"

#include "db/AdsSqliteEngine.h"
#include "util/Paths.h"
#include "util/zDate.h"

namespace velm {
namespace {

// Every override calls Refuse, which never returns, so none of them needs a return statement.
class Unusable : public AdsEngine {
 public:
  Unusable(int code, std::string why) : code_(code), why_(std::move(why)) {}

  std::string Name() const override { return "none"; }
  bool UsesFolders() const override { return false; }
  bool TableExists(const std::string&) override { Refuse(); }
  void CreateTable(const std::string&, const std::string&) override { Refuse(); }
  bool DropIndexes(const std::string&) override { Refuse(); }
  std::unique_ptr<AdsExclusiveHold> HoldExclusive(const std::string&) override { Refuse(); }
  using AdsEngine::Open;
  std::unique_ptr<AdsTableHandle> Open(const std::string&, bool, bool) override { Refuse(); }
  std::vector<AdsTableInfo> ListTables(const std::string&, const std::string&) override {
    Refuse();
  }
  bool DropTable(const std::string&) override { Refuse(); }
  void ReplaceTable(const std::string&, const std::string&) override { Refuse(); }
  std::unique_ptr<AdsNameHold> HoldName(const std::string&, std::string&) override { Refuse(); }

 private:
  [[noreturn]] void Refuse() const { AdsFail(code_, why_); }

  int code_;
  std::string why_;
};

// A function-local static, built on first use; SetTableEngine replaces the engine held here.
std::unique_ptr<AdsEngine>& Current() {
  static std::unique_ptr<AdsEngine> engine = std::make_unique<AdsSqliteEngine>();
  return engine;
}

}  // namespace

AdsEngine& TableEngine() {
  return *Current();
}

void PurgeTables(const std::string& folder, const std::string& mask, int days) {
  AdsEngine& engine = TableEngine();
  const std::string dir = AddSlash(folder);
  const std::string today = TodayStr();
  // Errors from ListTables itself are not caught here; only failures on single tables are
  // swallowed.
  for (const AdsTableInfo& table : engine.ListTables(dir, mask)) {
    try {
      // Example: days 7 and a table changed 10 days before today gives 10 > 7, so it is dropped;
      // days 0 makes keep false for every table.
      const bool keep = days != 0 && DateDiffDays(today, DateStrOfUnixTime(table.changed)) <= days;
      if (!keep) engine.DropTable(dir + table.name);
    } catch (...) {
      // Left for the next purge.
    }
  }
}

std::unique_ptr<AdsEngine> UnusableEngine(int code, const std::string& why) {
  return std::make_unique<Unusable>(code, why);
}

void SetTableEngine(std::unique_ptr<AdsEngine> engine) {
  // Null puts a fresh SQLite engine back, so Current never holds null.
  Current() = engine ? std::move(engine) : std::make_unique<AdsSqliteEngine>();
}

}  // namespace velm
