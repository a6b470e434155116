/*
 * Tests the XML helpers: writers that turn one tag and value into a CRLF-terminated element,
 * entity escaping and its reverse in XmlGetStr, the element walker XmlNextElement with its
 * messages and limits, and the tag scanner XmlNextTag. The walker is judged by its boolean and all
 * four output strings. The scanner is judged by a 1-based position that it advances across calls.
 */
#include "server/zXML.h"

#include <gtest/gtest.h>

#include <string>

namespace velm {
namespace {

TEST(XmlWriters, ProduceOneElementPerCrLfLine) {
  struct Case {
    std::string written;
    std::string expected;
  };
  // With true as the third argument, XmlStrTag writes nothing when the value is empty or holds
  // only spaces, tabs, CRs and LFs. A value with any visible character keeps its surrounding
  // spaces, as " X " shows. Without the flag, even "" gives an empty element.
  const Case cases[] = {
      {XmlOpenTag("header"), "<header>\r\n"},
      {XmlCloseTag("header"), "</header>\r\n"},
      {XmlStrTag("site", "A1"), "<site>A1</site>\r\n"},
      {XmlStrTag("site", ""), "<site></site>\r\n"},
      {XmlStrTag("site", "   "), "<site>   </site>\r\n"},
      {XmlStrTag("site", "   ", true), ""},
      {XmlStrTag("site", "\t\r\n ", true), ""},
      {XmlStrTag("site", "", true), ""},
      {XmlStrTag("site", " X ", true), "<site> X </site>\r\n"},
      {XmlStrTag("errstr", "a&b<c>", true), "<errstr>a&amp;b&lt;c&gt;</errstr>\r\n"},
      {XmlIntTag("filesize", 0), "<filesize>0</filesize>\r\n"},
      {XmlIntTag("filesize", -2147483648LL), "<filesize>-2147483648</filesize>\r\n"},
      {XmlBoolTag("encrypted", true), "<encrypted>TRUE</encrypted> \r\n"},
      {XmlBoolTag("encrypted", false), "<encrypted>FALSE</encrypted>\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(XmlEscaping, WritesFiveEntitiesAndReadsThemBack) {
  EXPECT_EQ(XmlEscape("a&b<c>"), "a&amp;b&lt;c&gt;");
  // Quotes and apostrophes are escaped as well. An existing "&amp;" is not taken for an entity, so
  // its ampersand is escaped again, giving "&amp;amp;".
  EXPECT_EQ(XmlEscape("\"q\" 'a' &amp;"), "&quot;q&quot; &apos;a&apos; &amp;amp;");
  // Decoding goes one level only: "&amp;lt;" becomes "&lt;" and not "<". This is what lets the
  // round trip below return entity-like text unchanged.
  EXPECT_EQ(XmlGetStr("x", "<x>&amp;lt;</x>", ""), "&lt;");
  for (const std::string value : {"a&b<c>", "&lt;", "&amp;amp;", "\"'<>&", " spaced  "}) {
    SCOPED_TRACE(value);
    // Getting the value back proves two things: escaping and decoding are exact inverses, and the
    // tag was found, since a missing tag would give "default". " spaced  " shows that leading and
    // trailing spaces survive.
    EXPECT_EQ(XmlGetStr("v", XmlStrTag("v", value), "default"), value);
  }
}

struct WalkCase {
  std::string text;
  std::string name, content, message, remainder;
};

TEST(XmlWalk, ElementsAndMessages) {
  const std::string long_name(257, 'n');
  // Names come back upper-cased and match without regard to case. Spaces inside the brackets are
  // trimmed, and a same-named inner element is skipped by depth. On failure the message gives
  // 1-based positions, so the stray ">" in "<a>x>y</a>" is at 5. A 256-character name is cut to
  // 255 and matches the 255-character closing name, while 257 characters are refused.
  const WalkCase cases[] = {
      {"<a><b>x</B></a>rest", "A", "<b>x</B>", "OK", "rest"},
      {" \r\n<File> <x>1</x> </FILE>\r\n<b>", "FILE", " <x>1</x> ", "OK", "\r\n<b>"},
      {"<a></a>", "A", "", "OK", ""},
      {"< a >v</ A>", "A", "v", "OK", ""},
      {"<a><a>in</a></a>z", "A", "<a>in</a>", "OK", "z"},
      {"<a><b></a>", "", "", "Un Matched Tags, Open:B Close:A", ""},
      {"<a>", "", "", "AXML End Of File ", ""},
      {"<a>text<b", "", "", "AXML End Of File ", ""},
      {"", "", "", "No Opening ATag", ""},
      {"plain text", "", "", "No Opening ATag", ""},
      {"</a>", "", "", "No Opening ATag", ""},
      {"x>y<a></a>", "", "", "No Opening ATag", ""},
      {"<a>x>y</a>", "", "", "AXML Right Before Left Error at 5", ""},
      {"<a><b</a>", "", "", "AXML Left Before Right 6", ""},
      {"<a><" + long_name + ">", "", "", "AXML Name To Long 263", ""},
      {"<" + std::string(256, 'n') + ">x</" + std::string(255, 'N') + ">", std::string(255, 'N'),
       "x", "OK", ""},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // Each output starts as "junk", so every case proves that XmlNextElement overwrites all four,
    // clearing them to empty on failure.
    std::string name = "junk", content = "junk", message, remainder = "junk";
    EXPECT_EQ(XmlNextElement(c.text, name, content, message, remainder), c.message == "OK");
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(remainder, c.remainder);
  }
}

// Closing tags are prepended so they close in reverse order. For example, Nested(2) gives
// "<n0><n1>x</n1></n0>".
std::string Nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<n" + std::to_string(i) + ">";
    close.insert(0, "</n" + std::to_string(i) + ">");
  }
  return open + "x" + close;
}

TEST(XmlWalk, HoldsAtMostOneHundredOpenNames) {
  std::string name, content, message, remainder;
  EXPECT_TRUE(XmlNextElement(Nested(100), name, content, message, remainder));
  EXPECT_EQ(name, "N0");
  EXPECT_FALSE(XmlNextElement(Nested(101), name, content, message, remainder));
  // find gives a 0-based offset, so adding 1 yields the 1-based position that the message reports
  // for the 101st opening tag.
  EXPECT_EQ(message, "AXML Too Deeply Nested (more than 100 open tags) at " +
                         std::to_string(Nested(101).find("<n100>") + 1));
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  EXPECT_FALSE(XmlNextElement(deep, name, content, message, remainder));
  EXPECT_EQ(message.rfind("AXML Too Deeply Nested", 0), 0u);
}

TEST(XmlWalk, GivesUpAfterFiftyThousandScans) {
  auto pairs = [](int count) {
    std::string text = "<r>";
    for (int i = 0; i < count; ++i) text += "<x></x>";
    return text + "</r>";
  };
  std::string name, content, message, remainder;
  // 24999 pairs and the root's closing tag take exactly 50000 scans.
  EXPECT_TRUE(XmlNextElement(pairs(24999), name, content, message, remainder));
  EXPECT_FALSE(XmlNextElement(pairs(25000), name, content, message, remainder));
  EXPECT_EQ(message, "Infinite Loop:50000");
}

TEST(XmlTagScanner, ReportsPositionsCountingFromOne) {
  const std::string text = "ab<x>cd</ y >";
  // Positions count from 1. After "<x>", the tag spans 3 to 5 and pos moves to 6, the first
  // character after ">".
  size_t pos = 1;
  TXmlTag tag;
  ASSERT_EQ(XmlNextTag(text, pos, tag), TXmlScan::kOpeningTag);
  EXPECT_EQ(tag.name, "X");
  EXPECT_EQ(tag.start, 3u);
  EXPECT_EQ(tag.end, 5u);
  EXPECT_EQ(pos, 6u);
  ASSERT_EQ(XmlNextTag(text, pos, tag), TXmlScan::kClosingTag);
  EXPECT_EQ(tag.name, "Y");
  EXPECT_EQ(XmlNextTag(text, pos, tag), TXmlScan::kEndOfText);
  EXPECT_EQ(XmlNextTag("", pos, tag), TXmlScan::kNoText);
  pos = 1;
  // A ">" with no "<" before it is reported, and pos is left on it (2 in "a>b") rather than moved
  // past it.
  EXPECT_EQ(XmlNextTag("a>b", pos, tag), TXmlScan::kStrayCloseBracket);
  EXPECT_EQ(pos, 2u);  // stays on the ">"
}

}  // namespace
}  // namespace velm
