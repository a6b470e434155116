// What the job has already done with an instruction, kept in small hidden
// files beside the instruction file so that a restart reads it back:
//   "." + name + ".printed"  copies the spooler has accepted (site folder);
//   "." + name + ".outcome"  the error text it was acknowledged with (sent
//                             folder; empty when it was carried out).
// The instruction file itself keeps the bytes the server sent. Each state file
// is replaced whole (temporary file, sync, rename), so a kill leaves either
// the old or the new content.
#pragma once

#include <string>

namespace velm {

// The copies of instruction `name` in `folder` accepted so far; 0 when none
// were recorded or the record cannot be read.
int LoadCopiesPrinted(const std::string& folder, const std::string& name);
// Raises EInOutError when the record cannot be written.
void SaveCopiesPrinted(const std::string& folder, const std::string& name, int copies);

// The error text instruction `name` in `folder` was acknowledged with; empty
// when it succeeded or nothing was recorded.
std::string LoadOutcome(const std::string& folder, const std::string& name);
// Raises EInOutError when the record cannot be written.
void SaveOutcome(const std::string& folder, const std::string& name, const std::string& error);

// Erases the state files of instruction `name` (best effort).
void EraseInstructionState(const std::string& folder, const std::string& name);
// Erases state files whose instruction is no longer in `folder`, so that a
// later instruction of the same name starts afresh.
void EraseStrayInstructionState(const std::string& folder);

}  // namespace velm
