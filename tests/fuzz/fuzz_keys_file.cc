// The keys file reader over arbitrary file content. Whatever the file holds,
// the reader either gives keys of the declared shapes or raises one of its
// fixed messages, which name the file and the key but never carry a value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/KeysFile.h"
#include "util/VelmError.h"

namespace {

// One folder per fuzzing process, made on first use; every input overwrites the same keys file in
// it.
std::string KeysPath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-keys-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern + "/velmoria.keys";
  }();
  return path;
}

// Accepts only the three "missing" messages or the three rule messages with the path put in for
// %s. Any other text aborts the run, a message quoting a key's value included.
bool IsKnownMessage(const std::string& message, const std::string& path) {
  const std::string prefix = "uGlobal.Initialization: ";
  for (const char* key : {"CredentialsKey", "ScrambleKey", "FileKey"}) {
    const std::string k = key;
    if (message == prefix + k + " is missing from the keys file " + path) return true;
  }
  for (const char* rule : {"CredentialsKey in the keys file %s must be 9 characters",
                           "ScrambleKey in the keys file %s must be 63 printable characters",
                           "FileKey in the keys file %s must be 32 hexadecimal digits"}) {
    std::string expected = rule;
    expected.replace(expected.find("%s"), 2, path);
    if (message == prefix + expected) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = KeysPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  // A size of zero leaves an empty file.
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  try {
    velm::KeysFileContent content = velm::ReadKeysFile(path);
    const velm::InstallationKeys& keys = content.keys;
    // The keys accepted must have lengths 9, 63 and 16, and the path given back must be the one
    // read.
    if (content.path != path || keys.credentials_key.size() != 9 ||
        keys.scramble_key.size() != 63 || keys.file_key.size() != 16)
      std::abort();
    for (unsigned char c : keys.scramble_key)
      if (c < 32 || c > 126) std::abort();
    // Wiping must leave the string empty.
    velm::WipeSecret(content.keys.scramble_key);
    if (!content.keys.scramble_key.empty()) std::abort();
  } catch (const velm::EVelmError& e) {
    if (!IsKnownMessage(e.what(), path)) std::abort();
  }
  return 0;
}
