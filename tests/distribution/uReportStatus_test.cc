/*
 * Checks the fixed status-code tables. StatusDescription maps two-letter codes, matched exactly
 * and case-sensitively, to their text; an unknown code leaves the output string as it was.
 * ReportStatus is one shared object that lists the codes in display order and includes group codes
 * such as AL. SiteFileOverrides starts empty and inactive.
 */
#include "distribution/uReportStatus.h"

#include <gtest/gtest.h>

#include <string>

namespace velm {
namespace {

TEST(StatusDescription, KnownCodesOnlyExactCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"IM", "IMPORTING"},
      {"UN", "UNTYPED"},
      {"UH", "HOLD"},
      {"UE", "EXPORTED"},
      {"IP", "IN PROGRESS"},
      {"TR", "TRANSCRIBED"},
      {"NR", "ON REVIEW"},
      {"SR", "SITE REVIEW"},
      {"PR", "PROVIDER REVIEW"},
      {"RH", "REVIEW HOLD"},
      {"RC", "REVIEW COMPLETE"},
      {"ES", "ON E-SIGN"},
      {"DP", "DISTRIB PENDING"},
      {"DE", "DELIVERED"},
      {"ND", "NO DICTATION"},
      {"RD", "DELETED"},
      {"SH", "USER HOLD"},
      {"tr", ""},
      {"AL", ""},
      {"XX", ""},
      {"", ""},
      {"TR ", ""},
  };
  for (const auto& [code, description] : cases) {
    std::string result;
    StatusDescription(code, result);
    // "IM" is described here but is missing from ReportStatus's list below, and "AL" is in the
    // list but has no description. The two tables are not the same.
    EXPECT_EQ(result, description) << code;
  }
  // The output is filled in only for a known code. An unknown code leaves earlier text in place,
  // so a caller must clear the string itself.
  std::string kept = "as passed";
  StatusDescription("ZZ", kept);
  EXPECT_EQ(kept, "as passed");
}

TEST(ReportStatus, ListOrderAndGroupCodes) {
  const std::vector<std::string> expected = {
      "UN=UNTYPED",         "UH=HOLD",        "UE=EXPORTED",
      "ND=NO DICTATION",    "TR=TRANSCRIBED", "NR=ON REVIEW",
      "RH=REVIEW HOLD",     "SR=SITE REVIEW", "PR=PROVIDER REVIEW",
      "RC=REVIEW COMPLETE", "ES=ON E-SIGN",   "DP=DISTRIB PENDING",
      "DE=DELIVERED",       "AL=ALL",         "AU=ALL UNTYPED",
      "UD=UNDELIVERED",     "RD=DELETED",     "SH=USER HOLD"};
  EXPECT_EQ(ReportStatus().StatusList(), expected);
  EXPECT_EQ(ReportStatus().ValueOf("AL"), "ALL");
  EXPECT_EQ(ReportStatus().ValueOf("IM"), "");
  // Both calls return the same address, so ReportStatus() is one instance for the whole process.
  EXPECT_EQ(&ReportStatus(), &ReportStatus());

  EXPECT_TRUE(SiteFileOverrides().Overrides().empty());
  EXPECT_FALSE(SiteFileOverrides().Active());
}

}  // namespace
}  // namespace velm
