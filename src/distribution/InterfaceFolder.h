// The local folder an interface instruction's output folder names, and
// whether an instruction may write there.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velm {

// Windows shares an installation maps to the local folders they are mounted
// on (ads.ini [shares]): share name, local folder.
using ShareMap = std::vector<std::pair<std::string, std::string>>;

// Where interface files may go. The central server says what to deliver; the
// administrator says where outside the root it may go.
struct InterfaceRules {
  std::string root_folder;          // relative folders lie below it
  ShareMap shares;                  // a share's folders lie below its mount
  std::vector<std::string> listed;  // absolute folders outside the root (ads.ini [interfaces])
  std::vector<std::string> own;     // the service's own folders: never
  // Where the root, `listed` and `own` really lead (RealFolder), one for one;
  // set by WithRealFolders, else each check resolves them again.
  bool resolved = false;
  std::string real_root;
  std::vector<std::string> real_listed, real_own;
};

// `rules` with the real forms of its folders, resolved now: whoever checks many
// folders resolves the rules once (a cycle), not once per folder.
InterfaceRules WithRealFolders(InterfaceRules rules);

// The local folder the expanded output folder `expanded` names, ending in
// "/": "\" as "/", relative folders below the root, a Windows share
// (\\SRV\share\...) on the local folder it is mounted on (share names
// compared ignoring case); "." and ".." taken away. Empty with `error` set
// when an instruction may not write there: a Windows drive or a share not
// mapped; a relative folder that leaves the root, a share's that leaves its
// mount; an absolute one outside the root and every listed folder; one that
// lies, links followed, in the service's own folders (compared ignoring case).
std::string InterfaceFolder(const std::string& expanded, const InterfaceRules& rules,
                            std::string& error);

}  // namespace velm
