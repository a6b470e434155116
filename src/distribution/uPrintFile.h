// Printing a file unchanged as one raw document through the spooler.
#pragma once

#include <string>
#include <vector>

namespace velm {

class Spooler;

// Sends the file's bytes to the printer as one raw spooler document. Returns an
// empty text once the whole document has been handed to the spooler, else the
// error text. The printer name may be empty or "[DEFAULT]" (any case) for the
// default printer; otherwise it names one queue (MatchPrinterName), never one
// whose name merely contains it: a report for WARD1 must not come out on
// WARD10. A file that cannot be opened or read raises EInOutError; the job is
// cancelled first.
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

// The installed printer `name` stands for: the one of that name ignoring
// case, else, for a Windows printer path (\\SRV\NAME), the one named as what
// follows its last "\", when exactly one is. Empty when none is; `similar`
// then holds (sorted, at most 10) those whose names contain the name or that
// last part. `asked` is false when the spooler could not be asked.
std::string MatchPrinterName(const std::string& name, Spooler& spooler, bool& asked,
                             std::vector<std::string>& similar);

// Not on a live path (the system's library defines it; printing names a queue
// exactly): the first installed printer, in list order, whose name contains
// `name` ignoring case; `name` itself when none does.
std::string FindPrinterName(const std::string& name);
std::string FindPrinterName(const std::string& name, Spooler& spooler);

}  // namespace velm
