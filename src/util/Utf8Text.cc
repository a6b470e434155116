/*
 * Checks UTF-8 and converts other byte text to it. AsUtf8 returns pure ASCII text untouched,
 * copies valid UTF-8 byte for byte, and otherwise maps each byte of 0x80 or above through the
 * Windows-1252 table or as its Latin-1 code point. NUL bytes become the replacement sequence in
 * every case.
 */
#include "util/Utf8Text.h"

#include <cstdint>

namespace velm {
namespace {

// Windows-1252 0x80..0x9F; the rest of the upper half is Latin-1.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Only the one- to three-byte forms are written, which covers every value AsUtf8 passes in; for
// example, 0xFC becomes C3 BC.
void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed sequence at `i` (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0.
size_t SequenceAt(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t n;
  // Narrowing the second byte's range excludes overlong forms after E0 and F0, surrogates after
  // ED, and values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool IsValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string AsUtf8(const std::string& text) {
  bool plain = true;
  // NUL makes the text non-plain, so it still reaches the replacement step below.
  for (char c : text) plain = plain && c != '\0' && static_cast<unsigned char>(c) < 0x80;
  if (plain) return text;
  const bool utf8 = IsValidUtf8(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0) {
      out += kReplacement;
    } else if (utf8 || b < 0x80) {
      out += c;
    } else {
      // Bytes 0x80 to 0x9F index the table by b - 0x80, and bytes from 0xA0 up are taken as their
      // own code point.
      AppendCodePoint(out, b < 0xA0 ? kCp1252High[b - 0x80] : b);
    }
  }
  return out;
}

}  // namespace velm
