// The print spooler behind a small interface, so another print path can take
// CUPS's place. Errors are reported by result; `LastError()` is the spooler's
// own error code of the last failed call on this thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace velm {

// One raw document being sent; the destructor cancels a job that was not finished.
class SpoolJob {
 public:
  virtual ~SpoolJob() = default;
  // Writes bytes to the document; returns the count the spooler accepted (0 on failure).
  virtual size_t Write(const void* data, size_t size) = 0;
  // Ends the document and queues it; false on failure.
  virtual bool Finish() = 0;
  // Cancels the job (nothing is printed).
  virtual void Cancel() = 0;
};

class Spooler {
 public:
  virtual ~Spooler() = default;
  // The printer list in list order. `ok` false when the spooler could not be asked.
  virtual std::vector<std::string> Printers(bool& ok) = 0;
  // The default printer's name; empty when there is none. `ok` false when the
  // spooler could not be asked.
  virtual std::string DefaultPrinter(bool& ok) = 0;
  // Whether a printer of exactly that name exists ("open the printer").
  virtual bool HasPrinter(const std::string& name) = 0;
  // Starts one raw document titled `title`; nullptr on failure (see LastError).
  virtual std::unique_ptr<SpoolJob> StartDocument(const std::string& printer,
                                                  const std::string& title) = 0;
  // The spooler's error code of the last failed call on this thread, as text.
  virtual std::string LastError() = 0;
  // Whether that failure may pass by itself (the spooler cannot be reached,
  // is busy, or the queue does not take jobs now), so the same document is
  // worth sending again later; false for a failure that will repeat (no such
  // queue, a refused document).
  virtual bool LastErrorIsTransient() { return false; }
};

// The process's spooler (CUPS unless replaced).
Spooler& SystemSpooler();
// Replaces the process's spooler (tests); nullptr restores CUPS.
void SetSystemSpooler(Spooler* spooler);

}  // namespace velm
