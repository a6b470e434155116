#include "util/UserMessages.h"

#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "platform/EventLoop.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/uLogFile.h"
#include "util/zDate.h"

extern char** environ;

namespace velm {

namespace {

// The one status "window": without a desktop it is a line on standard error.
struct StatusWindow {
  bool exists = false;
  bool cancelled = false;
  std::string title;
  std::string text;
};

StatusWindow& Status() {
  static StatusWindow window;
  return window;
}

// Without "|" the whole text is the body; otherwise field 1 is the title and
// field 2 the body.
void SetStatusText(StatusWindow& window, const std::string& text) {
  if (text.find('|') == std::string::npos) {
    window.text = text;
  } else {
    window.title = GetField(text, 1, '|');
    window.text = GetField(text, 2, '|');
  }
  std::fprintf(stderr, "%s: %s\n", window.title.c_str(), window.text.c_str());
  std::fflush(stderr);
}

std::string WithLineBreaks(const std::string& message) {
  std::string m = message;
  ReplaceText(m, "|", "\n");
  return m;
}

void Report(int priority, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  SystemLog(priority, message);
}

}  // namespace

void ErrMsg(const std::string& message, int type) {
  const std::string m = WithLineBreaks(message);
  switch (type) {
    case 0:
      Report(LOG_ERR, m);
      std::fflush(stdout);
      std::_Exit(255);
    case 1:
      Report(LOG_ERR, m);
      return;
    case 2:
    case 3:
      Report(LOG_WARNING, m);
      return;
    case 4:
      Report(LOG_NOTICE, m);
      return;
    case 6:
      ShowStatus(m);
      WaitTimerTicksPump(110);
      HideStatus();
      return;
    default:
      return;
  }
}

bool ConfirmMsg(const std::string& message) {
  if (!isatty(STDIN_FILENO)) return false;
  std::fprintf(stderr, "%s [y/N] ", WithLineBreaks(message).c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  answer = Trim(answer);
  return SameText(answer, "Y") || SameText(answer, "YES");
}

void ShowStatus(const std::string& text) {
  StatusWindow& window = Status();
  if (window.exists) return;
  WaitCursor();
  window = StatusWindow{};
  window.exists = true;
  window.title = "Status";
  SetStatusText(window, text);
  PumpOnce();  // re-entrant: timers and posts may run; the window is not read again
}

void UpdateStatus(const std::string& text) {
  StatusWindow& window = Status();
  if (!window.exists) {
    ShowStatus(text);
    return;
  }
  SetStatusText(window, text);
  window.cancelled = false;
  PumpOnce();  // re-entrant: timers and posts may run; the window is not read again
}

void HideStatus() {
  StatusWindow& window = Status();
  if (!window.exists) return;
  window = StatusWindow{};
  NormalCursor();
  PumpOnce();  // re-entrant: timers and posts may run; the window is not read again
}

bool StatusCancelled() {
  const StatusWindow& window = Status();
  return window.exists && window.cancelled;
}

bool StatusVisible() {
  return Status().exists;
}
std::string StatusTitle() {
  return Status().title;
}
std::string StatusText() {
  return Status().text;
}

// Re-entrant: timers and posts may run; the caller re-checks its own state.
void WaitCursor() {
  PumpOnce();
}
void NormalCursor() {
  PumpOnce();
}

bool RunAndWait(const std::string& program, const std::string& argument, int /*show_mode*/) {
  // The original command line held at most 512 characters; a longer one is
  // refused rather than cut into a different command.
  if (program.size() + argument.size() + 3 > 512 || Trim(program).empty()) return false;

  std::string path = program;
  std::string folder = ExtractFolder(program);
  if (!folder.empty() && path[0] != '/') {
    // The child changes into the program's folder before it starts, so a
    // relative program name must be made absolute first.
    std::vector<char> cwd(4096);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return false;
    path = AddSlash(cwd.data()) + program;
    folder = ExtractFolder(path);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // The service blocks its stop signals for the control thread; the child
  // gets an ordinary signal set.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

  std::string arg = argument;
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = (folder.empty() ? posix_spawnp : posix_spawn)(&pid, path.c_str(), &actions, &attr,
                                                               argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace velm
