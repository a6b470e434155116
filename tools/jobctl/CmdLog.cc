// jobctl log CODE: a day's log table of a job as aligned lines; --follow keeps
// printing entries as the job writes them.
#include <signal.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "Commands.h"
#include "JobctlErrors.h"
#include "JobctlSession.h"
#include "TextOut.h"
#include "config/uGlobal.h"
#include "db/AdsEngine.h"
#include "db/CommLog0.h"
#include "db/TableEngine.h"
#include "util/Text.h"
#include "util/zDate.h"

namespace velm::jobctl {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(500);

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
  g_interrupted = 1;
}

// Ends --follow cleanly on SIGINT or SIGTERM.
void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Sleeps one poll interval; false when interrupted.
bool PollPause() {
  const auto end = std::chrono::steady_clock::now() + kPollInterval;
  while (!g_interrupted && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !g_interrupted;
}

// A day's log table read in the order written; entries are appended and never
// changed, so the rowid of the last one printed says where to go on.
class DayLog : public CommLog_Table {
 public:
  int64_t Rowid() const { return handle_ && handle_->HasRecord() ? handle_->Rowid() : 0; }
};

std::string LogFolder(const std::string& code) {
  return Globals().LogsFolder + code + "/";
}

std::string LogFile(const std::string& code, const std::string& date) {
  return LogFolder(code) + DateToYMD(date) + ".ADT";
}

std::string LevelWord(const std::string& level) {
  if (level == "0") return "info";
  if (level == "1") return "warn";
  if (level == "2") return "error";
  return level;
}

std::string OrDash(const std::string& text) {
  return IsBlank(text) ? "-" : text;
}

std::string PadLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string PadRightTo(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

void PrintEntry(DayLog& log, std::ostream& out) {
  const std::string line = PadRightTo(log.vStr("DATE"), 10) + " " +
                           PadRightTo(Trim(log.vStr("TIME")), 8) + " " +
                           PadLeft(OrDash(Trim(log.vStr("ROUTINE"))), 7) + " " +
                           PadRightTo(LevelWord(Trim(log.vStr("LEVEL"))), 5) + " " +
                           PadRightTo(OrDash(Trim(log.vStr("SITE"))), 6) + " " +
                           PadRightTo(OrDash(Trim(log.vStr("USER"))), 10) + " " + log.vStr("MSG");
  out << Printable(line) << '\n';
}

// Prints the entries after rowid `last` (0: from the first); returns the rowid
// of the last entry seen.
int64_t PrintAfter(DayLog& log, int64_t last, const Invocation& inv, std::ostream& out) {
  if (last == 0) {
    log.First();
  } else {
    log.Refresh();
    log.Next();
  }
  for (; !log.Eof(); log.Next()) {
    const int64_t rowid = log.Rowid();
    if (rowid <= last) continue;
    last = rowid;
    if (inv.level && Trim(log.vStr("LEVEL")) != std::string(1, *inv.level)) continue;
    PrintEntry(log, out);
  }
  out.flush();
  return last;
}

void OpenDay(DayLog& log, const std::string& code, const std::string& date) {
  log.OpenCommLog(Globals().ServerType, LogFolder(code), DateToYMD(date));
}

int Follow(const Invocation& inv, std::ostream& out, std::string date) {
  CatchInterrupts();
  // Without --date the view moves on to the next day's table once the job
  // has opened it.
  const bool rolls_over = inv.date.empty();
  if (!TableEngine().TableExists(LogFile(inv.code, date)))
    std::cerr << "Waiting for " << LogFile(inv.code, date) << " to appear...\n";
  while (!TableEngine().TableExists(LogFile(inv.code, date))) {
    if (!PollPause()) return kExitOk;
    if (rolls_over) date = TodayStr();
  }
  DayLog log;
  OpenDay(log, inv.code, date);
  int64_t last = PrintAfter(log, 0, inv, out);
  while (PollPause()) {
    last = PrintAfter(log, last, inv, out);
    const std::string today = TodayStr();
    if (rolls_over && today != date && TableEngine().TableExists(LogFile(inv.code, today))) {
      PrintAfter(log, last, inv, out);
      log.CloseTable();
      date = today;
      OpenDay(log, inv.code, date);
      last = PrintAfter(log, 0, inv, out);
    }
  }
  return kExitOk;
}

}  // namespace

int RunLog(const Invocation& inv, Session&, std::ostream& out) {
  const std::string date = inv.date.empty() ? TodayStr() : inv.date;
  const std::string file = LogFile(inv.code, date);
  if (inv.follow && (inv.date.empty() || inv.date == TodayStr())) return Follow(inv, out, date);
  // A missing day is reported, never created.
  if (!TableEngine().TableExists(file))
    throw NotFound("No log table for " + inv.code + " on " + date + ": " + file);
  DayLog log;
  OpenDay(log, inv.code, date);
  int64_t last = PrintAfter(log, 0, inv, out);
  if (!inv.follow) return kExitOk;
  CatchInterrupts();
  while (PollPause()) last = PrintAfter(log, last, inv, out);
  return kExitOk;
}

}  // namespace velm::jobctl
