// The cipher of distribution files: a 64-bit block transform built on the
// Blowfish key schedule (with its own round rule), electronic code book, and a
// final block that carries the count of trailing plain bytes in its last byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace velm {

enum class TCipherDirection { kEncipher, kDecipher };

constexpr std::size_t kCipherKeyLength = 16;
constexpr std::size_t kCipherBlockLength = 8;

using TCipherKey = std::array<uint8_t, kCipherKeyLength>;
using TCipherBlockBytes = std::array<uint8_t, kCipherBlockLength>;

// P-array and S-boxes after the key schedule.
struct TCipherContext {
  uint32_t P[18];
  uint32_t S[4][256];
};

// The published Blowfish initial values (fractional hex digits of pi).
extern const uint32_t kBlowfishInitP[18];
extern const uint32_t kBlowfishInitS[4][256];

TCipherContext InitKey(const TCipherKey& key);
// The block transform, in place. Bytes 0-3 and 4-7 are little-endian words.
void CipherBlock(const TCipherContext& context, uint8_t block[8], TCipherDirection direction);

// Source to target in the file layout. Raises EVelmError("Invalid file format")
// when a deciphered source holds no whole block or its final block's count is
// above 7; EInOutError when reading or writing fails.
void CipherStream(std::istream& source, std::ostream& target, const TCipherKey& key,
                  TCipherDirection direction);
// Opens the source for reading and creates or truncates the target, then the
// same as CipherStream. Buffered; memory use does not grow with file size.
// The target's data is on disk when it returns.
void CipherFile(const std::string& source, const std::string& target, const TCipherKey& key,
                TCipherDirection direction);

// Deciphers with the installation's key (Globals().Keys.file_key). On any
// failure the target is erased and EVelmError("Decryption error- " + reason)
// is raised. The source is never changed.
void DecryptFile(const std::string& source, const std::string& target);

}  // namespace velm
