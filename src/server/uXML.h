// The request and response messages exchanged with the central web server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace velm {

// One request: a field per element, rendered by GetXML. Never raises.
class TXMLRequest {
 public:
  // Constructed cleared.
  TXMLRequest() = default;

  // Every text empty, integer 0, boolean false; direction "F", numreports 20,
  // maxrecords 20.
  void Clear();
  // The request text, elements in wire order, CR LF after each line.
  std::string GetXML() const;

  std::string errstr, request, version, build, serialno, domain, loginid, scribe, password, velmjob;
  bool nocheckout = false;
  std::string workpool, compdate, comptime, site;
  int32_t numreports = 20;
  std::string tablefilter, tablename, indexname, expression;
  int32_t maxrecords = 20;
  std::string searchstr, startkey;
  std::string direction = "F";
  std::string key, filename, filemask, filepath;
  int32_t filesize = 0;
  int32_t filecrc = 0;
  std::string hosturl, sitecodeforusers, trans_date, trans_time, addendum;
  bool quillonhost = false;
  std::string facility, report_id;
  bool encrypted = false;
  std::string beginrange, endrange, sql, sqlconnectionpath;
  int32_t ReportVersion = 0;
  std::string String1, String2, String3, String4, String5, String6, String7, String8;
  bool boolean1 = false, boolean2 = false, boolean3 = false, boolean4 = false, boolean5 = false;
};

// One file listed by the server. Text fields are short texts: at most 255
// characters, longer values cut.
struct TXMLFileEntry {
  std::string filename;
  std::string path;
  int32_t size = 0;
  std::string url;
  bool encrypted = false;
  bool zipped = false;
  bool Used = false;  // set for every entry that Parse filled
  std::string site;
  std::string reportkey;
  std::string trans_date;
};

constexpr int kMaxResponseFiles = 500;

// The entries of a response, as many as the answer holds: an entry past them
// reads blank, and is made when written. Entries stay where they are while
// the list grows.
class TXMLFileList {
 public:
  TXMLFileEntry& operator[](size_t k) {
    if (k >= entries_.size()) entries_.resize(k + 1);
    return entries_[k];
  }
  const TXMLFileEntry& operator[](size_t k) const {
    static const TXMLFileEntry kBlank;
    return k < entries_.size() ? entries_[k] : kBlank;
  }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  std::deque<TXMLFileEntry> entries_;
};

// One response, filled by Parse from the server's text. Never raises.
class TXMLResponse {
 public:
  TXMLResponse() { Clear(); }

  void Clear();  // status "OK", everything else empty, 0, false; all entries cleared
  // True when the text was read. ParseMessage explains a false result, and
  // keeps the walk's failure when the file list was cut short.
  bool Parse(const std::string& text);

  std::string ParseMessage;
  std::string request;
  std::string status;
  bool error = false;
  std::string errormsg;
  std::string key, date, site, velmjob;
  std::string string1, string2, string3, string4;
  std::string String5, String6, String7, String8, String9, String10;
  int32_t integer1 = 0, integer2 = 0;
  int32_t filecount = 0;
  int32_t numfiles = 0;        // entries taken, never above kMaxResponseFiles
  int32_t listed = 0;          // entries the server announced; above numfiles when cut
  std::string first_left_out;  // the name of the first entry not taken, when cut
  // The entries listed past the first kMaxResponseFiles, in listing order: the
  // client chooses whole instructions among all that were listed.
  std::string serialno, remversion, rembuild, remfolder, installurl;
  // Entry k of the list (from 1) is Files[k - 1].
  TXMLFileList Files;
  std::vector<TXMLFileEntry> More;
};

// The password form sent in requests: character i (from 1) of `text` is
// complemented key character (i mod L) xor the text character, L = key length.
// Raises EVelmError when the key is empty.
std::string ScrambleText(const std::string& text, const std::string& key);
// The same with the installation's scramble key (Globals().Keys.scramble_key).
std::string ScrambleText(const std::string& text);
// Each byte as two lower-case hexadecimal digits.
std::string HexStr(const std::string& bytes);

}  // namespace velm
