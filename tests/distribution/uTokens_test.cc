#include "distribution/uTokens.h"

#include <gtest/gtest.h>

#include <string>

#include "config/uGlobal.h"
#include "util/zDate.h"

namespace velm {
namespace {

// 14 December 2026, 09:05:30, with a folder layout whose names carry mixed case.
class TokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Globals();
    Globals().RootFolder = "/data/";
    Globals().BinFolder = "/opt/Velm/bin/";
    Globals().PublicFolder = "/data/Public/";
    SetFakeNow("2026-12-14 09:05:30");
  }
  void TearDown() override {
    SetFakeNow("");
    Globals() = saved_;
  }

 private:
  GlobalSettings saved_;
};

TEST_F(TokensTest, ExpandTokensReplacesDateTimeAndFolderTokens) {
  struct Case {
    std::string text;
    bool path_tokens;
    std::string expected;
  };
  const Case cases[] = {
      // Tokens match in any case; the folder names keep the case they were written in.
      {"%root%\\out\\%yymmdd%", true, "/data/out/261214/"},
      {"%ROOT%\\OUT\\%YYMMDD%", true, "/data/OUT/261214/"},
      {"%Root%\\Reports\\%YyMmDd%\\", true, "/data/Reports/261214/"},
      {"/export/%HHMM%", false, "/export/0905/"},
      {"/export/%hhmmss%", false, "/export/090530/"},
      {"/export/%HHMMSS%_%HHMM%", false, "/export/090530_0905/"},
      {"/export/%TODAY%", false, "/export/121426/"},
      {"/export/%mmddyy%", false, "/export/121426/"},
      {"%PUBLIC%%YYMMDD%", true, "/data/Public/261214/"},
      {"%HOME%..\\in", true, "/opt/Velm/bin/../in/"},
      // Report and doctor tokens are the desktop programs' business.
      {"%ROOT%\\%SITE%\\%DOCTOR%\\%YYMMDD%", true, "/data/%SITE%/%DOCTOR%/261214/"},
      {"%ROOT%\\out", false, "%ROOT%/out/"},
      {"  /data/in  ", false, "/data/in/"},
      {"/data/in/", true, "/data/in/"},
      {"", true, ""},
      {"   ", false, ""},
      // Doubled separators collapse only with the folder tokens.
      {"/data//in", true, "/data/in/"},
      {"/data//in", false, "/data//in/"},
      {"\\\\server\\share\\\\%YYMMDD%", true, "//server/share/261214/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExpandTokens(c.text, "09:05:30", c.path_tokens), c.expected)
        << '"' << c.text << "\" path tokens " << c.path_tokens;
  }
}

TEST_F(TokensTest, TimeComesFromTheGivenTextOrTheClock) {
  EXPECT_EQ(ExpandTokens("/t/%HHMMSS%", "23:59:58", false), "/t/235958/");
  // Empty: now on the fake clock, which started at 09:05:30 and runs on.
  EXPECT_EQ(ExpandTokens("/t/%HHMM%", "", false), "/t/0905/");
  SetFakeNow("2027-01-02 18:30:00");
  EXPECT_EQ(ExpandTokens("/t/%YYMMDD%/%TODAY%/%HHMM%", "", false), "/t/270102/010227/1830/");
}

// A clock that moves a second on at every reading, one second before
// midnight: the date and the time of one expansion come from one reading.
TEST_F(TokensTest, DateAndTimeOfOneExpansionComeFromOneReading) {
  SetFakeNow("2026-12-14 23:59:59", 1000);
  EXPECT_EQ(ExpandTokens("/t/%YYMMDD%/%HHMMSS%", "", false), "/t/261214/235959/");
  EXPECT_EQ(ExpandTokens("/t/%HHMMSS%/%TODAY%", "", false), "/t/000000/121526/");
}

TEST_F(TokensTest, ExpandPathTokensCollapsesDoubledSeparatorsButKeepsANetworkPrefix) {
  const std::string deep(300, 'd');
  const std::pair<std::string, std::string> cases[] = {
      {"%ROOT%\\out", "/data/out"},
      {"%root%", "/data/"},
      {"%ROOT%out   ", "/data/out"},
      {"%HOME%", "/opt/Velm/bin/"},
      {"%public%\\\\x", "/data/Public/x"},
      {"%SITE%\\x", "%SITE%/x"},
      {"/a///b////c", "/a/b/c"},
      {"\\\\server\\share\\\\dir\\\\\\x", "//server/share/dir/x"},
      {"//server//share", "//server/share"},
      // However long, nothing after the doubling is lost.
      {"\\\\server\\share\\\\" + deep + "\\" + deep + "\\end",
       "//server/share/" + deep + "/" + deep + "/end"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ExpandPathTokens(text), expected) << '"' << text << '"';
  }
}

TEST_F(TokensTest, FolderSettingsKeepTheirCase) {
  Globals().RootFolder = "/srv/Velmoria Data/";
  EXPECT_EQ(ExpandTokens("%ROOT%\\Out\\%YYMMDD%", "09:05:30", true),
            "/srv/Velmoria Data/Out/261214/");
}

}  // namespace
}  // namespace velm
