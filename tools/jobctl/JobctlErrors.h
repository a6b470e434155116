// Exit codes of jobctl and the failures that lead to them. Scripts rely on the
// codes, so they never change meaning.
#pragma once

#include <stdexcept>
#include <string>

namespace velm::jobctl {

enum ExitCode : int {
  kExitOk = 0,
  kExitError = 1,     // installation unusable, table failure, record lock not obtained
  kExitUsage = 2,     // wrong arguments, unknown field, ill-typed value
  kExitNotFound = 3,  // no such job row, no log table for that day
  kExitTimedOut = 4,  // stop --wait: the row did not say "Stopped" in time
};

// A failure that ends the command with a given exit code and message.
class CommandFailure : public std::runtime_error {
 public:
  CommandFailure(ExitCode code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  ExitCode code() const { return code_; }

 private:
  ExitCode code_;
};

// Arguments or input values that are refused before anything is written.
class UsageError : public CommandFailure {
 public:
  // `topic`: the help topic that explains the right form (a command name).
  UsageError(const std::string& message, const std::string& topic = "")
      : CommandFailure(kExitUsage, message), topic_(topic) {}
  const std::string& topic() const { return topic_; }

 private:
  std::string topic_;
};

class NotFound : public CommandFailure {
 public:
  explicit NotFound(const std::string& message) : CommandFailure(kExitNotFound, message) {}
};

}  // namespace velm::jobctl
