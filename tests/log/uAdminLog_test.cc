/*
 * Checks three helpers of the admin log. ReadableReason adds the system's words after error
 * numbers. AdminText adds this project's own remedies to known failures. RepeatFolder holds back
 * repeats of a text within an hour and reports them as a count.
 */
#include "log/uAdminLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm {
namespace {

TEST(ReadableReason, SystemErrorNumbersGetTheirWords) {
  struct Case {
    std::string message, readable;
  };
  // Words are added only after "Error=N" or "Error N" not already followed by "(". "TERROR=13" is
  // not matched, and 0 is left as it is.
  const std::vector<Case> cases = {
      {"CopyFileEx failed. File=/a Error=13",
       "CopyFileEx failed. File=/a Error=13 (Permission denied)"},
      {"Error 28 opening file for writing: /x",
       "Error 28 (No space left on device) opening file for writing: /x"},
      {"EraseFileEx failed. Error=2 and Error=21",
       "EraseFileEx failed. Error=2 (No such file or directory) and Error=21 (Is a directory)"},
      // Already in words, no number, or not an error number: left alone.
      {"StartDocPrinter error - 1030 (The printer is gone)",
       "StartDocPrinter error - 1030 (The printer is gone)"},
      {"Error 13 (Permission denied) twice", "Error 13 (Permission denied) twice"},
      {"SendRequest Failed. Error=SSL certificate problem",
       "SendRequest Failed. Error=SSL certificate problem"},
      {"TERROR=13 is not one", "TERROR=13 is not one"},
      {"Error=0", "Error=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadableReason(c.message), c.readable) << c.message;
}

TEST(AdminText, PointsAtThisProjectsOwnCommandsNotAnotherProgram) {
  // The HostURL message must gain the vmremdist --set command. The certificate, login and printer
  // messages must point to CACertFile, ScrambleKey and cupsaccept. Text with no known failure
  // comes back unchanged.
  const std::string text =
      AdminText("Missing HostURL parameter in Local Settings. Use RUZARAV to set the Host URL.");
  EXPECT_NE(text.find("vmremdist --set HostURL=https://SERVER/ --for-unit"), std::string::npos)
      << text;
  EXPECT_NE(
      AdminText("SendRequest Failed. Error=SSL certificate problem: unable to get local issuer")
          .find("CACertFile"),
      std::string::npos);
  EXPECT_NE(AdminText("SendRequest Failed. Error=Invalid user ID or password").find("ScrambleKey"),
            std::string::npos);
  EXPECT_NE(
      AdminText("StartDocPrinter error - 1286 (Destination not accepting jobs)").find("cupsaccept"),
      std::string::npos);
  EXPECT_EQ(AdminText("Processing complete"), "Processing complete");
}

TEST(RepeatFolder, RepeatsWithinTheHourAreCountedAndReportedOnce) {
  using namespace std::chrono_literals;
  RepeatFolder folder;
  // Starting 1000 hours after the clock's epoch keeps every time point well above zero.
  const auto t0 = RepeatFolder::Clock::time_point{} + 1000h;
  EXPECT_EQ(folder.Pass("server down", t0), "server down");
  // Repeats at 3 to 57 minutes are held back. The pass at 61 minutes counts those 19 plus itself,
  // which makes the "20 times" below.
  for (int i = 1; i <= 19; ++i) EXPECT_EQ(folder.Pass("server down", t0 + i * 3min), "") << i;
  EXPECT_EQ(folder.Pass("other error", t0 + 5min), "other error") << "texts fold separately";
  EXPECT_EQ(folder.Pass("server down", t0 + 61min),
            "server down (again, 20 times in the last hour)");
  // Held back again, and left pending for Flush, which reports it as "1 more times".
  EXPECT_EQ(folder.Pass("server down", t0 + 62min), "");
  // A text alone in its hour comes out plain.
  EXPECT_EQ(folder.Pass("other error", t0 + 70min), "other error");

  const std::vector<std::string> pending = folder.Flush();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], "server down (again, 1 more times before it stopped)");
  // After Flush the same text comes out plain at once, even within the hour.
  EXPECT_EQ(folder.Pass("server down", t0 + 63min), "server down") << "flush forgets";
}

}  // namespace
}  // namespace velm
