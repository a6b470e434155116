/*
 * Sorts each print attempt into printed, passing or failed for the delivery job.
 */
#include "distribution/SpoolerPrintPath.h"

#include "distribution/InstructionLife.h"
#include "distribution/uPrintFile.h"
#include "util/VelmError.h"

namespace velm {

PrintPath::Result SpoolerPrintPath::PrintCopy(const std::string& data_file,
                                              const std::string& printer, std::string& error) {
  bool retry_later = false;
  try {
    error = PrintFile(data_file, printer, spooler_, retry_later);
  } catch (const EInOutError& e) {
    error = e.what();
    // A passing errno marks a failed file read as worth retrying later.
    return IsPassingErrno(e.code()) ? Result::kPassing : Result::kFailed;
  }
  if (error.empty()) return Result::kPrinted;
  return retry_later ? Result::kPassing : Result::kFailed;
}

}  // namespace velm
