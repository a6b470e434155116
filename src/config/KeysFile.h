// The installation's keys file "velmoria.keys": the keys that protect files and
// messages, and the defaults of the stored credentials. No value read here is
// ever written to a log, a message or standard error.
#pragma once

#include <string>
#include <vector>

#include "config/uGlobal.h"

namespace velm {

inline constexpr char kKeysFileName[] = "velmoria.keys";

// Defaults of the stored credentials (section "defaults").
struct CredentialDefaults {
  std::string WindowsUserID, WindowsPassword;
  std::string ADSUserID, ADSPassword;
  std::string VelmoriaUserID, VelmoriaPassword;
};

struct KeysFileContent {
  std::string path;  // the file that was read
  InstallationKeys keys;
  CredentialDefaults defaults;
  std::vector<std::string> warnings;  // e.g. a file that group or others can read
};

// Where the keys file is: $CREDENTIALS_DIRECTORY (systemd credentials) first,
// then `bin_folder`, then the program search order (FindOnPath). Empty when
// none is found.
std::string LocateKeysFile(const std::string& bin_folder);

// Reads and checks the keys file at `path`. Raises EVelmError when the file
// cannot be read or a key is missing or malformed; the message names the file
// and the key, never a value.
KeysFileContent ReadKeysFile(const std::string& path);

// Overwrites a secret's bytes before it is released.
void WipeSecret(std::string& secret);

}  // namespace velm
