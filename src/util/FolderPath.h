// Where a folder path really leads: "." and ".." taken away by the text, as
// the original platform's path rules did, then the links of the part that
// exists followed. A folder that does not exist yet is made of real folders,
// so the rest of the text is where it will be.
#pragma once

#include <string>

namespace velm {

// `path` ("/" separators, absolute) without doubled "/", "." or "..", ending
// in "/". A ".." at "/" stays there.
std::string NormalFolder(const std::string& path);

// NormalFolder(path) with its longest existing part replaced by that part's
// real path (links followed); ends in "/".
std::string RealFolder(const std::string& path);

// Whether `folder` is `base` or lies below it; both end in "/".
bool FolderWithin(const std::string& folder, const std::string& base, bool ignore_case = false);

}  // namespace velm
