/*
 * Tests the simple tag readers of util/zXmlRead. They find a named element by plain text search
 * rather than by parsing, then decode, convert or default its content.
 */
#include "util/zXmlRead.h"

#include <gtest/gtest.h>

#include <string>

namespace velm {
namespace {

TEST(XmlExtract, FirstOpeningToFirstClosing) {
  struct Case {
    std::string name, text, expected;
  };
  // Content runs from the first opening tag to the first closing tag after it. Tag names match
  // case-sensitively, and a missing closing tag gives "".
  const Case cases[] = {
      {"a", "<r><a>one</a><a>two</a></r>", "one"},
      {"a", "<a><a>in</a></a>", "<a>in"},  // nesting is not followed
      {"a", "<a>open only", ""},
      {"a", "</a>before<a>", ""},
      {"A", "<a>case</a>", ""},
      {"a", "<a></a>", ""},
      {"a", "<a> kept </a>", " kept "},
      {"b", "<a>x</a>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlExtract(c.name, c.text), c.expected) << c.text;
}

TEST(XmlGetStr, DecodesEntitiesAmpersandLast) {
  // &amp; is decoded last, so "&amp;lt;" yields "&lt;" instead of being decoded a second time to
  // "<".
  EXPECT_EQ(XmlGetStr("v", "<v>&amp;lt;</v>", ""), "&lt;");
  EXPECT_EQ(XmlGetStr("v", "<v>a &lt;b&gt; &quot;c&quot; &apos;d&apos; &amp; e</v>", ""),
            "a <b> \"c\" 'd' & e");
  EXPECT_EQ(XmlGetStr("v", "<v>&amp;amp;</v>", ""), "&amp;");
  // Empty content gives the default, but blank content is returned as is.
  EXPECT_EQ(XmlGetStr("v", "<v></v>", "dflt"), "dflt");
  EXPECT_EQ(XmlGetStr("v", "<w>x</w>", "dflt"), "dflt");
  EXPECT_EQ(XmlGetStr("v", "<v>  </v>", "dflt"), "  ");
}

TEST(XmlGetInt, ValidIntegersOnly) {
  EXPECT_EQ(XmlGetInt("n", "<n>42</n>", -1), 42);
  EXPECT_EQ(XmlGetInt("n", "<n>-7</n>", -1), -7);
  // Surrounding spaces are allowed; fractions, trailing characters and overflow give the default.
  EXPECT_EQ(XmlGetInt("n", "<n> 12 </n>", -1), 12);
  EXPECT_EQ(XmlGetInt("n", "<n>12a</n>", -1), -1);
  EXPECT_EQ(XmlGetInt("n", "<n>1.5</n>", -1), -1);
  EXPECT_EQ(XmlGetInt("n", "<n></n>", -1), -1);
  EXPECT_EQ(XmlGetInt("n", "<n>99999999999999999999</n>", -1), -1);
}

TEST(XmlIsTrue, AcceptsYesForms) {
  // The text is trimmed of spaces and line ends, then accepted when it is "y", "yes" or "true" in
  // any case.
  const std::pair<std::string, bool> cases[] = {
      {"y", true},   {"Yes", true}, {"TRUE", true}, {"  yes \r\n", true}, {"N", false},
      {"no", false}, {"", false},   {"1", false},   {"yess", false},      {"t", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(XmlIsTrue(text), expected) << text;
  EXPECT_TRUE(XmlGetBool("b", "<b> Yes</b>", false));
  EXPECT_FALSE(XmlGetBool("b", "<b>N</b>", true));
  // An empty element keeps the default.
  EXPECT_TRUE(XmlGetBool("b", "<b></b>", true));
  EXPECT_FALSE(XmlGetBool("b", "none", false));
}

}  // namespace
}  // namespace velm
