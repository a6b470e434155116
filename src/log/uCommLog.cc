#include "log/uCommLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "config/uGlobal.h"
#include "db/AdsEngine.h"
#include "db/CommLog0.h"
#include "log/uAdminLog.h"
#include "platform/EventLoop.h"
#include "util/Environment.h"
#include "util/FileHandle.h"
#include "util/FileOps.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/Waits.h"
#include "util/uLogFile.h"
#include "util/zDate.h"

namespace velm {

namespace {

const char kNoValue[] = "[NULL]";
constexpr size_t kMsgWidth = 200;

// Programs of the suite whose entries carry milliseconds in TIME.
bool StampsMilliseconds() {
  const std::string& exe = Globals().ExeName;
  return exe == "RIZEVEDO" || exe == "RIVADU";
}

std::string EntryTime() {
  if (!StampsMilliseconds()) return NowTimeStr();
  std::string ms = "000" + IntToStr(MsOfDay());
  return TimeDigits(NowTimeStr()) + "." + ms.substr(ms.size() - 3);
}

// SQLite's write lock of a table in write-ahead mode: byte 120 of the -shm
// file; other journal modes lock the table file itself (bytes from 1 GiB).
std::string LockHolder(const std::string& table_file) {
  const struct {
    std::string file;
    off_t start;
    off_t length;
  } places[] = {{table_file + "-shm", 120, 1}, {table_file, 0x40000000, 512}};
  for (const auto& place : places) {
    const int fd = open(place.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = place.start;
    probe.l_len = place.length;
    const bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0;
    close(fd);
    if (!held) continue;
    std::string name = "?";
    if (FileHandle comm = OpenForRead("/proc/" + std::to_string(probe.l_pid) + "/comm");
        comm.IsOpen())
      comm.ReadLine(name);
    return "process " + std::to_string(probe.l_pid) + " (" + name + ")";
  }
  return "another program";
}

bool LoopQuitting() {
  const EventLoop* loop = EventLoop::Current();
  return loop && loop->QuitRequested();
}

}  // namespace

// Another program writing to the day's table (an operator's sqlite3 session,
// a report tool) holds its lock past the engine's busy time: the rows wait and
// are posted when the lock goes, the way Append waits (1 s waits, loop kept
// turning, `LockTimeout` seconds in all). A stop of the service ends the wait.
template <typename Post>
void TComLog::WaitingForLock(Post&& post) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(table_->LockTimeout);
  for (;;) {
    try {
      post();
      return;
    } catch (const EAdsDatabaseError& e) {
      if (e.code() != ads_code::kBusy) throw;
    }
    const std::string path = table_->TablePath + table_->TableName();
    if (LoopQuitting() || Clock::now() >= give_up)
      throw EAdsDatabaseError("Unable to post a log entry to table " + path + " after " +
                                  std::to_string(table_->LockTimeout) +
                                  " seconds: it is locked by " + LockHolder(path),
                              ads_code::kBusy);
    // Re-entrant: the heartbeat and a stop request may run; the stop ends the
    // wait (LoopQuitting) and the rows are tried again after each second.
    for (int slice = 0; slice < 4 && !LoopQuitting(); ++slice)
      PumpFor(std::chrono::milliseconds(250));
  }
}

std::string LogMessageText(const std::string& message, bool keep_case) {
  std::string text;
  text.reserve(message.size());
  for (char c : message) {
    if (c == '\r') {
      text += ". ";
    } else if (c == '\n') {
      text += ' ';
    } else {
      text += c;
    }
  }
  if (!keep_case) text = UpperCase(text);
  if (text.size() > kMsgWidth) text.resize(kMsgWidth);
  return text;
}

TComLog::TComLog() {
  Reset();
}

TComLog::~TComLog() {
  try {
    Close();
  } catch (...) {
    // Nothing can be reported this late; the table's rows are already posted.
  }
}

void TComLog::Reset() {
  source_ = kLogSourceNone;
  next_source_ = kLogSourceNone;
  site_.clear();
  user_.clear();
  report_name_.clear();
  next_site_ = kNoValue;
  next_user_ = kNoValue;
  bad_ = false;
  if (!table_) table_ = std::make_unique<CommLog_Table>();
  if (!lock_) lock_ = std::make_unique<std::mutex>();
}

void TComLog::OpenTableOnce(const std::string& name) {
  table_->OpenCommLog(Globals().ServerType, log_folder_, name);
  server_name_ = ComputerName();
}

void TComLog::Open(const std::string& folder, const std::string& name) {
  log_folder_ = AddSlash(folder);
  Close();
  if (!table_) return;
  const std::string& source = Globals().Source;
  if (source == "1" || source == "2") ForceDir(log_folder_);
  try {
    OpenTableOnce(name);
  } catch (...) {
    WaitTicks(36);
    OpenTableOnce(name);
  }
}

void TComLog::Close() {
  try {
    CommitGroup();
  } catch (...) {
    // Closing goes on: the entries' errors are in the error files already.
  }
  if (table_ && table_->Active()) table_->CloseTable();
}

void TComLog::BeginGroup() {
  grouping_ = true;
}

void TComLog::CommitGroup() {
  grouping_ = false;
  PostWaiting();
}

// Entries a handler writes while the rows wait for the table's lock wait for
// the next post, which follows them.
void TComLog::PostWaiting() {
  std::vector<Entry> entries = std::exchange(waiting_, {});
  if (entries.empty() || !IsOpen()) return;
  const bool grouping = std::exchange(grouping_, true);
  struct Restore {
    bool& flag;
    bool value;
    ~Restore() { flag = value; }
  } restore{grouping_, grouping};
  PostEntries(entries);
}

bool TComLog::IsOpen() const {
  return table_ && table_->Active();
}

void TComLog::SetSite(const std::string& site, bool once) {
  if (once) {
    next_site_ = site;
  } else {
    site_ = site;
    next_site_ = kNoValue;
  }
}

void TComLog::SetUser(const std::string& user, bool once) {
  if (once) {
    next_user_ = user;
  } else {
    user_ = user;
    next_user_ = kNoValue;
  }
}

void TComLog::SetSource(int kind, bool once) {
  if (once) {
    next_source_ = kind;
  } else {
    source_ = kind;
    next_source_ = kLogSourceNone;
  }
}

// The entry's fields as they are when it is written, whenever it is posted.
TComLog::Entry TComLog::MakeEntry(char level, const std::string& message) {
  Entry entry;
  entry.date = TodayStr();
  entry.time = EntryTime();
  entry.level = std::string(1, level);
  entry.message = message;
  if (next_site_ != kNoValue) {
    entry.site = next_site_;
    next_site_ = kNoValue;
  } else {
    entry.site = site_;
  }
  if (next_user_ != kNoValue) {
    entry.user = next_user_;
    next_user_ = kNoValue;
  } else {
    entry.user = user_;
  }
  entry.bad = bad_;
  bad_ = false;
  // The source records other programs copy from are not part of this
  // program, so no kind has fields to copy here; the selection for the next
  // entry is still used up.
  next_source_ = kLogSourceNone;
  return entry;
}

void TComLog::PostEntry(const Entry& entry) {
  table_->Append();
  try {
    table_->sStr("SERVERNAME", server_name_);
    table_->sStr("DATE", entry.date);
    table_->sStr("TIME", entry.time);
    table_->sStr("ROUTINE", Globals().ProcessIdText);
    table_->sStr("LEVEL", entry.level);
    table_->sStr("MSG", entry.message);
    table_->sStr("SITE", entry.site);
    table_->sStr("USER", entry.user);
    table_->sBool("BAD", entry.bad);
    table_->PostRec();
  } catch (...) {
    // A half-filled row must not be posted by the next entry's append.
    if (table_->State() == DatasetState::kInsert || table_->State() == DatasetState::kEdit) {
      try {
        table_->Cancel();
      } catch (...) {
      }
    }
    throw;
  }
}

// One entry is its own commit; several are one transaction, all or none.
void TComLog::PostEntries(const std::vector<Entry>& entries) {
  if (entries.size() == 1) {
    WaitingForLock([&] { PostEntry(entries.front()); });
    return;
  }
  WaitingForLock([&] {
    table_->BeginTransaction();
    try {
      for (const Entry& entry : entries) PostEntry(entry);
      table_->CommitTransaction();
    } catch (...) {
      table_->RollbackTransaction();
      throw;
    }
  });
}

void TComLog::WriteEntry(char level, const std::string& message) {
  if (!IsOpen()) return;
  const std::string text = LogMessageText(message, keep_case_);
  std::unique_lock<std::mutex> guard(*lock_, std::defer_lock);
  if (log_locking_) guard.lock();
  waiting_.push_back(MakeEntry(level, text));
  if (!grouping_) PostWaiting();
}

void TComLog::Info(const std::string& /*routine*/, const std::string& message) {
  WriteEntry(kLogInfo, message);
}

void TComLog::Warning(const std::string& routine, const std::string& message) {
  AdminLog().Report(LOG_WARNING, message);
  try {
    WriteEntry(kLogWarning, message);
  } catch (...) {
    LogError(routine, site_, message, -1, 1);
    throw;
  }
  LogError(routine, site_, message, -1, 1);
}

void TComLog::Error(const std::string& routine, const std::string& message) {
  AdminLog().Report(LOG_ERR, message);
  try {
    WriteEntry(kLogError, message);
  } catch (...) {
    LogError(routine, site_, message, -1, 2);
    throw;
  }
  LogError(routine, site_, message, -1, 2);
}

void TComLog::ClientTrace(int level, const std::string& message) {
  // Only the transcription client traces, and only up to its trace level (1).
  if (Globals().ExeName != "RIZEVEDO" || level > 1 || level < 1) return;
  WriteEntry(static_cast<char>('0' + level), message);
}

void TComLog::LogSiteMessage(const std::string& message, int source_kind, bool is_error) {
  if (!IsOpen()) return;
  source_ = source_kind;
  user_ = Globals().CurrentUserCode;
  site_.clear();
  try {
    if (is_error) {
      Error("", message);
    } else {
      Info("", message);
    }
  } catch (...) {
    // A site message must never end the caller's work.
  }
  source_ = kLogSourceNone;
  user_.clear();
  site_.clear();
}

TComLog& ComLog() {
  static TComLog log;
  return log;
}

}  // namespace velm
