// User messages and the status window (was uMessages).
//
// A service has no desktop: messages go to standard error and the system log,
// keeping each message type's outcome.
//
// Not on a live path: the system's library defines all of this unit and tests
// pin it, but neither the service nor jobctl calls any of it; the service
// reports through the log (log/uCommLog.h), the error files and the system log.
#pragma once

#include <string>

namespace velm {

// Type 0 ends the process with exit code 255; 1-4 report and return; 5 or >6
// show nothing; 6 shows the status text for about six seconds.
void ErrMsg(const std::string& message, int type);
// Asks on the terminal; answers No when there is no terminal.
bool ConfirmMsg(const std::string& message);
void ShowStatus(const std::string& text);
void UpdateStatus(const std::string& text);
void HideStatus();
bool StatusCancelled();
// What the status window holds (for the console form and for tests).
bool StatusVisible();
std::string StatusTitle();
std::string StatusText();
void WaitCursor();
void NormalCursor();
// Runs program "argument" and waits for it; false when it cannot be started.
bool RunAndWait(const std::string& program, const std::string& argument, int show_mode);

}  // namespace velm
