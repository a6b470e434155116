/*
 * Escapes the backslash, newline, carriage return and tab so a value fits on one line;
 * UnescapeLineText reverses EscapeLineText.
 */
#include "distribution/LineText.h"

namespace velm {

std::string EscapeLineText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UnescapeLineText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    // Any other escaped character stands for itself, so an escaped backslash yields one backslash.
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
  }
  return out;
}

}  // namespace velm
