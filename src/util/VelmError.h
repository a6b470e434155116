// The system's exception family. Every failure the Parts describe is raised as
// one of these, carrying the exact message text.
#pragma once

#include <stdexcept>
#include <string>

namespace velm {

// The system's general exception (EVelmError).
class EVelmError : public std::runtime_error {
 public:
  explicit EVelmError(const std::string& message) : std::runtime_error(message) {}
};

// The run time's input/output error: a file that could not be opened, read or
// written. `code` is the errno value.
class EInOutError : public EVelmError {
 public:
  EInOutError(const std::string& message, int code) : EVelmError(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace velm
