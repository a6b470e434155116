// What the delivery of a site's instructions touches, each behind a small
// interface: the site's folders, the print path, the operator's records, the
// central server and the clock. The service gives the real ones; tests and the
// simulation give fakes that fail at any call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "distribution/uRemDist.h"

namespace velm {

// What the job has durably noted about an instruction still in the site folder.
struct InstructionRecord {
  int copies_printed = 0;  // copies the spooler accepted
  int files_written = 0;   // interface files made
  std::string folder;      // the folder they were made in
  bool output_made = false;
  std::string outcome;  // with output_made: the error text it ends with, empty when carried out
  int64_t failing_since = 0;  // seconds since the epoch; 0 while nothing failed
  int attempts = 0;           // passing failures so far
  int64_t next_attempt = 0;
  std::string reason;  // the last passing failure

  bool Empty() const {
    return copies_printed == 0 && files_written == 0 && !output_made && failing_since == 0 &&
           attempts == 0;
  }
};

// One site's distribution folder, its sent folder and the web side's sent folder.
// Every operation that fails raises EInOutError or EVelmError with its message.
class DeliveryStore {
 public:
  virtual ~DeliveryStore() = default;

  // Instruction file names waiting in the site folder / the sent folder, in order.
  virtual std::vector<std::string> Waiting() = 0;
  virtual std::vector<std::string> Sent() = 0;
  // Whether the web side has already delivered this instruction.
  virtual bool WebSent(const std::string& name) = 0;
  virtual TRemDist Load(const std::string& name) = 0;
  // The data file as it is named in the site folder: `file` itself, else the
  // one file whose name matches it ignoring case; empty when none or several.
  virtual std::string FindData(const std::string& file) = 0;
  // Where a data file of the site folder is, for the print path.
  virtual std::string DataPath(const std::string& file) = 0;

  virtual InstructionRecord LoadRecord(const std::string& name) = 0;
  virtual void SaveRecord(const std::string& name, const InstructionRecord& record) = 0;

  // The output of an instruction: a data file, whole, as `target_name` in `folder`
  // (created when missing). Its bytes are on disk when it returns, its name
  // only after the next Sync.
  virtual void WriteInterfaceFile(const std::string& data_file, const std::string& folder,
                                  const std::string& target_name) = 0;

  // The instruction to the sent folder with the error text it ends with (empty:
  // carried out); its site-folder record goes with it. On disk after the next Sync.
  virtual void MoveToSent(const std::string& name, const std::string& outcome) = 0;
  // Makes the interface files written and the moves made since the last Sync,
  // and whatever an earlier process left in the sent folder, durable: one
  // flush of each folder they touched, the interface folders before the sent
  // folder. A failed flush is tried again by the next Sync.
  virtual void Sync() = 0;
  // The error text a sent instruction ends with; empty when carried out.
  virtual std::string Outcome(const std::string& name) = 0;
  // A sent instruction as its file there says.
  virtual TRemDist LoadSent(const std::string& name) = 0;
  virtual void EraseWaiting(const std::string& name) = 0;
  virtual void EraseData(const std::string& file) = 0;
  virtual void EraseSent(const std::string& name) = 0;

  // The site folder's other visible files (not instruction files), with when
  // each was last written (seconds since the epoch): data files, named by an
  // instruction or left over. A store that keeps no such files has none.
  virtual std::vector<std::pair<std::string, int64_t>> LooseFiles() { return {}; }

  // How often each instruction was dropped because its data did not arrive.
  virtual std::map<std::string, int> LoadOrphans() = 0;
  virtual void SaveOrphans(const std::map<std::string, int>& drops) = 0;
};

// The print path: one copy of a file as one raw document.
class PrintPath {
 public:
  enum class Result { kPrinted, kFailed, kPassing };
  virtual ~PrintPath() = default;
  // kFailed when it will fail again (no such queue), kPassing when the
  // spooler's state may pass (stopped, rejecting, unreachable); `error` says why.
  virtual Result PrintCopy(const std::string& data_file, const std::string& printer,
                           std::string& error) = 0;
};

// The operator's records: the day's log and the job row. Any of these may fail
// (a full disk, a database that went away); the delivery goes on regardless.
class Bookkeeping {
 public:
  virtual ~Bookkeeping() = default;
  // The instruction the entries that follow are about; empty: none.
  virtual void At(const std::string& instruction) = 0;
  virtual void Info(const std::string& text) = 0;
  virtual void Error(const std::string& text) = 0;
  // An entry of the site with no source (the orphan entries).
  virtual void SiteError(const std::string& text) = 0;
  // An instruction carried out (or acknowledged again): the row's transaction.
  virtual void Delivered() = 0;
  // A failure for the row's last error.
  virtual void Failed(const std::string& text) = 0;
  // The entries and the row's counts noted since the last Flush may wait for
  // it (one commit for a group of instructions); they are written by now.
  virtual void Flush() = 0;
  // The listing of the site starts / has ended, bringing `files` instruction files.
  virtual void PollStarted() = 0;
  virtual void PollEnded(int files) = 0;
  // A record that could not be written; must not fail (the journal, the error file).
  virtual void Unrecorded(const std::string& what) noexcept = 0;
};

// The central server as the delivery needs it.
class CentralLink {
 public:
  enum class Answer {
    kAccepted,
    kErase,        // "ERASE_REMOTE_INIFILE": the instruction file is to be erased
    kRefused,      // an answer with an error text
    kUnreachable,  // no answer (connection, time-out, broken response)
    kStop,         // INACTIVE / EXCLUDED: the service stops
  };
  virtual ~CentralLink() = default;
  virtual Answer Acknowledge(const std::string& site, const std::string& name,
                             const std::string& error_text, std::string& answer_text) = 0;
  // Fetches the site's files into its folder, leaving out names `skip` says are
  // here already; `listing_cut` is set when the server holds more than it gave.
  virtual Answer Download(const std::string& site,
                          const std::function<bool(const std::string&)>& skip, bool& listing_cut,
                          std::string& answer_text) = 0;
};

class DeliveryClock {
 public:
  virtual ~DeliveryClock() = default;
  virtual int64_t Now() = 0;  // seconds since the epoch
  // Milliseconds of a clock that never goes back, for the waits of a group.
  virtual int64_t Millis() = 0;
};

}  // namespace velm
