// What the job has durably noted about its instructions, kept in small hidden
// files beside the instruction files so that a restart reads it back:
//   "." + name + ".state"    site folder: copies accepted, output made,
//                             passing failures (key=value lines);
//   "." + name + ".outcome"  sent folder: the error text a failed instruction
//                             ends with (none when it was carried out);
//   ".orphans"               site folder: how often each instruction was
//                             dropped because its data did not arrive.
// The instruction file itself keeps the bytes the server sent. Each record is
// replaced whole (temporary file, sync, rename), so a kill leaves either the
// old or the new content. Records are written only when a guarantee needs
// them: a print of several copies, a failure, an output made whose
// instruction could not reach the sent folder.
#pragma once

#include <map>
#include <set>
#include <string>

#include "distribution/DeliverySeams.h"

namespace velm {

// The record of instruction `name` in `folder`; empty when none was written or
// it cannot be read (an unreadable record would otherwise hold the instruction
// for good). Reads the copies count of earlier releases (".printed").
InstructionRecord LoadInstructionRecord(const std::string& folder, const std::string& name);
// Raises EInOutError when the record cannot be written.
void SaveInstructionRecord(const std::string& folder, const std::string& name,
                           const InstructionRecord& record);

// The error text instruction `name` in `folder` ends with; empty when it was
// carried out. Raises EInOutError when a record exists but cannot be read.
std::string LoadOutcome(const std::string& folder, const std::string& name);
// Raises EInOutError when the record cannot be written.
void SaveOutcome(const std::string& folder, const std::string& name, const std::string& error);

std::map<std::string, int> LoadOrphanDrops(const std::string& folder);
void SaveOrphanDrops(const std::string& folder, const std::map<std::string, int>& drops);

// Erases the records of instruction `name` (best effort).
void EraseInstructionState(const std::string& folder, const std::string& name);
// Erases records whose instruction is no longer in `folder`, so that a later
// instruction of the same name starts afresh. Returns the instructions whose
// records stay.
std::set<std::string> EraseStrayInstructionState(const std::string& folder);

}  // namespace velm
