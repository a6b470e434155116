/*
 * Reads one element's text out of an XML string by searching for its literal open and close tags,
 * with no parsing of attributes or nesting. XmlGetStr decodes the five predefined entities, and
 * XmlGetInt and XmlGetBool convert the text, each falling back to its default.
 */
#include "util/zXmlRead.h"

#include "util/Text.h"

namespace velm {

namespace {

// Every occurrence, one pass, case-sensitive: a decoded "&" never starts a
// new entity, so "&amp;lt;" stays "&lt;".
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // Each search starts after the previous hit, so replaced text is never searched again.
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos, std::string::npos);
  text.swap(out);
}

}  // namespace

std::string XmlExtract(const std::string& name, const std::string& text) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  const size_t open_pos = text.find(open);
  const size_t close_pos = text.find(close);
  // The first open tag and the first close tag anywhere are used, so a nested element of the same
  // name ends at the inner close.
  if (open_pos == std::string::npos || close_pos == std::string::npos) return "";
  const size_t start = open_pos + open.size();
  if (close_pos < start) return "";
  return text.substr(start, close_pos - start);
}

std::string XmlGetStr(const std::string& name, const std::string& text, const std::string& def) {
  std::string value = XmlExtract(name, text);
  // An element that is present but empty gives the default, just like a missing one.
  if (value.empty()) return def;
  ReplaceAll(value, "&apos;", "'");
  ReplaceAll(value, "&quot;", "\"");
  ReplaceAll(value, "&gt;", ">");
  ReplaceAll(value, "&lt;", "<");
  ReplaceAll(value, "&amp;", "&");
  return value;
}

long long XmlGetInt(const std::string& name, const std::string& text, long long def) {
  const std::string value = XmlExtract(name, text);
  long long v = 0;
  // Text that is not a whole integer gives the default.
  if (value.empty() || !TryStrToInt(value, v)) return def;
  return v;
}

bool XmlGetBool(const std::string& name, const std::string& text, bool def) {
  const std::string value = XmlExtract(name, text);
  if (value.empty()) return def;
  return XmlIsTrue(value);
}

bool XmlIsTrue(const std::string& text) {
  const std::string t = UpperCase(Trim(text));
  // "yes" and " True " count as true; any other text, "1" included, is false.
  return t == "Y" || t == "YES" || t == "TRUE";
}

}  // namespace velm
