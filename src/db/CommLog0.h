// The daily log table: one table per job and day, 28 fields, no index.
#pragma once

#include <string>

#include "db/zADS.h"

namespace velm {

class CommLog_Table : public TOrbAdsTable {
 public:
  void DefineFields() override;
  std::string ClassName() const override { return "CommLog_Table"; }
  void OpenCommLog(int server_type, const std::string& folder, const std::string& table_name);
};

}  // namespace velm
