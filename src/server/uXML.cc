/*
 * Builds the request text and reads the server's answer into TXMLResponse, on top of the tag
 * helpers of zXML. GetXML renders each request field as one element. Parse pulls header fields by
 * name, then walks the files block element by element with XmlNextElement, each step handing the
 * unread remainder to the next. File entry texts are cut to 255 characters, and integers are kept
 * only when they fit in 32 bits.
 */
#include "server/uXML.h"

#include <algorithm>

#include <limits>
#include <string_view>

#include "config/uGlobal.h"
#include "server/zXML.h"
#include "util/Text.h"
#include "util/VelmError.h"

namespace velm {
namespace {

// FillEntry cuts every text field of a file entry to this many characters: a 300-character url
// keeps its first 255.
constexpr std::size_t kShortTextLength = 255;

std::string CutToShortText(std::string text) {
  if (text.size() > kShortTextLength) text.resize(kShortTextLength);
  return text;
}

// Integers on the wire are signed 32-bit; anything else reads as the default.
int32_t GetInt32(const std::string& name, const std::string& text, int32_t def) {
  // XmlGetInt reads a wider integer, so a value such as 3000000000 (above 2147483647) returns def
  // here instead of wrapping into a negative int32.
  const long long value = XmlGetInt(name, text, def);
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return def;
  return static_cast<int32_t>(value);
}

std::string GetShort(const std::string& name, const std::string& text) {
  return CutToShortText(XmlGetStr(name, text, ""));
}

void FillEntry(const std::string& content, TXMLFileEntry& entry) {
  entry.Used = true;
  entry.filename = GetShort("filename", content);
  entry.path = GetShort("path", content);
  entry.size = GetInt32("size", content, 0);
  entry.url = GetShort("url", content);
  entry.encrypted = XmlGetBool("encrypted", content, false);
  entry.zipped = XmlGetBool("zipped", content, false);
  entry.site = GetShort("site", content);
  entry.reportkey = GetShort("reportkey", content);
  entry.trans_date = GetShort("trans_date", content);
}

}  // namespace

// Assigning a default-constructed request also restores the non-zero defaults (direction "F",
// numreports and maxrecords 20).
void TXMLRequest::Clear() {
  *this = TXMLRequest();
}

std::string TXMLRequest::GetXML() const {
  std::string x;
  x.reserve(1024);
  // request, errstr and every integer and boolean field are always written; text fields passed
  // true are dropped when empty or made only of blanks and control characters.
  x += XmlOpenTag("velmoria_request");
  x += XmlOpenTag("header");
  x += XmlStrTag("request", request);
  x += XmlStrTag("errstr", errstr);
  x += XmlStrTag("version", version, true);
  x += XmlStrTag("build", build, true);
  x += XmlStrTag("serialno", serialno, true);
  x += XmlStrTag("domain", domain, true);
  x += XmlStrTag("loginid", loginid, true);
  x += XmlStrTag("scribe", scribe, true);
  x += XmlStrTag("password", password, true);
  x += XmlStrTag("velmjob", velmjob, true);
  x += XmlStrTag("workpool", workpool, true);
  x += XmlStrTag("compdate", compdate, true);
  x += XmlStrTag("comptime", comptime, true);
  x += XmlStrTag("site", site, true);
  x += XmlStrTag("searchstr", searchstr, true);
  x += XmlStrTag("startkey", startkey, true);
  x += XmlStrTag("direction", direction, true);
  x += XmlStrTag("tablename", tablename, true);
  x += XmlStrTag("tablefilter", tablefilter, true);
  x += XmlStrTag("expression", expression, true);
  x += XmlStrTag("key", key, true);
  x += XmlStrTag("filename", filename, true);
  x += XmlStrTag("filemask", filemask, true);
  x += XmlStrTag("filepath", filepath, true);
  x += XmlIntTag("filesize", filesize);
  x += XmlIntTag("filecrc", filecrc);
  x += XmlStrTag("hosturl", hosturl, true);
  x += XmlIntTag("numreports", numreports);
  x += XmlStrTag("indexname", indexname, true);
  x += XmlIntTag("maxrecords", maxrecords);
  x += XmlBoolTag("nocheckout", nocheckout);
  x += XmlStrTag("sitecodeforusers", sitecodeforusers, true);
  x += XmlStrTag("trans_date", trans_date, true);
  x += XmlStrTag("trans_time", trans_time, true);
  x += XmlStrTag("addendum", addendum, true);
  x += XmlBoolTag("quillonhost", quillonhost);
  x += XmlStrTag("facility", facility, true);
  x += XmlStrTag("String1", String1, true);
  x += XmlStrTag("String2", String2, true);
  x += XmlStrTag("String3", String3, true);
  x += XmlStrTag("String4", String4, true);
  x += XmlStrTag("String5", String5, true);
  x += XmlStrTag("String6", String6, true);
  x += XmlStrTag("String7", String7, true);
  x += XmlStrTag("String8", String8, true);
  x += XmlStrTag("report_id", report_id, true);
  x += XmlBoolTag("encrypted", encrypted);
  x += XmlStrTag("beginrange", beginrange, true);
  x += XmlStrTag("endrange", endrange, true);
  x += XmlStrTag("sql", sql, true);
  x += XmlStrTag("sqlconnectionpath", sqlconnectionpath, true);
  x += XmlIntTag("ReportVersion", ReportVersion);
  x += XmlBoolTag("boolean1", boolean1);
  x += XmlBoolTag("boolean2", boolean2);
  x += XmlBoolTag("boolean3", boolean3);
  x += XmlBoolTag("boolean4", boolean4);
  x += XmlBoolTag("boolean5", boolean5);
  x += XmlCloseTag("header");
  x += XmlCloseTag("velmoria_request");
  return x;
}

void TXMLResponse::Clear() {
  ParseMessage.clear();
  request.clear();
  // An answer that carries no status element reads as "OK" unless its error element is true.
  status = "OK";
  error = false;
  for (std::string* text :
       {&errormsg, &key,      &date,       &site,     &velmjob,   &string1,   &string2,
        &string3,  &string4,  &String5,    &String6,  &String7,   &String8,   &String9,
        &String10, &serialno, &remversion, &rembuild, &remfolder, &installurl})
    text->clear();
  integer1 = integer2 = filecount = numfiles = listed = 0;
  first_left_out.clear();
  Files.clear();
  More.clear();
}

bool TXMLResponse::Parse(const std::string& text) {
  const std::string header = XmlExtract("header", text);
  ParseMessage.clear();
  // Without a header nothing is cleared: the previous answer's fields stay and only ParseMessage
  // changes.
  if (header.empty()) {
    ParseMessage = "Response HEADER tag not found";
    return false;
  }
  // Clear empties ParseMessage too, so it is set again only by the file walk below.
  Clear();
  request = XmlGetStr("request", header, "request");
  // Upper-cased so that "error" in any case matches the test below, which forces error on even
  // when the error element says false.
  status = UpperCase(XmlGetStr("status", header, ""));
  error = XmlGetBool("error", header, false);
  errormsg = XmlGetStr("errormsg", header, "");
  key = XmlGetStr("key", header, "");
  date = XmlGetStr("date", header, "");
  site = XmlGetStr("site", header, "");
  velmjob = XmlGetStr("velmjob", header, "");
  string1 = XmlGetStr("string1", header, "");
  string2 = XmlGetStr("string2", header, "");
  string3 = XmlGetStr("string3", header, "");
  string4 = XmlGetStr("string4", header, "");
  String5 = XmlGetStr("String5", header, "");
  String6 = XmlGetStr("String6", header, "");
  String7 = XmlGetStr("String7", header, "");
  String8 = XmlGetStr("String8", header, "");
  String9 = XmlGetStr("String9", header, "");
  String10 = XmlGetStr("String10", header, "");
  integer1 = GetInt32("integer1", header, 0);
  integer2 = GetInt32("integer2", header, 0);
  serialno = XmlGetStr("serialno", header, "");
  remversion = XmlGetStr("remversion", header, "");
  rembuild = XmlGetStr("rembuild", header, "");
  remfolder = XmlGetStr("remfolder", header, "");
  installurl = XmlGetStr("installurl", header, "");
  filecount = GetInt32("filecount", header, 0);
  if (status == "ERROR") error = true;

  const std::string files = XmlExtract("files", text);
  // No files block, or a count of 0 or less, is still a read answer with no entries.
  if (files.empty()) return true;
  const int32_t announced = GetInt32("numfiles", files, 0);
  if (announced <= 0) return true;  // a negative count lists nothing
  // A longer list is taken in part: the rest is listed again next time.
  listed = announced;
  numfiles = std::min(announced, kMaxResponseFiles);

  // The first element is the count itself.
  TXmlElement element;
  // This call consumes the numfiles element; its remainder is where the FILE elements begin.
  XmlNextElement(std::string_view(files), element);
  ParseMessage = element.message;
  std::string_view rest = element.remainder;
  for (int k = 1; k <= numfiles; ++k) {
    // A failed step would fail the same way for every later entry: they stay empty.
    if (!XmlNextElement(rest, element)) {
      ParseMessage = element.message;
      break;
    }
    ParseMessage = element.message;
    // A well-formed element of another name ends the parse with false, though the header fields
    // read above stay filled.
    if (element.name != "FILE") {
      ParseMessage = "Invalid tag found: " + element.name;
      return false;
    }
    rest = element.remainder;
    FillEntry(std::string(element.content), Files[k - 1]);
  }
  // The rest as far as it reads; an entry that does not read ends the list.
  for (int k = numfiles; k < listed; ++k) {
    if (!XmlNextElement(rest, element) || element.name != "FILE") break;
    rest = element.remainder;
    More.emplace_back();
    FillEntry(std::string(element.content), More.back());
  }
  // first_left_out stays empty when the list was not cut or none of the extra entries could be
  // read.
  if (!More.empty()) first_left_out = More.front().filename;
  return true;
}

std::string ScrambleText(const std::string& text, const std::string& key) {
  // Checked first, because i % key.size() below would divide by zero.
  if (key.empty()) throw EVelmError("The installation's scramble key is not set (ScrambleKey)");
  std::string out(text.size(), '\0');
  // With key "ab", text character 1 pairs with key[1] 'b' and character 2 with key[0] 'a', round
  // the key; scrambling twice with the same key gives the text back, since the xor undoes itself.
  for (std::size_t i = 1; i <= text.size(); ++i)
    out[i - 1] = static_cast<char>(~key[i % key.size()] ^ text[i - 1]);
  return out;
}

std::string ScrambleText(const std::string& text) {
  return ScrambleText(text, Globals().Keys.scramble_key);
}

std::string HexStr(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Cast to unsigned so the shift works for bytes above 0x7F: 0xA5 gives 'a' from the high
    // nibble and '5' from the low.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace velm
