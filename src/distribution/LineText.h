// Values kept one to a line in the job's small state files (instruction
// records, site statuses): line breaks, tabs and the backslash escaped.
#pragma once

#include <string>

namespace velm {

std::string EscapeLineText(const std::string& text);
// Also reads a raw tab as itself, as records written before tabs were escaped hold.
std::string UnescapeLineText(const std::string& text);

}  // namespace velm
