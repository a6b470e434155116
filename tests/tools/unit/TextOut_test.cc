// Texts from the tables reach JSON, metrics and the page as UTF-8, shown as
// they were meant.
#include "TextOut.h"

#include <gtest/gtest.h>

namespace velm::jobctl {
namespace {

TEST(AsUtf8, KeepsUtf8AndReadsEveryOtherByteAsWindows1252) {
  EXPECT_EQ(AsUtf8("Kl\xC3\xBCnik \xE2\x82\xAC"), "Kl\xC3\xBCnik \xE2\x82\xAC");  // UTF-8 stays
  EXPECT_EQ(AsUtf8("M\xFCller \x80 \x93x\x94"),
            "M\xC3\xBCller \xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D");
  // Mixed within one text, a cut sequence, an unassigned byte.
  EXPECT_EQ(AsUtf8("\xC3\xA9t\xE9 \xE2\x82 \x81"),
            "\xC3\xA9t\xC3\xA9 \xC3\xA2\xE2\x80\x9A \xEF\xBF\xBD");
}

}  // namespace
}  // namespace velm::jobctl
