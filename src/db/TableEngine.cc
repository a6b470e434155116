#include "db/TableEngine.h"

#include "db/AdsSqliteEngine.h"
#include "util/zDate.h"
#include "util/zFunc.h"

namespace velm {
namespace {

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
  for (const AdsTableInfo& table : engine.ListTables(dir, mask)) {
    try {
      const bool keep = days != 0 && DateDiffDays(today, DateStrOfUnixTime(table.changed)) <= days;
      if (!keep) engine.DropTable(dir + table.name);
    } catch (...) {
      // Left for the next purge.
    }
  }
}

void SetTableEngine(std::unique_ptr<AdsEngine> engine) {
  Current() = engine ? std::move(engine) : std::make_unique<AdsSqliteEngine>();
}

}  // namespace velm
