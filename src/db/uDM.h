// The data module: one object per table class, ten keyed arrays, and the
// shared dictionary connection.
//
// Not on a live path: Connected() and CommLog() (the data module's own log
// table object; the log keeps its own, log/uCommLog.h) are used by tests only,
// and 54 of its table objects are never opened (OtherTables.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/CheckConfig.h"
#include "db/CommLog0.h"
#include "db/JobCtrl0.h"
#include "util/STDynAry.h"

namespace velm {

// The shared connection to the data dictionary ("Velmoria").
class TAdsConnection {
 public:
  std::string Name;
  std::string ConnectPath;
  std::string UserName;
  std::string Password;
  bool AllowRemote = false;
  void Connect();  // checks the dictionary file exists and is readable
  bool Connected() const { return connected_; }

 private:
  bool connected_ = false;
};

class TDM {
 public:
  // Gives a replacement object for a table class (by class name), or nullptr
  // for the class's own; lets a caller put its own object in a slot.
  using TableFactory = std::function<std::unique_ptr<TOrbAdsTable>(const std::string& class_name)>;

  TDM();  // DataModuleCreate
  explicit TDM(const TableFactory& substitute);
  ~TDM();  // DataModuleDestroy: never raises

  JobCtrl_Table& JobCtrl();
  CommLog_Table& CommLog();
  TOrbAdsTable& Table(const std::string& class_name);  // any of the 56
  const std::vector<std::unique_ptr<TOrbAdsTable>>& Tables() const { return tables_; }
  STDynArray& Array(int index);  // 0..9

 private:
  std::vector<std::unique_ptr<TOrbAdsTable>> tables_;
  std::vector<std::unique_ptr<STDynArray>> arrays_;
};

// The process-wide data module (created by the program entry) and connection.
TDM* DM();
void SetDM(TDM* dm);
TAdsConnection* AdsConnection();
// Puts every table of the process on the engine ServerType asks for: the
// database server named by RemoteServer for 1, SQLite files otherwise. Raises
// EVelmError with a clear text when the remote type has no server or the
// server does not answer.
void OpenTableEngine();
void CloseTableEngine();
// For --check-config: the server (password masked) and whether it answers.
RemoteServerReport ProbeRemoteServer();
void OpenAdsConnection();
void FreeAdsConnection();

}  // namespace velm
