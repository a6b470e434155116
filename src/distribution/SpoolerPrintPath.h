// The print path through the process's spooler.
#pragma once

#include <string>

#include "distribution/DeliverySeams.h"

namespace velm {

class Spooler;

class SpoolerPrintPath : public PrintPath {
 public:
  explicit SpoolerPrintPath(Spooler& spooler) : spooler_(spooler) {}
  Result PrintCopy(const std::string& data_file, const std::string& printer,
                   std::string& error) override;

 private:
  Spooler& spooler_;
};

}  // namespace velm
