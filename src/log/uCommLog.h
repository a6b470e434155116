// The communication log: one process-wide object that writes the job's daily
// log table (one row per entry) and copies warnings and errors into the daily
// error files.
//
// The log object owns its own table object rather than borrowing the data
// module's: it is created before the data module and outlives it, and nothing
// else in the process opens the daily log tables.
//
// Not on a live path: the entry settings that other programs of the suite use
// and this one never sets (SetUser, SetBad, SetReportName, SetKeepCase,
// SetLogLocking: their defaults hold) and ClientTrace; they are kept because
// the entry's fields are written from them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velm {

class CommLog_Table;

// Source kinds whose identifying fields other programs copy into an entry.
// This service selects none.
constexpr int kLogSourceNone = 0;

// Entry levels.
constexpr char kLogInfo = '0';
constexpr char kLogWarning = '1';
constexpr char kLogError = '2';

class TComLog {
 public:
  TComLog();  // Reset
  ~TComLog();
  TComLog(const TComLog&) = delete;
  TComLog& operator=(const TComLog&) = delete;

  // Selections back to none; creates the table object when missing.
  void Reset();
  // Opens (creating when missing) the table `name` in `folder`; one retry after
  // about two seconds, then the failure passes on.
  void Open(const std::string& folder, const std::string& name);
  void Close();
  bool IsOpen() const;
  // The folder of the log last opened, ending in "/".
  const std::string& LogFolder() const { return log_folder_; }

  // `once`: for the next entry only; otherwise persistent (and the next-entry
  // value is reset).
  void SetSite(const std::string& site, bool once);
  void SetUser(const std::string& user, bool once);
  void SetSource(int kind, bool once);

  // Entries written between BeginGroup and CommitGroup wait in memory and
  // reach the table in one transaction at CommitGroup; the error files and
  // the journal have theirs at once. Close commits a group left open.
  void BeginGroup();
  // The waiting entries to the table; raises what the table raised, and the
  // entries are gone then (the caller reports them). Entries written while it
  // waits for the table's lock join the next group.
  void CommitGroup();
  bool Grouping() const { return grouping_; }
  size_t EntriesWaiting() const { return waiting_.size(); }

  // `routine` names the routine that logs (e.g. "SetJobStatus"); it is not part
  // of the entry: only warnings and errors carry it, into the error file.
  void Info(const std::string& routine, const std::string& message);
  void Warning(const std::string& routine, const std::string& message);
  void Error(const std::string& routine, const std::string& message);
  // Client traces of the transcription client; writes nothing in this program.
  void ClientTrace(int level, const std::string& message);
  // Site-related message under the current user; nothing when the log is closed.
  void LogSiteMessage(const std::string& message, int source_kind, bool is_error);

  // Switches other programs of the suite set; this program keeps the defaults.
  void SetKeepCase(bool keep) { keep_case_ = keep; }
  void SetBad(bool bad) { bad_ = bad; }
  void SetReportName(const std::string& name) { report_name_ = name; }
  void SetLogLocking(bool on) { log_locking_ = on; }

  const std::string& Site() const { return site_; }
  const std::string& User() const { return user_; }
  int Source() const { return source_; }

 private:
  // One row as it goes into the table.
  struct Entry {
    std::string date, time, level, message, site, user;
    bool bad = false;
  };
  void WriteEntry(char level, const std::string& message);
  Entry MakeEntry(char level, const std::string& message);
  void PostWaiting();
  void PostEntries(const std::vector<Entry>& entries);
  void PostEntry(const Entry& entry);
  // Runs `post` again while another program holds the table's lock.
  template <typename Post>
  void WaitingForLock(Post&& post);
  void OpenTableOnce(const std::string& name);

  std::unique_ptr<CommLog_Table> table_;
  std::unique_ptr<std::mutex> lock_;
  int source_ = kLogSourceNone;
  int next_source_ = kLogSourceNone;
  std::string site_;
  std::string next_site_;
  std::string user_;
  std::string next_user_;
  bool bad_ = false;
  std::string log_folder_;
  bool keep_case_ = false;
  std::string report_name_;
  bool log_locking_ = false;
  std::string server_name_;  // this machine's, read when the table opens
  bool grouping_ = false;
  std::vector<Entry> waiting_;
};

// The one log object of the process.
TComLog& ComLog();

// The message as stored in MSG: CR -> ". ", LF -> " ", upper-cased unless
// `keep_case`, cut to the field's 200 characters.
std::string LogMessageText(const std::string& message, bool keep_case);

}  // namespace velm
