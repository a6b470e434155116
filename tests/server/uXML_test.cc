/*
 * Pins down the XML exchange in byte-exact detail through its visible behaviour.
 * TXMLRequest::GetXML is tested for its fixed tag order, CRLF line ends, defaults and escaping.
 * TXMLResponse::Parse is tested for how it fills header fields and the Files array, what it
 * returns, and the ParseMessage it leaves. ScrambleText and HexStr are tested for password
 * scrambling. Small string builders assemble response text so each parse case differs from the
 * others in one place only.
 */
#include "server/uXML.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/uGlobal.h"
#include "util/VelmError.h"

namespace velm {
namespace {

// With only the request set, text fields are left out except errstr. Numbers and flags are always
// written, which shows the cleared defaults: direction "F", numreports and maxrecords 20, and
// everything else zero or FALSE.
TEST(XmlRequest, ClearedRequestRendersByteForByte) {
  TXMLRequest request;
  request.request = "GetRemoteDistributionFiles";
  EXPECT_EQ(request.GetXML(),
            "<velmoria_request>\r\n"
            "<header>\r\n"
            "<request>GetRemoteDistributionFiles</request>\r\n"
            "<errstr></errstr>\r\n"
            "<direction>F</direction>\r\n"
            "<filesize>0</filesize>\r\n"
            "<filecrc>0</filecrc>\r\n"
            "<numreports>20</numreports>\r\n"
            "<maxrecords>20</maxrecords>\r\n"
            "<nocheckout>FALSE</nocheckout>\r\n"
            "<quillonhost>FALSE</quillonhost>\r\n"
            "<encrypted>FALSE</encrypted>\r\n"
            "<ReportVersion>0</ReportVersion>\r\n"
            "<boolean1>FALSE</boolean1>\r\n"
            "<boolean2>FALSE</boolean2>\r\n"
            "<boolean3>FALSE</boolean3>\r\n"
            "<boolean4>FALSE</boolean4>\r\n"
            "<boolean5>FALSE</boolean5>\r\n"
            "</header>\r\n"
            "</velmoria_request>\r\n");
}

// Every field filled: each text holds its own name, so the wire order shows.
TEST(XmlRequest, FilledRequestFollowsTheWireOrder) {
  // Each text field is paired with its own tag name, so a field written under the wrong tag or in
  // the wrong place shows up in the comparison.
  TXMLRequest r;
  std::vector<std::pair<std::string, std::string*>> texts = {
      {"errstr", &r.errstr},
      {"request", &r.request},
      {"version", &r.version},
      {"build", &r.build},
      {"serialno", &r.serialno},
      {"domain", &r.domain},
      {"loginid", &r.loginid},
      {"scribe", &r.scribe},
      {"password", &r.password},
      {"velmjob", &r.velmjob},
      {"workpool", &r.workpool},
      {"compdate", &r.compdate},
      {"comptime", &r.comptime},
      {"site", &r.site},
      {"tablefilter", &r.tablefilter},
      {"tablename", &r.tablename},
      {"indexname", &r.indexname},
      {"expression", &r.expression},
      {"searchstr", &r.searchstr},
      {"startkey", &r.startkey},
      {"direction", &r.direction},
      {"key", &r.key},
      {"filename", &r.filename},
      {"filemask", &r.filemask},
      {"filepath", &r.filepath},
      {"hosturl", &r.hosturl},
      {"sitecodeforusers", &r.sitecodeforusers},
      {"trans_date", &r.trans_date},
      {"trans_time", &r.trans_time},
      {"addendum", &r.addendum},
      {"facility", &r.facility},
      {"report_id", &r.report_id},
      {"beginrange", &r.beginrange},
      {"endrange", &r.endrange},
      {"sql", &r.sql},
      {"sqlconnectionpath", &r.sqlconnectionpath},
      {"String1", &r.String1},
      {"String2", &r.String2},
      {"String3", &r.String3},
      {"String4", &r.String4},
      {"String5", &r.String5},
      {"String6", &r.String6},
      {"String7", &r.String7},
      {"String8", &r.String8},
  };
  // The structured binding writes each tag name into the field it points at.
  for (auto& [name, field] : texts) *field = name;
  r.filesize = 1;
  // A negative value checks that filecrc is written signed.
  r.filecrc = -2;
  r.numreports = 3;
  r.maxrecords = 4;
  r.ReportVersion = 5;
  r.nocheckout = r.quillonhost = r.encrypted = true;
  r.boolean1 = r.boolean3 = r.boolean5 = true;

  auto s = [](const char* n) { return std::string("<") + n + ">" + n + "</" + n + ">\r\n"; };
  auto i = [](const char* n, int v) {
    return std::string("<") + n + ">" + std::to_string(v) + "</" + n + ">\r\n";
  };
  // TRUE lines carry a space before the CRLF, and FALSE lines do not, so the two builders must
  // stay distinct.
  auto t = [](const char* n) { return std::string("<") + n + ">TRUE</" + n + "> \r\n"; };
  auto f = [](const char* n) { return std::string("<") + n + ">FALSE</" + n + ">\r\n"; };
  // The wire order differs from declaration order. For example, searchstr and startkey come before
  // tablename, and report_id follows the String fields.
  const std::string expected =
      "<velmoria_request>\r\n<header>\r\n" + s("request") + s("errstr") + s("version") +
      s("build") + s("serialno") + s("domain") + s("loginid") + s("scribe") + s("password") +
      s("velmjob") + s("workpool") + s("compdate") + s("comptime") + s("site") + s("searchstr") +
      s("startkey") + s("direction") + s("tablename") + s("tablefilter") + s("expression") +
      s("key") + s("filename") + s("filemask") + s("filepath") + i("filesize", 1) +
      i("filecrc", -2) + s("hosturl") + i("numreports", 3) + s("indexname") + i("maxrecords", 4) +
      t("nocheckout") + s("sitecodeforusers") + s("trans_date") + s("trans_time") + s("addendum") +
      t("quillonhost") + s("facility") + s("String1") + s("String2") + s("String3") + s("String4") +
      s("String5") + s("String6") + s("String7") + s("String8") + s("report_id") + t("encrypted") +
      s("beginrange") + s("endrange") + s("sql") + s("sqlconnectionpath") + i("ReportVersion", 5) +
      t("boolean1") + f("boolean2") + t("boolean3") + f("boolean4") + t("boolean5") +
      "</header>\r\n</velmoria_request>\r\n";
  EXPECT_EQ(r.GetXML(), expected);

  // Clear must restore the same defaults the first test relies on, including direction "F" and the
  // counts of 20.
  r.Clear();
  EXPECT_EQ(r.direction, "F");
  EXPECT_EQ(r.numreports, 20);
  EXPECT_EQ(r.maxrecords, 20);
  EXPECT_TRUE(r.site.empty());
  EXPECT_FALSE(r.encrypted);
  EXPECT_EQ(r.filecrc, 0);
}

// A text that is only spaces counts as blank and is dropped. Any other text keeps its spaces and
// has <, >, & and " escaped.
TEST(XmlRequest, BlankTextsAreLeftOutOthersWrittenUntrimmed) {
  TXMLRequest r;
  r.request = "RemoteDistributionComplete";
  r.site = "   ";
  r.direction = "";
  std::string xml = r.GetXML();
  EXPECT_EQ(xml.find("<site>"), std::string::npos);
  EXPECT_EQ(xml.find("<direction>"), std::string::npos);
  EXPECT_NE(xml.find("<errstr></errstr>\r\n"), std::string::npos);  // always written
  r.site = " X ";
  r.errstr = "Printer <A> & \"B\"";
  xml = r.GetXML();
  EXPECT_NE(xml.find("<site> X </site>\r\n"), std::string::npos);
  EXPECT_NE(xml.find("<errstr>Printer &lt;A&gt; &amp; &quot;B&quot;</errstr>\r\n"),
            std::string::npos);
}

// Each output byte is the complement of the key byte XORed with the input byte. For example, ~'b'
// is 0x9D and 'p' is 0x70, giving 0xED, the "ed" at the start of the hex.
TEST(PasswordField, ScrambleAndHex) {
  // Position i (from 1) uses key character i mod L: "b", "c", then "a".
  const std::string key = "abc";
  const std::string scrambled = ScrambleText("pass", key);
  ASSERT_EQ(scrambled.size(), 4u);
  EXPECT_EQ(scrambled[0], static_cast<char>(~'b' ^ 'p'));
  EXPECT_EQ(scrambled[1], static_cast<char>(~'c' ^ 'a'));
  EXPECT_EQ(scrambled[2], static_cast<char>(~'a' ^ 's'));
  EXPECT_EQ(scrambled[3], static_cast<char>(~'b' ^ 's'));
  EXPECT_EQ(HexStr(scrambled), "edfdedee");
  // HexStr writes two lowercase digits per byte with leading zeros, and treats the bytes as
  // unsigned, so 0xff gives "ff".
  EXPECT_EQ(HexStr(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(HexStr(""), "");
  EXPECT_EQ(ScrambleText("", key), "");

  // The global key is saved first and put back at the end so later tests see it unchanged.
  // EXPECT_THROW does not abort the test, so the restore still runs.
  const std::string saved = Globals().Keys.scramble_key;
  Globals().Keys.scramble_key = key;
  EXPECT_EQ(ScrambleText("pass"), scrambled);
  Globals().Keys.scramble_key.clear();
  // With the global key empty, the one-argument form throws EVelmError rather than returning text.
  EXPECT_THROW(ScrambleText("pass"), EVelmError);
  Globals().Keys.scramble_key = saved;
}

// Builds one file element under the given tag. Path "p", the URL from the name, encrypted TRUE,
// zipped "no" and site S1 are fixed. Extra fields go just before the closing tag.
std::string Entry(const std::string& tag, const std::string& name, int size = 0,
                  const std::string& extra = "") {
  return "<" + tag + "><filename>" + name + "</filename><path>p</path><size>" +
         std::to_string(size) + "</size><url>https://h/" + name +
         "</url><encrypted>TRUE</encrypted><zipped>no</zipped><site>S1</site>" + extra + "</" +
         tag + ">\r\n";
}

// Wraps a header body and optional files text into a full response, with the files placed after
// the header.
std::string Response(const std::string& header, const std::string& files) {
  return "<velmoria_response>\r\n<header>\r\n" + header + "</header>\r\n" + files +
         "</velmoria_response>\r\n";
}

// The announced count is written separately from the entries, so tests can make the two disagree.
std::string Files(int numfiles, const std::string& entries) {
  return "<files><numfiles>" + std::to_string(numfiles) + "</numfiles>\r\n" + entries +
         "</files>\r\n";
}

// Header tags match only in exact case. That is why string1 and String5 each take only their own
// spelling, while the wrong-case duplicate is ignored.
TEST(XmlResponse, HeaderFieldsAreReadCaseSensitively) {
  TXMLResponse r;
  ASSERT_TRUE(r.Parse(Response(
      "<request>GetRemoteDistributionFiles</request><status>ok</status><error>no</error>"
      "<errormsg>a &amp;lt; b</errormsg><key>K</key><date>01/02/2024</date><site>S</site>"
      "<velmjob>J</velmjob><string1>1</string1><String1>wrong</String1><string4>4</string4>"
      "<String5>5</String5><string5>wrong</string5><String10>10</String10>"
      "<integer1>-7</integer1><integer2>4294967296</integer2><filecount>3</filecount>"
      "<serialno>SN</serialno><remversion>6</remversion><rembuild>B</rembuild>"
      "<remfolder>F</remfolder><installurl>U</installurl>",
      "")));
  EXPECT_EQ(r.request, "GetRemoteDistributionFiles");
  // Status is upper-cased on reading.
  EXPECT_EQ(r.status, "OK");
  EXPECT_FALSE(r.error);
  // One level of entity decoding is applied, so "&amp;lt;" becomes "&lt;".
  EXPECT_EQ(r.errormsg, "a &lt; b");
  EXPECT_EQ(r.key + r.date + r.site + r.velmjob, "K01/02/2024SJ");
  EXPECT_EQ(r.string1, "1");
  EXPECT_EQ(r.string4, "4");
  EXPECT_EQ(r.String5, "5");
  EXPECT_EQ(r.String10, "10");
  EXPECT_EQ(r.integer1, -7);
  EXPECT_EQ(r.integer2, 0);  // beyond 32 bits: the default
  EXPECT_EQ(r.filecount, 3);
  EXPECT_EQ(r.serialno + r.remversion + r.rembuild + r.remfolder + r.installurl, "SN6BFU");
  EXPECT_EQ(r.numfiles, 0);
  EXPECT_EQ(r.ParseMessage, "");

  // Each case starts from a fresh response. That shows request defaults to "request" and is not
  // overwritten by an empty tag. "yes", trimmed, and "Y" set error, while "no" and "TRUE1" do not.
  struct Case {
    std::string header;
    std::string request, status;
    bool error;
  };
  const Case cases[] = {
      {"<Status>ok</Status>", "request", "", false},
      {"<status>error</status>", "request", "ERROR", true},
      {"<status>Fine</status><error> yes </error>", "request", "FINE", true},
      {"<request></request><error>Y</error>", "request", "", true},
      {"<request>R</request><error>TRUE1</error>", "R", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    TXMLResponse response;
    ASSERT_TRUE(response.Parse(Response(c.header, "")));
    EXPECT_EQ(response.request, c.request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.error, c.error);
  }
}

// Reversed, empty or upper-case header tags all count as no header. In every such case Parse
// returns false and leaves status, numfiles and Files untouched.
TEST(XmlResponse, MissingHeaderLeavesTheFieldsAsTheyWere) {
  for (const char* text :
       {"", "<velmoria_response><status>OK</status></velmoria_response>",
        "</header><status>x</status><header>", "<header></header>", "<HEADER>x</HEADER>"}) {
    SCOPED_TRACE(text);
    TXMLResponse r;
    r.status = "KEPT";
    r.numfiles = 2;
    r.Files[0].filename = "kept";
    EXPECT_FALSE(r.Parse(text));
    EXPECT_EQ(r.ParseMessage, "Response HEADER tag not found");
    EXPECT_EQ(r.status, "KEPT");
    EXPECT_EQ(r.numfiles, 2);
    EXPECT_EQ(r.Files[0].filename, "kept");
  }
}

// The entry element name matches in any case, and a zipped value of "no" reads as false.
TEST(XmlResponse, FileEntriesInAnyLetterCase) {
  TXMLResponse r;
  ASSERT_TRUE(r.Parse(
      Response("<status>OK</status>",
               Files(3, Entry("File", "a.ini", 10) + Entry("FILE", "a.rtf", 20) +
                            Entry("file", "b&amp;c.txt", 30,
                                  "<reportkey>RK</reportkey><trans_date>2024</trans_date>")))));
  EXPECT_EQ(r.ParseMessage, "OK");
  ASSERT_EQ(r.numfiles, 3);
  const char* names[] = {"a.ini", "a.rtf", "b&c.txt"};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const TXMLFileEntry& e = r.Files[k];
    EXPECT_TRUE(e.Used);
    EXPECT_EQ(e.filename, names[k]);
    EXPECT_EQ(e.path, "p");
    EXPECT_EQ(e.size, 10 * (k + 1));
    EXPECT_EQ(e.url, std::string("https://h/") + names[k]);
    EXPECT_TRUE(e.encrypted);
    EXPECT_FALSE(e.zipped);
    EXPECT_EQ(e.site, "S1");
  }
  EXPECT_EQ(r.Files[2].reportkey, "RK");
  EXPECT_EQ(r.Files[2].trans_date, "2024");
  // Slots past the parsed count stay unused.
  EXPECT_FALSE(r.Files[3].Used);

  // Fields inside an entry are read case-sensitively.
  ASSERT_TRUE(r.Parse(Response("", Files(1, "<file><FileName>x</FileName></file>"))));
  // An entry still counts as Used even when none of its fields matched.
  EXPECT_TRUE(r.Files[0].Used);
  EXPECT_EQ(r.Files[0].filename, "");
  EXPECT_FALSE(r.Files[1].Used);  // nothing of the earlier response is left
}

// No list, a non-numeric count, zero, a negative count and an empty list each yield zero entries.
// The header is still read and Parse still returns true.
TEST(XmlResponse, ListsThatGiveNoEntries) {
  for (const std::string& files :
       {std::string(), std::string("<files><numfiles>abc</numfiles></files>"),
        std::string("<files><numfiles>0</numfiles>") + Entry("file", "x") + "</files>",
        std::string("<files><numfiles>-4</numfiles>") + Entry("file", "x") + "</files>",
        std::string("<files></files>")}) {
    SCOPED_TRACE(files);
    TXMLResponse r;
    EXPECT_TRUE(r.Parse(Response("<status>OK</status>", files)));
    EXPECT_EQ(r.numfiles, 0);
    EXPECT_FALSE(r.Files[0].Used);
  }
}

// Any element other than a file entry stops the list and makes Parse return false. Entries read
// before it stay, the header stays, and the tag is named in upper case.
TEST(XmlResponse, AnotherElementInTheListIsRefused) {
  TXMLResponse r;
  EXPECT_FALSE(
      r.Parse(Response("<status>OK</status>",
                       Files(3, Entry("file", "a") + "<report><filename>b</filename></report>" +
                                    Entry("file", "c")))));
  EXPECT_EQ(r.ParseMessage, "Invalid tag found: REPORT");
  EXPECT_TRUE(r.Files[0].Used);
  EXPECT_FALSE(r.Files[1].Used);
  EXPECT_EQ(r.status, "OK");
}

// A mismatched close tag still lets Parse return true. The failing entry and all later ones stay
// unused, and the message names both tags upper-cased.
TEST(XmlResponse, UnmatchedTagLeavesThatEntryAndLaterOnesEmpty) {
  TXMLResponse r;
  const std::string broken = "<file><filename>b</filename><size>2</file>\r\n";
  EXPECT_TRUE(r.Parse(Response("", Files(3, Entry("file", "a") + broken + Entry("file", "c")))));
  // rfind at position 0 checks the prefix, and the streamed message shows the actual text if it
  // fails.
  EXPECT_EQ(r.ParseMessage.rfind("Un Matched Tags, Open:", 0), 0u) << r.ParseMessage;
  EXPECT_EQ(r.ParseMessage, "Un Matched Tags, Open:SIZE Close:FILE");
  EXPECT_TRUE(r.Files[0].Used);
  EXPECT_EQ(r.Files[0].filename, "a");
  EXPECT_FALSE(r.Files[1].Used);
  EXPECT_FALSE(r.Files[2].Used);
  EXPECT_EQ(r.Files[2].filename, "");
}

// Announcing more entries than exist keeps those that were read and ends with the walk's own
// message, still returning true.
TEST(XmlResponse, FewerEntriesThanAnnouncedEndWithTheWalkMessage) {
  TXMLResponse r;
  EXPECT_TRUE(r.Parse(Response("", Files(2, Entry("file", "only")))));
  EXPECT_EQ(r.ParseMessage, "No Opening ATag");
  EXPECT_TRUE(r.Files[0].Used);
  EXPECT_FALSE(r.Files[1].Used);
}

// Texts inside file entries are cut to 255 characters, so the URL is also cut after its fixed
// prefix. Header texts such as errormsg keep their full length.
TEST(XmlResponse, LongTextsAreCutTo255) {
  const std::string long_name(300, 'n');
  TXMLResponse r;
  ASSERT_TRUE(r.Parse(
      Response("<errormsg>" + long_name + "</errormsg>",
               Files(1, Entry("file", long_name, 1, "<reportkey>" + long_name + "</reportkey>")))));
  EXPECT_EQ(r.Files[0].filename, long_name.substr(0, 255));
  EXPECT_EQ(r.Files[0].reportkey, long_name.substr(0, 255));
  EXPECT_EQ(r.Files[0].url.size(), 255u);
  EXPECT_EQ(r.errormsg, long_name);  // header texts are not short texts
}

// Five hundred slots cap the list. Here exactly 500 are announced and read, so nothing is left
// out.
TEST(XmlResponse, AtMostFiveHundredFilesAreTaken) {
  std::string entries;
  for (int k = 1; k <= 501; ++k) entries += Entry("file", "f" + std::to_string(k), k);
  TXMLResponse r;
  ASSERT_TRUE(r.Parse(Response("<status>OK</status>", Files(500, entries))));
  ASSERT_EQ(r.numfiles, 500);
  for (int k = 1; k <= 500; ++k) {
    ASSERT_EQ(r.Files[k - 1].filename, "f" + std::to_string(k));
    ASSERT_EQ(r.Files[k - 1].size, k);
  }
  EXPECT_EQ(r.listed, 500);
  EXPECT_EQ(r.first_left_out, "");

  // A longer list is taken in part, and says where it was cut.
  ASSERT_TRUE(r.Parse(Response("<status>OK</status>", Files(501, entries))));
  EXPECT_EQ(r.numfiles, 500);
  EXPECT_EQ(r.listed, 501);
  EXPECT_EQ(r.Files[499].filename, "f500");
  EXPECT_EQ(r.first_left_out, "f501");
  // An absurd count takes no more than the entries there are.
  ASSERT_TRUE(r.Parse(Response("", Files(2147483647, entries))));
  EXPECT_EQ(r.numfiles, 500);
  EXPECT_EQ(r.listed, 2147483647);
  EXPECT_EQ(r.Files[499].filename, "f500");
}

// Nesting 150 levels inside one entry produces a nesting message instead of a crash. Parse still
// returns true, and the entry stays unused.
TEST(XmlResponse, DeepNestingInTheListIsReported) {
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += "<d>";
  TXMLResponse r;
  EXPECT_TRUE(r.Parse(Response("", Files(1, "<file>" + deep + "</file>"))));
  EXPECT_EQ(r.ParseMessage.rfind("AXML Too Deeply Nested", 0), 0u) << r.ParseMessage;
  EXPECT_FALSE(r.Files[0].Used);
}

}  // namespace
}  // namespace velm
