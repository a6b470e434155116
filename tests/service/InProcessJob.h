// What a job run in-process needs around it: the process-wide settings of an
// installation under a temporary root (folders as the start-up step sets
// them) and a data module; on destruction the day's log is closed and the
// data module released. Declare it before the job, so the job goes first.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "config/uGlobal.h"
#include "db/uDM.h"
#include "log/uCommLog.h"
#include "util/Text.h"
#include "util/uLogFile.h"

namespace velm::test {

class InProcessJobSetup {
 public:
  explicit InProcessJobSetup(const std::string& root) {
    GlobalSettings& g = Globals();
    g.ExeName = "VMREMDIST";
    g.ProcessIdText = IntToStr(getpid());
    g.ExeDate = "01/02/2026";
    g.RootFolder = root;
    g.SharedFolder = root + "system/shared/";
    g.SitesFolder = root + "system/sites/";
    g.WebFolder = root + "system/web/";
    g.LogsFolder = root + "system/logs/";
    g.ErrorsFolder = root + "system/logs/errors/";
    g.AdsIniPath = root + "ads.ini";
    g.Source = "2";
    g.ServerType = 0;
    SetErrorLogFolder(g.ErrorsFolder);
    dm_ = std::make_unique<TDM>();
    SetDM(dm_.get());
  }
  ~InProcessJobSetup() {
    ComLog().Close();
    SetDM(nullptr);
  }
  InProcessJobSetup(const InProcessJobSetup&) = delete;
  InProcessJobSetup& operator=(const InProcessJobSetup&) = delete;

  TDM& dm() { return *dm_; }

 private:
  std::unique_ptr<TDM> dm_;
};

}  // namespace velm::test
