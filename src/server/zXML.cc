/*
 * Renders and scans the tag text used by the request and response messages. The writing side
 * builds one element per line ending in CR LF, escaping the five XML special characters in text
 * values. The reading side is a small scanner: XmlNextTag finds the next tag from a 1-based
 * position it advances. XmlNextElement uses it to match one outermost element, keeping a stack of
 * open names, and returns the element's content and the text after it.
 */
#include "server/zXML.h"

#include <vector>

#include "util/Text.h"

namespace velm {
namespace {

const char kCrLf[] = "\r\n";

bool IsBlankOrControl(const std::string& value) {
  for (const char c : value)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

// Names are compared upper-cased, so <File> is closed by </FILE> and Parse's test for "FILE"
// matches either case.
std::string TagName(std::string_view raw) {
  std::string name = UpperCase(Trim(std::string(raw)));
  if (name.size() > kXmlMaxNameLength) name.resize(kXmlMaxNameLength);
  return name;
}

// Resets every output field before setting message, so a failed step keeps no name, content or
// remainder from an earlier success.
bool Fail(TXmlElement& element, std::string message) {
  element = TXmlElement{};
  element.message = std::move(message);
  return false;
}

}  // namespace

std::string XmlOpenTag(const std::string& name) {
  return "<" + name + ">" + kCrLf;
}

std::string XmlCloseTag(const std::string& name) {
  return "</" + name + ">" + kCrLf;
}

std::string XmlStrTag(const std::string& name, const std::string& value, bool omit_blank) {
  // An empty value counts as blank too, so it is dropped when omit_blank is set.
  if (omit_blank && IsBlankOrControl(value)) return "";
  return "<" + name + ">" + XmlEscape(value) + "</" + name + ">" + kCrLf;
}

std::string XmlIntTag(const std::string& name, long long value) {
  return "<" + name + ">" + std::to_string(value) + "</" + name + ">" + kCrLf;
}

std::string XmlBoolTag(const std::string& name, bool value) {
  if (value) return "<" + name + ">TRUE</" + name + "> " + kCrLf;
  return "<" + name + ">FALSE</" + name + ">" + kCrLf;
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

TXmlScan XmlNextTag(std::string_view text, std::size_t& pos, TXmlTag& tag) {
  if (text.empty()) return TXmlScan::kNoText;
  const std::size_t length = text.size();
  for (;; ++pos) {
    if (pos > length) return TXmlScan::kEndOfText;
    // pos counts from 1, so the character at pos is text[pos - 1]; a '>' met before any '<' is an
    // error, not text.
    const char c = text[pos - 1];
    if (c == '>') return TXmlScan::kStrayCloseBracket;
    if (c == '<') break;
  }
  const std::size_t start = pos++;
  for (;; ++pos) {
    if (pos > length) return TXmlScan::kEndOfText;
    const char c = text[pos - 1];
    if (c == '<') return TXmlScan::kOpenBracketInsideTag;
    if (c == '>') break;
  }
  // start and end are the 1-based positions of '<' and '>'; for "<A>" at the start they are 1 and
  // 3, inner is 1, and read as a 0-based index, start is the first name character.
  const std::size_t end = pos++;
  const std::size_t inner = end - start - 1;
  if (inner > kXmlMaxTagText) return TXmlScan::kNameTooLong;
  tag.start = start;
  tag.end = end;
  if (inner > 0 && text[start] == '/') {
    tag.name = TagName(text.substr(start + 1, inner - 1));
    return TXmlScan::kClosingTag;
  }
  tag.name = TagName(text.substr(start, inner));
  return TXmlScan::kOpeningTag;
}

bool XmlNextElement(std::string_view text, TXmlElement& element) {
  std::size_t pos = 1;
  TXmlTag tag;
  if (XmlNextTag(text, pos, tag) != TXmlScan::kOpeningTag) return Fail(element, "No Opening ATag");
  std::vector<std::string> open_names;
  open_names.reserve(kXmlStackSize);
  open_names.push_back(tag.name);
  // Read as a 0-based index, tag.end points at the first content character.
  const std::size_t content_start = tag.end;  // index just after the ">"
  // Caps how many tags are read for one element, so an endless run of tags ends in a failure
  // instead of scanning on.
  for (int scan = 0; scan < kXmlMaxScans; ++scan) {
    switch (XmlNextTag(text, pos, tag)) {
      case TXmlScan::kOpeningTag:
        if (open_names.size() == kXmlStackSize)
          return Fail(element, "AXML Too Deeply Nested (more than " +
                                   std::to_string(kXmlStackSize) + " open tags) at " +
                                   std::to_string(tag.start));
        open_names.push_back(tag.name);
        break;
      case TXmlScan::kClosingTag:
        if (tag.name != open_names.back())
          return Fail(element, "Un Matched Tags, Open:" + open_names.back() + " Close:" + tag.name);
        open_names.pop_back();
        if (open_names.empty()) {
          element.name = tag.name;
          // For "<A>x</A>": content_start 3, closing '<' at position 5, length 5 - 1 - 3 = 1 gives
          // "x", and the remainder starts after position 8.
          element.content = text.substr(content_start, tag.start - 1 - content_start);
          element.remainder = text.substr(tag.end);
          element.message = "OK";
          return true;
        }
        break;
      case TXmlScan::kNoText:  // cannot happen: the text held a tag
      case TXmlScan::kEndOfText:
        return Fail(element, "AXML End Of File ");
      case TXmlScan::kStrayCloseBracket:
        return Fail(element, "AXML Right Before Left Error at " + std::to_string(pos));
      case TXmlScan::kOpenBracketInsideTag:
        return Fail(element, "AXML Left Before Right " + std::to_string(pos));
      case TXmlScan::kNameTooLong:
        return Fail(element, "AXML Name To Long " + std::to_string(pos));
    }
  }
  return Fail(element, "Infinite Loop:" + std::to_string(kXmlMaxScans));
}

// A copying form for callers holding strings; the outputs are written even on failure, and then
// all but message are empty.
bool XmlNextElement(const std::string& text, std::string& name, std::string& content,
                    std::string& message, std::string& remainder) {
  TXmlElement element;
  const bool ok = XmlNextElement(std::string_view(text), element);
  name = std::move(element.name);
  content = std::string(element.content);
  remainder = std::string(element.remainder);
  message = std::move(element.message);
  return ok;
}

}  // namespace velm
