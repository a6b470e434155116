// Element writers and the element walk of the system's XML dialect: one
// element per line, CR LF line ends, no attributes, five escaped entities.
// The element readers (XmlExtract, XmlGetStr, ...) live in util/zXmlRead.h and
// are re-exported here so that message code needs one include.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/zXmlRead.h"

namespace velm {

// --- writers (each result ends in CR LF) -----------------------------------
std::string XmlOpenTag(const std::string& name);   // "<name>"
std::string XmlCloseTag(const std::string& name);  // "</name>"
// "<name>" + escaped value + "</name>". With `omit_blank` set, a value that is
// empty after trimming blanks and control characters gives "" (no element);
// a value that is written is written untrimmed.
std::string XmlStrTag(const std::string& name, const std::string& value, bool omit_blank = false);
std::string XmlIntTag(const std::string& name, long long value);
// true: "<name>TRUE</name> " (one blank before CR LF); false: "<name>FALSE</name>".
std::string XmlBoolTag(const std::string& name, bool value);
// "&" first, then "<", ">", double quote, "'".
std::string XmlEscape(const std::string& text);

// --- walk ---------------------------------------------------------------------
enum class TXmlScan {
  kNoText,                // the text is empty
  kEndOfText,             // no (further) complete tag
  kStrayCloseBracket,     // ">" outside a tag; the position stays on it
  kOpenBracketInsideTag,  // "<" before the ">" of a tag; the position stays on it
  kNameTooLong,           // more than 256 characters between "<" and ">"
  kClosingTag,
  kOpeningTag,
};

// One tag found by XmlNextTag. Positions count from 1, as in the messages.
struct TXmlTag {
  std::string name;       // trimmed, upper-cased, at most 255 characters
  std::size_t start = 0;  // position of the tag's "<"
  std::size_t end = 0;    // position of the tag's ">"
};

constexpr std::size_t kXmlMaxTagText = 256;  // characters between "<" and ">"
constexpr std::size_t kXmlMaxNameLength = 255;
constexpr std::size_t kXmlStackSize = 100;  // open names the walk holds
constexpr int kXmlMaxScans = 50000;

// Scans from `pos` (1-based; advanced past each tag found) for the next tag.
TXmlScan XmlNextTag(std::string_view text, std::size_t& pos, TXmlTag& tag);

// The first complete element of `text`: upper-cased name, content (between the
// end of its opening tag and the start of its matching closing tag), message
// ("OK" or the failure) and remainder (text after the closing tag). On any
// failure name, content and remainder are empty. Returns message == "OK".
bool XmlNextElement(const std::string& text, std::string& name, std::string& content,
                    std::string& message, std::string& remainder);

// The same walk without copying: content and remainder view into `text`.
struct TXmlElement {
  std::string name;
  std::string message;
  std::string_view content;
  std::string_view remainder;
};
bool XmlNextElement(std::string_view text, TXmlElement& element);

}  // namespace velm
