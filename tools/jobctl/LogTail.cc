#include "LogTail.h"

#include "config/uGlobal.h"
#include "db/CommLog0.h"
#include "db/TableEngine.h"
#include "util/Text.h"

namespace velm::jobctl {
namespace {

// Read in slices, so that a first look at a long day holds little at a time.
constexpr size_t kSlice = 5000;

// Messages of the job, as the log stores them (upper-cased).
const char kProcessing[] = "PROCESSING FILE: ";
const char kComplete[] = "PROCESSING COMPLETE";
const char kDownloading[] = "DOWNLOADING DISTRIBUTION FILES";
const char kDownloaded[] = "DOWNLOAD COMPLETE";
const char kStarted[] = "STARTED ";
const char kStopped[] = "STOPPED";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

void LogTail::Reset(const std::string& table) {
  *this = LogTail(keep_);
  table_ = table;
}

void LogTail::Update(const std::string& logs_folder, const std::string& code,
                     const std::string& ymd) {
  const std::string folder = logs_folder + code + "/";
  const std::string table = folder + ymd + ".ADT";
  if (table != table_) Reset(table);
  // Opening a missing day would create it.
  if (!TableEngine().TableExists(table)) return;
  CommLog_Table log;
  log.OpenCommLog(Globals().ServerType, folder, ymd);
  static const std::vector<std::string> kFields = {"DATE",    "TIME", "LEVEL", "SITE",
                                                   "ROUTINE", "USER", "MSG"};
  try {
    while (log.ReadAfter(
               last_id_, kSlice, kFields, [this](int64_t id, const std::vector<std::string>& f) {
                 Take({id, f[0], Trim(f[1]), Trim(f[2]), Trim(f[3]), Trim(f[4]), Trim(f[5]), f[6]});
               }) == kSlice) {
    }
  } catch (...) {
    log.CloseTable();
    throw;
  }
  log.CloseTable();
}

void LogTail::Push(std::deque<LogEntry>& ring, const LogEntry& entry, size_t keep) {
  auto at = ring.end();
  while (at != ring.begin() && std::prev(at)->id > entry.id) --at;
  ring.insert(at, entry);
  while (ring.size() > keep) ring.pop_front();
}

void LogTail::Keep(const LogEntry& entry, bool routine) {
  if (routine) {
    ++routine_;
  } else {
    Push(plain_, entry, keep_);
  }
}

void LogTail::Release(Writer& writer, bool routine) {
  for (const LogEntry& entry : writer.held) Keep(entry, routine);
  writer.held.clear();
  writer.listing_ended = false;
}

// A listing is held back until the writer's next entry says what it was: the
// next listing (or a start or stop) means it brought nothing; an instruction
// or a warning means it brought work. A listing still held counts as routine.
void LogTail::Take(const LogEntry& entry) {
  last_id_ = entry.id;
  ++read_;
  Push(all_, entry, keep_);
  if (entry.level >= "1") Push(warnings_, entry, keep_);
  if (entry.level >= "2") Push(errors_, entry, keep_);

  Writer& writer = writers_[entry.process];
  const std::string& msg = entry.message;
  const bool restart = StartsWith(msg, kStarted) || msg == kStopped;
  if (msg == kDownloading) {
    Release(writer, true);
    writer.held = {entry};
    writer.in_attempt = false;
    return;
  }
  if (msg == kDownloaded && writer.held.size() == 1 && !writer.listing_ended &&
      writer.held[0].site == entry.site) {
    writer.held.push_back(entry);
    writer.listing_ended = true;
    return;
  }
  if (!writer.held.empty()) {
    const bool idle = writer.listing_ended && entry.level == "0" && (restart || msg == kComplete);
    Release(writer, idle);
  }
  if (StartsWith(msg, kProcessing)) {
    writer.in_attempt = true;
  } else if (msg == kComplete) {
    // Outside an attempt: an instruction acknowledged again from sent/.
    Keep(entry, !writer.in_attempt);
    writer.in_attempt = false;
    return;
  } else if (restart) {
    writer.in_attempt = false;
  }
  Keep(entry, false);
}

int64_t LogTail::routine_count() const {
  int64_t count = routine_;
  for (const auto& [process, writer] : writers_) count += static_cast<int64_t>(writer.held.size());
  return count;
}

std::vector<LogEntry> LogTail::Latest(const LogView& view) const {
  const std::deque<LogEntry>& ring = view.min_level >= '2'   ? errors_
                                     : view.min_level >= '1' ? warnings_
                                     : view.routine          ? all_
                                                             : plain_;
  return {ring.rbegin(), ring.rend()};
}

}  // namespace velm::jobctl
