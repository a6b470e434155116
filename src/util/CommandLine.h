// The remembered command line and the switches read from it (was zFunc).
#pragma once

#include <string>
#include <vector>

namespace velm {

// Remembered once by the program entry; ParamValue examines these.
void SetCommandLine(int argc, const char* const* argv);
void SetCommandLine(const std::vector<std::string>& params);  // params without argv[0]
// First parameter containing `key` (ignoring case) gives the rest of it, at most 99 chars.
bool ParamValue(const std::string& key, std::string& value);

// The sitelist parameter as the job reads it: blanks removed, ";" as ",",
// comma-separated items (an item may be quoted), empty items skipped.
std::vector<std::string> ParseSiteList(const std::string& value);

}  // namespace velm
