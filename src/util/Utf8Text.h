// Texts for places that take UTF-8 only (a UTF8 database, a terminal). The
// program's texts are byte strings: UTF-8 from this machine, single-byte code
// page text from the Windows machines of the suite ("M\xfcller").
#pragma once

#include <string>

namespace velm {

bool IsValidUtf8(const std::string& text);

// Valid UTF-8 as it is; any other text taken as Windows-1252 and converted
// (its five unassigned bytes as the control characters of the same number).
// A NUL byte, which such places cannot hold, becomes U+FFFD either way.
std::string AsUtf8(const std::string& text);

}  // namespace velm
