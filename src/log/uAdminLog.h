// What an administrator reads in the journal: every warning and error of a
// run, in its own case, with the reason in words beside any system error
// number and a hint where one helps; the same error repeated is folded so a
// dead server does not flood the journal. The log tables and error files keep
// their own texts; this is a second, readable copy.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velm {

// "Error=13" / "Error 13" followed by the system's words for the number:
// "Error=13 (Permission denied)".
std::string ReadableReason(const std::string& message);
// What to do about a message the administrator can act on; empty when there is
// nothing useful to say.
std::string AdminHint(const std::string& message);
// The readable form: reason in words, then the hint.
std::string AdminText(const std::string& message);

// A line for the journal with its syslog priority.
struct FoldedLine {
  int priority;
  std::string text;
};

// Folds repeats of one text: the first is passed, repeats within the window are
// counted, and the first one after the window passes with the count. Each text
// keeps the priority it came with, so a notice is never reported back as a
// warning.
class RepeatFolder {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatFolder(Clock::duration window = std::chrono::hours(1)) : window_(window) {}

  // The text to send now; empty when this one is folded.
  std::string Pass(const std::string& text, int priority, Clock::time_point now);
  // Counts of repeats not yet reported, as lines to send; forgets everything.
  std::vector<FoldedLine> Flush();

 private:
  struct Seen {
    Clock::time_point window_start;
    int folded = 0;
    int priority = 0;
  };
  void Prune(Clock::time_point now);

  Clock::duration window_;
  std::map<std::string, Seen> seen_;
};

class TAdminLog {
 public:
  // The site and instruction the job is at, for the journal's fields.
  void SetSite(const std::string& site);
  void SetInstruction(const std::string& name);
  // A warning or error of the job (syslog priority), folded and made readable.
  void Report(int priority, const std::string& message);
  // The job works again after failing: folded repeats are reported, then `text`
  // at notice priority.
  void Recovered(const std::string& text);

 private:
  void Send(int priority, const std::string& text);

  std::mutex mutex_;  // stop requests log from the control thread
  std::string site_;
  std::string instruction_;
  RepeatFolder folder_;
};

// The one administrator log of the process.
TAdminLog& AdminLog();

// Sets the instruction for its lifetime.
class AdminInstructionScope {
 public:
  explicit AdminInstructionScope(const std::string& name) { AdminLog().SetInstruction(name); }
  ~AdminInstructionScope() { AdminLog().SetInstruction(""); }
  AdminInstructionScope(const AdminInstructionScope&) = delete;
  AdminInstructionScope& operator=(const AdminInstructionScope&) = delete;
};

}  // namespace velm
