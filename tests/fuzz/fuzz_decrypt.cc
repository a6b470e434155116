// Deciphering arbitrary downloaded bytes, and the round trip of arbitrary plain bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "server/uCipher.h"
#include "util/VelmError.h"

namespace {

const velm::TCipherKey kKey = {0x3a, 0x91, 0x00, 0xff, 0x10, 0x22, 0x7e, 0x81,
                               0x5c, 0xc4, 0x09, 0x66, 0xd2, 0x4b, 0xa7, 0x18};

std::string Run(const std::string& input, velm::TCipherDirection direction) {
  std::istringstream in(input);
  std::ostringstream out;
  velm::CipherStream(in, out, kKey, direction);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  try {
    const std::string plain = Run(input, velm::TCipherDirection::kDecipher);
    // At most the whole blocks less one, plus at most 7 bytes of the final block.
    if (size < 8 || plain.size() > size - 8 + 7 || plain.size() + 8 < size / 8 * 8) std::abort();
  } catch (const velm::EVelmError&) {
    // "Invalid file format" is the expected outcome for most inputs.
  }
  const std::string enciphered = Run(input, velm::TCipherDirection::kEncipher);
  if (enciphered.size() != 8 * (size / 8 + 1)) std::abort();
  if (Run(enciphered, velm::TCipherDirection::kDecipher) != input) std::abort();
  return 0;
}
