#include "server/uCipher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>
#include <vector>

#include "config/uGlobal.h"
#include "util/FileHandle.h"
#include "util/VelmError.h"

namespace velm {
namespace {

constexpr const char* kInvalidFormat = "Invalid file format";
// Large enough that system calls and page faults do not dominate, small
// enough to stay in the cache; a multiple of the block size.
constexpr std::size_t kIoBufferSize = 1024 * 1024;
static_assert(kIoBufferSize % kCipherBlockLength == 0);

uint32_t LoadLE(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void StoreLE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// x0 is the byte at the lowest position in the block.
uint32_t RoundF(const TCipherContext& c, uint32_t word) {
  const uint8_t x0 = word & 0xFF, x1 = (word >> 8) & 0xFF, x2 = (word >> 16) & 0xFF,
                x3 = word >> 24;
  return ((c.S[0][x3] + c.S[1][x2]) ^ c.S[2][x1]) + c.S[3][x0];
}

void EncipherWords(const TCipherContext& c, uint32_t& lw, uint32_t& rw) {
  // F is taken of the halves as they entered, never of the running halves.
  const uint32_t fa = RoundF(c, lw), fb = RoundF(c, rw);
  lw ^= c.P[0];
  for (int i = 1; i <= 15; i += 2) {
    rw ^= c.P[i] ^ fa;
    lw ^= c.P[i + 1] ^ fb;
  }
  rw ^= c.P[17];
}

void DecipherWords(const TCipherContext& c, uint32_t& lw, uint32_t& rw) {
  const uint32_t fa = RoundF(c, lw), fb = RoundF(c, rw);
  rw ^= c.P[17];
  for (int i = 16; i >= 2; i -= 2) {
    lw ^= c.P[i] ^ fb;
    rw ^= c.P[i - 1] ^ fa;
  }
  lw ^= c.P[0];
}

// Each round term F(A) and F(B) enters its half eight times and so cancels:
// under one context the transform, in either direction, is an exclusive-or
// with the P-words folded per half. Bulk data uses that form; CipherBlock
// keeps the round-by-round rule.
class BlockPad {
 public:
  explicit BlockPad(const TCipherContext& c) {
    uint32_t left = 0, right = 0;
    for (int i = 0; i < 18; i += 2) {
      left ^= c.P[i];
      right ^= c.P[i + 1];
    }
    uint8_t bytes[8];
    StoreLE(bytes, left);
    StoreLE(bytes + 4, right);
    std::memcpy(&word_, bytes, sizeof word_);
  }

  // `size` is a multiple of the block length. Four blocks a step: the
  // loop runs at memory speed rather than one load and store per block.
  void Apply(uint8_t* data, std::size_t size) const {
    constexpr std::size_t kStep = 4 * kCipherBlockLength;
    std::size_t i = 0;
    for (; i + kStep <= size; i += kStep) {
      uint64_t blocks[4];
      std::memcpy(blocks, data + i, sizeof blocks);
      for (uint64_t& block : blocks) block ^= word_;
      std::memcpy(data + i, blocks, sizeof blocks);
    }
    for (; i < size; i += kCipherBlockLength) {
      uint64_t block;
      std::memcpy(&block, data + i, sizeof block);
      block ^= word_;
      std::memcpy(data + i, &block, sizeof block);
    }
  }

 private:
  uint64_t word_ = 0;  // the pad's eight bytes in memory order
};

// Reads until `size` bytes or the end; fewer than `size` means the end.
template <class ReadSome>
std::size_t ReadFull(ReadSome& read_some, uint8_t* buffer, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    const std::size_t n = read_some(buffer + total, size - total);
    if (n == 0) break;
    total += n;
  }
  return total;
}

template <class ReadSome, class WriteAll>
void EncipherLoop(ReadSome& read_some, WriteAll& write_all, const BlockPad& pad) {
  std::vector<uint8_t> buffer(kIoBufferSize);
  for (;;) {
    const std::size_t n = ReadFull(read_some, buffer.data(), buffer.size());
    const std::size_t whole = n - n % kCipherBlockLength;
    pad.Apply(buffer.data(), whole);
    if (n == buffer.size()) {
      write_all(buffer.data(), whole);
      continue;
    }
    // The end: the remaining R bytes, zeros, and R in the last byte.
    const std::size_t rest = n - whole;
    uint8_t* final_block = buffer.data() + whole;
    std::memset(final_block + rest, 0, kCipherBlockLength - rest);
    final_block[kCipherBlockLength - 1] = static_cast<uint8_t>(rest);
    pad.Apply(final_block, kCipherBlockLength);
    write_all(buffer.data(), whole + kCipherBlockLength);
    return;
  }
}

template <class ReadSome, class WriteAll>
void DecipherLoop(ReadSome& read_some, WriteAll& write_all, const BlockPad& pad) {
  std::vector<uint8_t> buffer(kIoBufferSize);
  // The last whole block read so far is held back at the front of the buffer:
  // until the end is seen it may be the final block.
  std::size_t held = 0;
  for (;;) {
    const std::size_t room = buffer.size() - held;
    const std::size_t n = ReadFull(read_some, buffer.data() + held, room);
    const std::size_t total = held + n;
    if (n == room) {
      const std::size_t ready = total - kCipherBlockLength;
      pad.Apply(buffer.data(), ready);
      write_all(buffer.data(), ready);
      std::memcpy(buffer.data(), buffer.data() + ready, kCipherBlockLength);
      held = kCipherBlockLength;
      continue;
    }
    // Bytes beyond the last whole block are ignored.
    const std::size_t blocks = total / kCipherBlockLength;
    if (blocks == 0) throw EVelmError(kInvalidFormat);
    const std::size_t ready = (blocks - 1) * kCipherBlockLength;
    uint8_t* final_block = buffer.data() + ready;
    pad.Apply(buffer.data(), ready + kCipherBlockLength);
    const uint8_t count = final_block[kCipherBlockLength - 1];
    if (count >= kCipherBlockLength) throw EVelmError(kInvalidFormat);
    write_all(buffer.data(), ready + count);
    return;
  }
}

template <class ReadSome, class WriteAll>
void RunCipher(ReadSome& read_some, WriteAll& write_all, const TCipherKey& key,
               TCipherDirection direction) {
  const BlockPad pad(InitKey(key));
  if (direction == TCipherDirection::kEncipher)
    EncipherLoop(read_some, write_all, pad);
  else
    DecipherLoop(read_some, write_all, pad);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

TCipherKey InstallationFileKey() {
  const std::string& text = Globals().Keys.file_key;
  if (text.size() != kCipherKeyLength)
    throw EVelmError("The installation's file key is not set (FileKey: 32 hexadecimal digits)");
  TCipherKey key;
  std::memcpy(key.data(), text.data(), key.size());
  return key;
}

}  // namespace

TCipherContext InitKey(const TCipherKey& key) {
  TCipherContext c;
  std::memcpy(c.P, kBlowfishInitP, sizeof c.P);
  std::memcpy(c.S, kBlowfishInitS, sizeof c.S);
  std::size_t next = 0;
  for (uint32_t& p : c.P) {
    uint32_t word = 0;
    for (int k = 0; k < 4; ++k) {
      word = (word << 8) | key[next];
      next = (next + 1) % key.size();
    }
    p ^= word;
  }
  uint32_t lw = 0, rw = 0;
  for (int i = 0; i < 18; i += 2) {
    EncipherWords(c, lw, rw);
    c.P[i] = lw;
    c.P[i + 1] = rw;
  }
  for (auto& box : c.S) {
    for (int j = 0; j < 256; j += 2) {
      EncipherWords(c, lw, rw);
      box[j] = lw;
      box[j + 1] = rw;
    }
  }
  return c;
}

void CipherBlock(const TCipherContext& context, uint8_t block[8], TCipherDirection direction) {
  uint32_t lw = LoadLE(block), rw = LoadLE(block + 4);
  if (direction == TCipherDirection::kEncipher)
    EncipherWords(context, lw, rw);
  else
    DecipherWords(context, lw, rw);
  StoreLE(block, lw);
  StoreLE(block + 4, rw);
}

void CipherStream(std::istream& source, std::ostream& target, const TCipherKey& key,
                  TCipherDirection direction) {
  auto read_some = [&](uint8_t* buffer, std::size_t size) -> std::size_t {
    source.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
    if (source.bad()) throw EInOutError("Error reading the cipher source", EIO);
    return static_cast<std::size_t>(source.gcount());
  };
  auto write_all = [&](const uint8_t* data, std::size_t size) {
    target.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!target) throw EInOutError("Error writing the cipher target", EIO);
  };
  RunCipher(read_some, write_all, key, direction);
}

void CipherFile(const std::string& source, const std::string& target, const TCipherKey& key,
                TCipherDirection direction) {
  FileHandle in = OpenBinRead(source);
  // Truncating the target must never destroy the source.
  if (SameFile(source, target)) throw EVelmError("Source and target are the same file: " + target);
  // Written under the system's writer lock, so others see the file in use.
  FileHandle out = OpenBinWrite(target);
  auto read_some = [&](uint8_t* buffer, std::size_t size) { return in.Read(buffer, size); };
  auto write_all = [&](const uint8_t* data, std::size_t size) {
    if (out.Write(data, size) != size) {
      const int code = errno ? errno : EIO;
      throw EInOutError("I/O error " + std::to_string(code) + " writing " + target, code);
    }
  };
  RunCipher(read_some, write_all, key, direction);
  // The whole target reaches the disk once, at the end.
  if (::fdatasync(out.fd()) != 0) {
    const int code = errno;
    throw EInOutError("I/O error " + std::to_string(code) + " writing " + target, code);
  }
  out.Close();
}

void DecryptFile(const std::string& source, const std::string& target) {
  // Erasing the target after a failure must not erase the source.
  if (SameFile(source, target))
    throw EVelmError("Decryption error- Source and target are the same file: " + target);
  try {
    CipherFile(source, target, InstallationFileKey(), TCipherDirection::kDecipher);
  } catch (const std::exception& e) {
    ::unlink(target.c_str());
    throw EVelmError(std::string("Decryption error- ") + e.what());
  }
}

}  // namespace velm
