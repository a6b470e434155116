// The engine every table of this process is stored by: SQLite files unless
// the data module chose another (the remote server type).
#pragma once

#include <memory>
#include <string>

#include "db/AdsEngine.h"

namespace velm {

AdsEngine& TableEngine();
// Takes over `engine` for every later open; nullptr goes back to SQLite.
// Called while no table is open.
void SetTableEngine(std::unique_ptr<AdsEngine> engine);

// An engine that stores nothing: every operation raises `code` with `why`.
// It stands in for a database server that could not be reached, so that no
// table ever falls back to a local file.
std::unique_ptr<AdsEngine> UnusableEngine(int code, const std::string& why);

// Drops the tables of `folder` matching `mask` that last changed more than
// `days` days ago (0: every one), asking the engine what exists. One table
// that cannot be dropped does not stop the rest.
void PurgeTables(const std::string& folder, const std::string& mask, int days);

}  // namespace velm
