/*
 * Starts a program with posix_spawn, with standard input from /dev/null and standard output and
 * error sent to files, and follows its end through non-blocking waitpid polls. Running is the only
 * place that reaps; WaitExit polls it every 10 ms through WaitUntil, and Reap records whether the
 * child exited or was killed by a signal, for Describe and the accessors. When either output file
 * is not given, a private temporary folder holds it, and the destructor removes that folder after
 * killing and reaping a child not yet seen to end.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/TestSupport.h"

extern char** environ;

namespace velm::test {

namespace {

// Copies the test's environment, dropping each name that o.env replaces or unset_env lists, then
// appends o.env's pairs. A name in both o.env and unset_env therefore still ends up set. Example:
// PATH=/a with env {PATH: /b} yields only PATH=/b.
std::vector<std::string> ChildEnvironment(const ChildOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // An entry without '=' gives npos here, so the whole entry counts as its name.
    std::string name = entry.substr(0, entry.find('='));
    bool drop = o.env.count(name) > 0;
    for (const std::string& u : o.unset_env) drop = drop || u == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [name, value] : o.env) env.push_back(name + "=" + value);
  return env;
}

std::string ReadIfThere(const std::string& path) {
  return Exists(path) ? ReadFile(path) : std::string();
}

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) : options_(std::move(options)) {
  if (options_.stdout_file.empty() || options_.stderr_file.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velm-child-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created folder's path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    temp_dir_ = pattern;
    if (options_.stdout_file.empty()) options_.stdout_file = temp_dir_ + "/stdout";
    if (options_.stderr_file.empty()) options_.stderr_file = temp_dir_ + "/stderr";
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads standard input sees end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, options_.stdout_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, options_.stderr_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options_.cwd.empty()) {
    // File actions run in order in the child, so the output files opened above resolve relative
    // paths against the test's folder, not cwd.
    posix_spawn_file_actions_addchdir_np(&actions, options_.cwd.c_str());
  }

  // The child starts with no blocked signals and default dispositions, whatever
  // the test process did with its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args;
  args.push_back(options_.program);
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  // argv and envp point into args and env, which must stay alive until posix_spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(options_);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn returns an error number rather than setting errno, and the program path is used as
  // given, without a PATH search.
  int rc = posix_spawn(&pid_, options_.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + options_.program + ": error " + std::to_string(rc));
  }
}

ChildProcess::~ChildProcess() {
  // The blocking waitpid after SIGKILL makes sure no zombie outlives the test.
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
  }
}

// Any status sets ended_; one that is neither an exit nor a signal leaves exited_ false and
// term_signal_ 0.
void ChildProcess::Reap(int status) {
  ended_ = true;
  if (WIFEXITED(status)) {
    exited_ = true;
    exit_code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    term_signal_ = WTERMSIG(status);
  }
}

bool ChildProcess::Running() {
  if (ended_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs; any result other than pid_, an error included, counts
  // as still running.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    Reap(status);
    return false;
  }
  return true;
}

void ChildProcess::Signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so no signal goes out after
  // the end.
  if (!ended_) kill(pid_, sig);
}

bool ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  return WaitUntil([this] { return !Running(); }, timeout, std::chrono::milliseconds(10));
}

std::string ChildProcess::Describe() const {
  if (!ended_) return "running";
  if (exited_) return "exit " + std::to_string(exit_code_);
  return "signal " + std::to_string(term_signal_);
}

std::string ChildProcess::Stdout() const {
  return ReadIfThere(options_.stdout_file);
}
std::string ChildProcess::Stderr() const {
  return ReadIfThere(options_.stderr_file);
}

// The condition is tested before the deadline, so it runs at least once even with a zero time-out.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace velm::test
