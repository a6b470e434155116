// The system's exception family. Every failure is raised as one of these,
// carrying the exact message text.
//
// How failures travel:
// - The layer that meets a failure raises it with its own exact words
//   (EVelmError, EInOutError with the errno, EAdsDatabaseError in db/).
//   Layers below the job (util, db, server, distribution) raise and leave
//   the recording to the job; they swallow a failure only where losing it
//   is the intended result (cleanup), and say so where they do.
// - A caller adds context only where it passes a failure on as its own step,
//   as a prefix of its own words: "SendRequest Failed. Error=" + reason,
//   "Decryption error- " + reason. Nobody else rewrites a message.
// - An outcome that is ordinary for the routine is a result, not an
//   exception: true/false, an empty text, or an error text that is empty on
//   success (PrintFile). Such a text is what the acknowledgement, the row
//   and the log carry.
// - The central server's refusals are classified once, where the answer is
//   received (server/ServerAnswer.h): EServerStop, EEraseInstruction, or
//   plain EServerAnswer, each carrying the server's own text. Nothing
//   searches a message for words to decide what to do.
// - The job (service/) is where failures end: it records them in the job
//   row and the log (SetJobStatus), acknowledges them to the server, and
//   goes on with the next instruction or site. Whatever escapes a run is
//   recorded by the run tick.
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
