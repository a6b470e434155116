// The installation's keys file "velmoria.keys": the keys that protect files and
// messages, and the defaults of the stored credentials. No value read here is
// ever written to a log, a message or standard error.
//
//   [keys]
//   CredentialsKey=<9 characters: unscrambles Velmoria.dat>
//   ScrambleKey=<63 printable characters: the request password field; as the server's>
//   FileKey=<32 hexadecimal digits: the 16-byte key of enciphered downloads>
//   LogTablePassword=<optional; no table of this service uses it>
//   [defaults]
//   WindowsUserID= WindowsPassword= ADSUserID= ADSPassword= VelmoriaUserID= VelmoriaPassword=
//
// The file is required: without ScrambleKey and FileKey the service cannot
// speak to the central server, so a missing file, a missing key or a malformed
// one ends the start-up with a message naming the file and the key. Keep it
// readable by the service's account only (mode 0600, or a systemd credential);
// otherwise the start-up warns.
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

// The unit names the file its credential is copied from in this variable. A
// credential is the copy systemd made at start; a reload reads the file
// itself, so that new keys apply without a restart.
inline constexpr char kKeysSourceVariable[] = "VELM_KEYS_FILE";
// Its value, trimmed; empty when not set.
std::string KeysSourceFile();

// Reads and checks the keys file at `path`. Raises EVelmError when the file
// cannot be read or a key is missing or malformed; the message names the file
// and the key, never a value.
KeysFileContent ReadKeysFile(const std::string& path);

// Overwrites a secret's bytes before it is released.
void WipeSecret(std::string& secret);

}  // namespace velm
