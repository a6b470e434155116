/*
 * Prepares table text for output. Printable masks control bytes for a terminal. AsUtf8 keeps valid
 * UTF-8 sequences and re-reads every other byte as Windows-1252, then re-encodes it. OutputWidth
 * and CutToWidth bound line length, and Columns pads cleaned cells into aligned rows before
 * cutting.
 */
#include "TextOut.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace velm::jobctl {

std::string Printable(const std::string& value) {
  std::string out = value;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes 128 and above are left alone, so UTF-8 text passes through.
    if (c == '\t') {
      c = ' ';
    } else if (u < 32 || u == 127) {
      c = '?';
    }
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `i`; 0 when there is none.
size_t Utf8SequenceAt(const std::string& text, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return 1;
  size_t length;
  // Narrowed second-byte bounds reject overlong forms (E0, F0), surrogates (ED) and code points
  // past U+10FFFF (F4). Leads C0, C1 and F5 and above are rejected outright.
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text gives 0, so its lead byte is read as Windows-1252.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[i + k]);
    // The first continuation byte uses the narrowed bounds; later ones must be 0x80–0xBF.
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

// Windows-1252 0x80..0x9F; 0 where the code page assigns nothing.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void AppendUtf8(std::string& out, char32_t code) {
  // Three bytes suffice because Cp1252 yields values up to U+FFFF only.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

char32_t Cp1252(unsigned char byte) {
  // Bytes below 0x80 and from 0xA0 up map to the same code point; 0xE9 becomes U+00E9, written as
  // C3 A9.
  if (byte < 0x80 || byte >= 0xA0) return byte;
  const char16_t code = kCp1252High[byte - 0x80];
  return code ? code : 0xFFFD;
}

}  // namespace

std::string AsUtf8(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const size_t length = Utf8SequenceAt(value, i);
    // In "caf\xE9" the last byte would lead a 3-byte sequence, but the text ends, so it is
    // converted to C3 A9.
    if (length == 0) {
      AppendUtf8(out, Cp1252(static_cast<unsigned char>(value[i])));
      ++i;
    } else {
      out.append(value, i, length);
      i += length;
    }
  }
  return out;
}

int OutputWidth() {
  // Piped output returns 0, so lines are never cut there.
  if (!isatty(STDOUT_FILENO)) return 0;
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  const int from_env = columns ? std::atoi(columns) : 0;
  // The width comes from the terminal first, then COLUMNS if it is positive, then 80.
  return from_env > 0 ? from_env : 80;
}

std::string CutToWidth(const std::string& line, int width) {
  // A width of 0 or less keeps the line whole; the length is counted in bytes.
  if (width <= 0 || line.size() <= static_cast<size_t>(width)) return line;
  return line.substr(0, static_cast<size_t>(width));
}

void Columns::Add(std::vector<std::string> cells) {
  // Cells are cleaned before widths are measured, so the padding matches the printed text.
  for (std::string& cell : cells) cell = Printable(cell);
  rows_.push_back(std::move(cells));
}

void Columns::Print(std::ostream& out, int width) const {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    // Rows may have different cell counts; `widths` grows to cover the longest row.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows_) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += "  ";
      line += row[i];
      // The last cell is not padded. With widths {4, 2}, the row {"ab", "x"} prints as "ab    x".
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size(), ' ');
    }
    line = CutToWidth(line, width);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
  }
}

}  // namespace velm::jobctl
