// Printing a file unchanged as one raw document through the spooler.
#pragma once

#include <string>

namespace velm {

class Spooler;

// Sends the file's bytes to the printer as one raw spooler document. Returns an
// empty text once the whole document has been handed to the spooler, else the
// error text. The printer name may be empty or "[DEFAULT]" (any case) for the
// default printer, or part of an installed printer's name. A file that cannot
// be opened or read raises EInOutError; the job is cancelled first.
std::string PrintFile(const std::string& file_name, const std::string& printer_name);
// The same through a given spooler.
std::string PrintFile(const std::string& file_name, const std::string& printer_name,
                      Spooler& spooler);
// The same; on failure `retry_later` says whether the spooler's state may pass
// (scheduler unreachable, queue not taking jobs), so the document is worth
// sending again later rather than reporting as failed. A queue that does not
// exist is not such a state; its text then points to "lpstat -p".
std::string PrintFile(const std::string& file_name, const std::string& printer_name,
                      Spooler& spooler, bool& retry_later);

// The default printer's short name; empty when there is none or the spooler
// cannot be asked.
std::string DefaultPrinterName();
std::string DefaultPrinterName(Spooler& spooler);

// "name on port" gives "name" (" ON " found ignoring case); other entries unchanged.
std::string PrinterShortName(const std::string& entry);

// The first installed printer, in list order, whose name contains `name`
// ignoring case; `name` itself when none does.
std::string FindPrinterName(const std::string& name);
std::string FindPrinterName(const std::string& name, Spooler& spooler);

}  // namespace velm
