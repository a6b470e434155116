/*
 * Turns the job's warnings and errors into readable journal lines for an administrator.
 * ReadableReason adds the system's words after short error numbers, and AdminHint picks the first
 * hint whose key text appears in the message. AdminText chains the two. TAdminLog::Report adds the
 * site, then lets RepeatFolder drop repeats that come within its window. Recovered sends the
 * pending repeat counts, then a notice. One mutex guards the site, the instruction and the folder
 * across threads.
 */
#include "log/uAdminLog.h"

#include <syslog.h>

#include <cctype>
#include <cstring>

#include "config/uGlobal.h"
#include "platform/SystemJournal.h"
#include "util/Text.h"

namespace velm {

namespace {

// When the map reaches this many texts, a new text first triggers Prune.
constexpr size_t kMaxRemembered = 200;

struct Hint {
  const char* contains;  // upper case
  const char* hint;
};

// The first entry that matches wins, so when a message contains several keys it gets the hint of
// the earliest one. Keys are upper case because they are matched against the upper-cased message.
const Hint kHints[] = {
    {"MISSING HOSTURL",
     "Set the central server's address for the service with "
     "\"vmremdist --set HostURL=https://SERVER/ --for-unit\", then start XVMRemDist again "
     "(systemctl reload XVMRemDist while it runs)."},
    {"MISSING SITELIST",
     "Put the sites into the job row's parameters, e.g. \"jobctl set VMREMDIST "
     "--param sitelist=S1,S2\", then start XVMRemDist again (systemctl reload XVMRemDist "
     "while it runs)."},
    {"JOB CODE NOT FOUND IN JOBCTRL",
     "Add the job's row with \"jobctl add VMREMDIST --param sitelist=S1\", then restart."},
    {"CANNOT REACH THE DATABASE SERVER",
     "The database server (RemoteServer in ads.ini) does not answer: check that PostgreSQL "
     "runs and can be reached from here; the service tries again at every run."},
    {"DUE TO LOCK TIMEOUT",
     "Another session holds the row or table: see pg_stat_activity on the database server "
     "(state 'idle in transaction') and end it; the service tries again at the next run."},
    {"SSL CERTIFICATE PROBLEM",
     "The central server's certificate is not trusted: set CACertFile in ads.ini to the CA "
     "bundle that signed it (check with \"vmremdist --check-config --online\")."},
    {"SUBJECT NAME",
     "The certificate does not name the host in HostURL: use a host name the certificate "
     "lists, or have the server's certificate reissued."},
    {"COULD NOT RESOLVE HOST",
     "The host name in HostURL is not known here: check it and the machine's DNS."},
    {"COULDN'T CONNECT", "Nothing answers at HostURL: check the address and that the server runs."},
    {"COULD NOT CONNECT",
     "Nothing answers at HostURL: check the address and that the server runs."},
    {"TIMEOUT WAS REACHED", "The central server did not answer in time: check the network."},
    // The server's answer to a login or a scrambled password it does not know.
    {"INVALID USER ID OR PASSWORD",
     "The central server refused this installation's login: VelmoriaUserID, "
     "VelmoriaPassword (Velmoria.dat or the keys file) or ScrambleKey differ from what the "
     "server has; agree them with its administrators."},
    {"INVALID LOGIN",
     "The central server refused this installation's user: check "
     "VelmoriaUserID/VelmoriaPassword (Velmoria.dat or the keys file)."},
    {"INACTIVE",
     "The central server marked this installation inactive; the service stopped and "
     "is not restarted. Start it again once the server allows it."},
    {"EXCLUDED",
     "The central server excluded this installation; the service stopped and is not "
     "restarted. Start it again once the server allows it."},
    {"PERMISSION DENIED",
     "The service's account may not write there: give it write access to the folder."},
    {"NO SPACE LEFT", "The disk is full: free space; the instruction is tried again."},
    {"COULD NOT OPEN THE PRINTER",
     "No CUPS queue of that name: add it (lpadmin) or correct "
     "the printer name at the central server."},
    {"SCHEDULER", "CUPS does not answer: start it (systemctl start cups)."},
    // IPP's client-error-not-accepting-jobs.
    {"STARTDOCPRINTER ERROR - 1286",
     "The CUPS queue does not accept jobs: \"cupsaccept QUEUE\"; the instruction waits and "
     "prints then."},
};

bool IsDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string ReadableReason(const std::string& message) {
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    // Matches "ERROR" in any case when it is followed by "=" or a space, with room for at least
    // that sixth character.
    const bool at_error = (i + 6 <= message.size()) &&
                          (message[i + 5] == '=' || message[i + 5] == ' ') &&
                          UpperCase(message.substr(i, 5)) == "ERROR";
    // A letter just before it means "ERROR" is the end of a longer word (e.g. "TERROR 5"), so the
    // text is copied unchanged.
    if (!at_error || (i > 0 && std::isalpha(static_cast<unsigned char>(message[i - 1])))) {
      out += message[i++];
      continue;
    }
    size_t j = i + 6;
    while (j < message.size() && IsDigit(message[j])) ++j;
    out += message.substr(i, j - i);
    // Only runs of 1 to 4 digits are parsed, so stoi never sees a number too long to convert;
    // longer runs are copied as they are.
    if (j > i + 6 && j - (i + 6) <= 4) {
      const int code = std::stoi(message.substr(i + 6, j - (i + 6)));
      const bool has_words = j + 1 < message.size() && message[j] == ' ' && message[j + 1] == '(';
      // Only codes 1 to 199, and only when no "(" follows already, so "Error 13 (Permission
      // denied)" does not get its words twice.
      if (code > 0 && code < 200 && !has_words)
        out += std::string(" (") + std::strerror(code) + ")";
    }
    // With no digits after "Error ", the text has been copied and the scan goes on after it.
    i = j;
  }
  return out;
}

std::string AdminHint(const std::string& message) {
  const std::string upper = UpperCase(message);
  for (const Hint& h : kHints) {
    if (upper.find(h.contains) != std::string::npos) return h.hint;
  }
  return "";
}

std::string AdminText(const std::string& message) {
  std::string text = ReadableReason(message);
  // Only CR becomes a space here; LF stays.
  for (char& c : text) {
    if (c == '\r') c = ' ';
  }
  // The hint is looked up in the readable text, so added words can match: "Error=28" becomes
  // "Error=28 (No space left on device)" and gets the "NO SPACE LEFT" hint.
  const std::string hint = AdminHint(text);
  return hint.empty() ? text : text + " Hint: " + hint;
}

// The window runs from the last time the text passed, and folded repeats do not move it. For
// example, with three repeats folded and one more after the window, that one passes as "(again, 4
// times in the last hour)" and opens a new window.
std::string RepeatFolder::Pass(const std::string& text, int priority, Clock::time_point now) {
  auto it = seen_.find(text);
  if (it == seen_.end()) {
    Prune(now);
    seen_[text] = Seen{now, 0, priority};
    return text;
  }
  Seen& seen = it->second;
  if (now - seen.window_start < window_) {
    ++seen.folded;
    return "";
  }
  const int repeats = seen.folded + 1;
  seen = Seen{now, 0, priority};
  if (repeats == 1) return text;
  return text + " (again, " + std::to_string(repeats) + " times in the last hour)";
}

// Only texts with folded repeats give a line. Everything is forgotten, so the next occurrence of
// any text passes as new.
std::vector<FoldedLine> RepeatFolder::Flush() {
  std::vector<FoldedLine> lines;
  for (const auto& [text, seen] : seen_) {
    if (seen.folded > 0) {
      lines.push_back({seen.priority, text + " (again, " + std::to_string(seen.folded) +
                                          " more times before it stopped)"});
    }
  }
  seen_.clear();
  return lines;
}

// Texts whose window has passed without repeats are forgotten, so texts that
// never come back (a file name in each) cannot grow the map without end.
void RepeatFolder::Prune(Clock::time_point now) {
  // Runs only when the map is full. If no entry can be removed, all are dropped, and their pending
  // repeat counts with them.
  if (seen_.size() < kMaxRemembered) return;
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (it->second.folded == 0 && now - it->second.window_start >= window_) {
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
  if (seen_.size() >= kMaxRemembered) seen_.clear();
}

void TAdminLog::SetSite(const std::string& site) {
  std::lock_guard<std::mutex> lock(mutex_);
  site_ = site;
}

void TAdminLog::SetInstruction(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  instruction_ = name;
}

// Reads site_ and instruction_ without locking, so it may be called only while mutex_ is held, as
// Report and Recovered do.
void TAdminLog::Send(int priority, const std::string& text) {
  JournalSend(
      priority, text,
      {{"VELM_JOB", Globals().ExeName}, {"VELM_SITE", site_}, {"VELM_INSTRUCTION", instruction_}});
}

void TAdminLog::Report(int priority, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = AdminText(message);
  // The site is added before folding, so the same error at two sites is folded separately.
  if (!site_.empty()) text = "Site " + site_ + ": " + text;
  const std::string pass = folder_.Pass(text, priority, RepeatFolder::Clock::now());
  if (!pass.empty()) Send(priority, pass);
}

void TAdminLog::Recovered(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The pending repeat counts go out before the recovery notice, so they come first in the
  // journal.
  for (const FoldedLine& line : folder_.Flush()) Send(line.priority, line.text);
  Send(LOG_NOTICE, text);
}

TAdminLog& AdminLog() {
  static TAdminLog log;
  return log;
}

}  // namespace velm
