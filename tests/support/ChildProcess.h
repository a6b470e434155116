// A program run as a child process of a test: arguments, environment changes,
// working folder, standard output and error captured to files; signals, waiting
// with a time-out, exit status. The destructor kills and reaps a child that is
// still running, so a failing test never leaves one behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velm::test {

struct ChildOptions {
  std::string program;                     // path of the program
  std::vector<std::string> args;           // without argv[0]
  std::map<std::string, std::string> env;  // set (or replaced) in the child's environment
  std::vector<std::string> unset_env;      // removed from the child's environment
  std::string cwd;                         // empty: the test's own
  std::string stdout_file;                 // empty: a temp file
  std::string stderr_file;                 // empty: a temp file
};

class ChildProcess {
 public:
  // Starts the child; throws std::runtime_error when it cannot be started.
  explicit ChildProcess(ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // True when the child ended within the time-out (it is reaped).
  bool WaitExit(std::chrono::milliseconds timeout);
  // Valid after WaitExit returned true.
  bool Exited() const { return exited_; }
  int ExitCode() const { return exit_code_; }      // when Exited()
  int TermSignal() const { return term_signal_; }  // when killed by a signal
  std::string Describe() const;                    // "exit 0", "signal 9", "running"

  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& StderrFile() const { return options_.stderr_file; }

 private:
  void Reap(int status);

  ChildOptions options_;
  std::string temp_dir_;
  pid_t pid_ = -1;
  bool ended_ = false;
  bool exited_ = false;
  int exit_code_ = -1;
  int term_signal_ = 0;
};

// Polls `condition` every `interval` until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(50));

}  // namespace velm::test
