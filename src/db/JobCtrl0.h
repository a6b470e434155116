// The job-control table JobCtrl: one row per background job, keyed by CODE.
#pragma once

#include <string>

#include "db/zADS.h"

namespace velm {

class JobCtrl_Table : public TOrbAdsTable {
 public:
  void DefineFields() override;  // the 53 fields
  std::string ClassName() const override { return "JobCtrl_Table"; }
  void OpenJobCtrl(int server_type, const std::string& folder);
};

}  // namespace velm
