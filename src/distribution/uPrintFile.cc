#include "distribution/uPrintFile.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/Spooler.h"
#include "util/FileHandle.h"
#include "util/FolderWalk.h"
#include "util/Text.h"

namespace velm {
namespace {

// Memory use stays the same whatever the file's size.
constexpr size_t kPrintBufferSize = 512;
// The process has no printer object whose title could name the document.
const char kDocumentTitle[] = "Print file";

// Hands every byte to the document, even when the spooler takes them a part at
// a time; false as soon as it accepts nothing.
bool WriteAll(SpoolJob& job, const char* data, size_t size) {
  while (size > 0) {
    const size_t accepted = job.Write(data, size);
    if (accepted == 0 || accepted > size) return false;
    data += accepted;
    size -= accepted;
  }
  return true;
}

// The error text of a failed step; the job is cancelled after the spooler's
// code has been read, so nothing of the document is printed.
std::string FailedStep(const std::string& step, Spooler& spooler, SpoolJob& job,
                       bool& retry_later) {
  std::string error = step + " error - " + spooler.LastError();
  retry_later = spooler.LastErrorIsTransient();
  job.Cancel();
  return error;
}

}  // namespace

std::string PrintFile(const std::string& file_name, const std::string& printer_name) {
  return PrintFile(file_name, printer_name, SystemSpooler());
}

std::string PrintFile(const std::string& file_name, const std::string& printer_name,
                      Spooler& spooler) {
  bool retry_later = false;
  return PrintFile(file_name, printer_name, spooler, retry_later);
}

std::string PrintFile(const std::string& file_name, const std::string& printer_name,
                      Spooler& spooler, bool& retry_later) {
  retry_later = false;
  std::string printer = TrimRight(printer_name);
  if (printer.empty() || SameText(printer, "[DEFAULT]")) {
    bool asked = false;
    const std::string entry = spooler.DefaultPrinter(asked);
    if (!asked && spooler.LastErrorIsTransient()) {
      retry_later = true;
      return "Could not reach the printer - [DEFAULT] (PrintFile): " + spooler.LastError();
    }
    printer = asked ? PrinterShortName(entry) : "";
    if (printer.empty()) return "No default Windows printer specified";
  }
  if (!FileFound(file_name)) return "File not found - " + file_name + " (PrintFile)";
  if (!spooler.HasPrinter(printer)) {
    bool asked = false;
    std::vector<std::string> similar;
    const std::string found =
        spooler.LastErrorIsTransient() ? "" : MatchPrinterName(printer, spooler, asked, similar);
    if (found.empty() && !asked && spooler.LastErrorIsTransient()) {
      retry_later = true;
      return "Could not reach the printer - " + printer + " (PrintFile): " + spooler.LastError();
    }
    if (found.empty()) {
      std::string error = "Could not open the printer - " + printer + " (PrintFile). ";
      if (!similar.empty()) {
        error += "Queues with similar names: " + similar[0];
        for (size_t i = 1; i < similar.size(); ++i) error += ", " + similar[i];
        error += ". ";
      }
      return error + "\"lpstat -p\" lists the printers installed here";
    }
    printer = found;
  }

  // Declared before the file so that, on any exit, the file is closed first and
  // a job that was not finished is then cancelled.
  std::unique_ptr<SpoolJob> job = spooler.StartDocument(printer, kDocumentTitle);
  if (job == nullptr) {
    retry_later = spooler.LastErrorIsTransient();
    return "StartDocPrinter error - " + spooler.LastError();
  }

  FileHandle file = OpenBinRead(file_name);
  char buffer[kPrintBufferSize];
  for (;;) {
    const size_t got = file.Read(buffer, sizeof buffer);
    if (got == 0) break;
    if (!WriteAll(*job, buffer, got)) return FailedStep("WritePrinter", spooler, *job, retry_later);
  }
  if (!job->Finish()) return FailedStep("EndDocPrinter", spooler, *job, retry_later);
  return "";
}

std::string DefaultPrinterName() {
  return DefaultPrinterName(SystemSpooler());
}

std::string DefaultPrinterName(Spooler& spooler) {
  bool ok = false;
  const std::string name = spooler.DefaultPrinter(ok);
  return ok ? PrinterShortName(name) : "";
}

std::string PrinterShortName(const std::string& entry) {
  const size_t on = UpperCase(entry).find(" ON ");
  return on == std::string::npos ? entry : entry.substr(0, on);
}

std::string MatchPrinterName(const std::string& name, Spooler& spooler, bool& asked,
                             std::vector<std::string>& similar) {
  similar.clear();
  const std::vector<std::string> printers = spooler.Printers(asked);
  if (!asked) return "";
  const size_t backslash = name.rfind('\\');
  const std::string last = backslash == std::string::npos ? "" : name.substr(backslash + 1);
  for (const std::string& wanted : {name, last}) {
    if (wanted.empty()) continue;
    std::vector<std::string> same;
    for (const std::string& entry : printers) {
      if (SameText(entry, wanted)) same.push_back(entry);
    }
    if (same.size() == 1) return same[0];
  }
  // Never printed on: a queue whose name merely contains this one may be
  // another ward's printer. Named in the error so an operator can put it right.
  constexpr size_t kMostSimilar = 10;
  for (const std::string& entry : printers) {
    const std::string upper = UpperCase(entry);
    const bool close = upper.find(UpperCase(name)) != std::string::npos ||
                       (!last.empty() && upper.find(UpperCase(last)) != std::string::npos);
    if (close) similar.push_back(entry);
  }
  std::sort(similar.begin(), similar.end(),
            [](const std::string& a, const std::string& b) { return UpperCase(a) < UpperCase(b); });
  if (similar.size() > kMostSimilar) similar.resize(kMostSimilar);
  return "";
}

std::string FindPrinterName(const std::string& name) {
  return FindPrinterName(name, SystemSpooler());
}

std::string FindPrinterName(const std::string& name, Spooler& spooler) {
  bool ok = false;
  const std::string wanted = UpperCase(name);
  for (const std::string& entry : spooler.Printers(ok)) {
    if (UpperCase(entry).find(wanted) != std::string::npos) return entry;
  }
  return name;
}

}  // namespace velm
