/*
 * Loads a distribution instruction from an INI-style file into a TRemDist and checks the result.
 * Only the [Distribution] section counts; its name and keys match in any case. Values are trimmed
 * and cut to 255 characters. A missing file or section gives empty texts and one copy. A second
 * load on the same object keeps nothing from the first load.
 */
#include "distribution/uRemDist.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace velm {
namespace {

using test::TempDir;
using test::WriteFile;

class RemDistTest : public ::testing::Test {
 protected:
  // Writes the text to job.ini and loads it into a new TRemDist, so each call starts from a
  // default object.
  TRemDist Load(const std::string& content) {
    WriteFile(dir_ / "job.ini", content);
    TRemDist dist;
    dist.LoadFromFile(dir_.path(), "job.ini");
    return dist;
  }
  TempDir dir_;
};

TEST_F(RemDistTest, ReadsEveryKeyOfTheSection) {
  // The [other] section comes first and also has a datafilename, so reading 1234.rtf proves that
  // keys from another section are ignored. The mixed-case section and key names, the CRLF endings
  // and the spaces around "1234.rtf" must all be handled.
  const TRemDist d = Load(
      "[other]\r\ndatafilename=wrong.rtf\r\n"
      "[Distribution]\r\n"
      "DataFileName = 1234.rtf \r\n"
      "datafilename2=1234.txt\r\n"
      "site=S01\r\nreportkey=RK9\r\nvelmjob=J77\r\ndevcode=DEV\r\ndevtype=P\r\n"
      "addrcode=AC\r\ncopydesc=Copy to GP\r\ncopies=3\r\n"
      "remoteprintername=Ward printer\r\nremotepath=%ROOT%\\OUT\\%YYMMDD%\r\n"
      "remotefilename=out1.rtf\r\nremotefilename2=out2.txt\r\n");
  EXPECT_EQ(d.DataFileName, "1234.rtf");
  EXPECT_EQ(d.DataFileName2, "1234.txt");
  EXPECT_EQ(d.Site, "S01");
  EXPECT_EQ(d.ReportKey, "RK9");
  EXPECT_EQ(d.VelmJob, "J77");
  EXPECT_EQ(d.DevCode, "DEV");
  EXPECT_EQ(d.DevType, "P");
  EXPECT_EQ(d.AddrCode, "AC");
  EXPECT_EQ(d.CopyDesc, "Copy to GP");
  EXPECT_EQ(d.Copies, 3);
  EXPECT_EQ(d.RemotePrinterName, "Ward printer");
  EXPECT_EQ(d.RemotePath, "%ROOT%\\OUT\\%YYMMDD%");
  EXPECT_EQ(d.RemoteFileName, "out1.rtf");
  EXPECT_EQ(d.RemoteFileName2, "out2.txt");
}

TEST_F(RemDistTest, Copies) {
  struct Case {
    std::string line;
    int32_t copies;
    bool valid;  // a number of copies at all
  };
  // Whether the number can be read and what Copies holds are separate results. A missing or blank
  // line gives 1 and counts as valid. Text that cannot be read falls back to 1 and is invalid.
  // "0x10" is read as 16 but is still invalid. Values past the int32 range, such as 4294967297,
  // fall back to 1. Leading zeros are accepted, so 000000000003 gives 3.
  const Case cases[] = {
      {"", 1, true},
      {"copies=0\r\n", 0, true},
      {"copies=abc\r\n", 1, false},
      {"copies=\r\n", 1, true},
      {"copies= 2 \r\n", 2, true},
      {"copies=-1\r\n", -1, true},
      {"copies=2x\r\n", 1, false},
      {"copies=2 copies\r\n", 1, false},
      {"copies=1e3\r\n", 1, false},
      {"copies=0x10\r\n", 16, false},
      {"copies=99999999999\r\n", 1, false},
      {"copies=4294967297\r\n", 1, false},
      {"copies=2147483647\r\n", 2147483647, true},
      {"copies=000000000003\r\n", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Every case has a section with site=A, so CopiesValid is tested on a section that exists and
    // is not empty.
    const TRemDist d = Load("[distribution]\r\nsite=A\r\n" + c.line);
    EXPECT_EQ(d.Copies, c.copies);
    EXPECT_EQ(d.CopiesValid(), c.valid);
  }
}

TEST_F(RemDistTest, MissingFileOrSectionGivesEmptyFieldsAndOneCopy) {
  TRemDist d;
  d.Site = "old";
  // These values are planted before a load of an absent file, so the expected "" and 1 prove that
  // the load clears the object and does not just leave it untouched.
  d.Copies = 7;
  d.LoadFromFile(dir_.path(), "absent.ini");
  EXPECT_EQ(d.Site, "");
  EXPECT_EQ(d.Copies, 1);
  // An empty file, a file with only another section, and binary bytes with an unclosed "[" all
  // give a default object.
  for (const char* content : {"", "[printing]\r\nsite=A\r\n", "\x01\xff\xfe garbage \0 ["}) {
    SCOPED_TRACE(content);
    const TRemDist e = Load(content);
    EXPECT_EQ(e.DataFileName + e.Site + e.DevType + e.RemotePath, "");
    EXPECT_EQ(e.Copies, 1);
  }
}

TEST_F(RemDistTest, TextsAreKeptAsWrittenButCutTo255) {
  const std::string long_path(300, 'p');
  const TRemDist d = Load("[distribution]\r\ndevtype=p\r\nremotepath=" + long_path +
                          "\r\nremotefilename=" + std::string(255, 'f') + "\r\n");
  EXPECT_EQ(d.DevType, "p");  // kept as written, and a print all the same
  EXPECT_TRUE(d.IsPrint());
  EXPECT_FALSE(d.IsInterface());
  EXPECT_EQ(d.RemotePath, long_path.substr(0, 255));
  EXPECT_EQ(d.RemoteFileName, std::string(255, 'f'));
}

TEST_F(RemDistTest, ASecondLoadLeavesNothingOfTheFirst) {
  TRemDist d;
  WriteFile(dir_ / "first.ini",
            "[distribution]\r\ndatafilename=a.rtf\r\ndatafilename2=a.txt\r\ndevtype=O\r\n"
            "copies=4\r\nremotepath=/out\r\n");
  WriteFile(dir_ / "second.ini", "[distribution]\r\ndatafilename=b.rtf\r\n");
  d.LoadFromFile(dir_.path(), "first.ini");
  ASSERT_EQ(d.DataFileName2, "a.txt");
  d.LoadFromFile(dir_.path(), "second.ini");
  EXPECT_EQ(d.DataFileName, "b.rtf");
  EXPECT_EQ(d.DataFileName2, "");
  EXPECT_EQ(d.DevType, "");
  EXPECT_EQ(d.RemotePath, "");
  // Copies drops back to 1 and is not kept at 4 from first.ini.
  EXPECT_EQ(d.Copies, 1);
}

}  // namespace
}  // namespace velm
