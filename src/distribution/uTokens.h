// Folder texts with date, time and folder tokens ("%YYMMDD%", "%ROOT%", ...).
//
// Tokens match ignoring case; everything else keeps the case it was written
// in, as do the folder settings put in place of the folder tokens, because
// folder names are case-sensitive here. Every "\" becomes "/".
#pragma once

#include <string>

namespace velm {

// The folder named by `text`, ending in "/" (empty for a blank text): the
// folder tokens first when `path_tokens` is set, then "%TODAY%" and "%MMDDYY%"
// (MMDDYY), "%YYMMDD%", "%HHMMSS%" and "%HHMM%" from one reading of the
// clock: its date, and its time unless `time_text` ("hh:nn:ss") is given.
// Other tokens such as "%SITE%" stay.
std::string ExpandTokens(const std::string& text, const std::string& time_text, bool path_tokens);

// "%ROOT%", "%HOME%" and "%PUBLIC%" replaced by RootFolder, BinFolder and
// PublicFolder; then doubled "/" collapse, except a leading "//" (network path).
// "%HOME%" is the program's bin folder, not a user's home folder ($HOME).
std::string ExpandPathTokens(const std::string& text);

}  // namespace velm
