// The latest entries of a job's day log, kept up to date by reading only
// what was added since the last look: a status server answers every request
// from it without reading the day again, whatever the day's size.
//
// Routine entries are told apart as they arrive, so that a page can leave
// them out: a listing that brought nothing ("Downloading distribution files"
// then "Download complete"), and the "Processing complete" of an instruction
// acknowledged again from the sent folder (its first one stays).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace velm::jobctl {

// One entry of a day's log table, as stored (message upper-cased).
struct LogEntry {
  int64_t id = 0;       // its place in the table: later entries have larger ids
  std::string date;     // MM/DD/YYYY
  std::string time;     // hh:nn:ss
  std::string level;    // "0" information, "1" warning, "2" error
  std::string site;     // at most 6 characters; empty after a site message
  std::string process;  // the writer's process id
  std::string user;
  std::string message;
};

// Which entries a reader asks for.
struct LogView {
  char min_level = '0';  // entries of this level and above
  bool routine = false;  // routine entries too
};

class LogTail {
 public:
  explicit LogTail(size_t keep = 50) : keep_(keep) {}

  // Takes the entries of table `code`/`ymd` added since the last call; a new
  // day (or a table begun again) starts afresh. A missing table is not created.
  void Update(const std::string& logs_folder, const std::string& code, const std::string& ymd);
  // Takes one entry, as Update does for each (entries come in table order).
  void Take(const LogEntry& entry);

  // The latest entries of the view, newest first.
  std::vector<LogEntry> Latest(const LogView& view) const;
  // Routine entries of the day left out of a view without them.
  int64_t routine_count() const;
  int64_t entries_read() const { return read_; }

 private:
  struct Writer {
    std::vector<LogEntry> held;  // a listing not yet known to be idle
    bool listing_ended = false;  // held holds the listing's both entries
    bool in_attempt = false;     // after "Processing file", before its end
  };

  void Reset(const std::string& table);
  void Keep(const LogEntry& entry, bool routine);
  void Release(Writer& writer, bool routine);
  static void Push(std::deque<LogEntry>& ring, const LogEntry& entry, size_t keep);

  size_t keep_;
  std::string table_;
  int64_t last_id_ = 0;
  int64_t read_ = 0;
  int64_t routine_ = 0;
  std::map<std::string, Writer> writers_;  // by process: a restart starts afresh
  // The latest of each view: without routine entries, all, warnings and
  // errors, errors (routine entries are all information).
  std::deque<LogEntry> plain_, all_, warnings_, errors_;
};

}  // namespace velm::jobctl
