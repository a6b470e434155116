/*
 * Tests the date and clock helpers of util/zDate, where dates travel as "MM/DD/YYYY" text. It
 * covers building and checking dates, normalising many input forms with a two-digit-year pivot
 * taken from the current date, and compact and display conversions. It also covers day numbers and
 * differences, and a tick timer that survives counter wrap. Tests that depend on today pin the
 * clock with FakeClock, which calls SetFakeNow and clears it on scope exit. One test re-runs the
 * test binary to check that the environment can set the same fake clock at start-up.
 */
#include "util/zDate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/EventLoop.h"
#include "support/TestSupport.h"
#include "util/VelmError.h"

extern char** environ;

namespace velm {
namespace {

// Pins the clock for one test and gives the real one back afterwards.
class FakeClock {
 public:
  // Takes a stamp in "YYYY-MM-DD HH:MM:SS" form; any other form throws, as the Clock test shows.
  explicit FakeClock(const std::string& stamp) { SetFakeNow(stamp); }
  // An empty stamp returns the helpers to the real clock.
  ~FakeClock() { SetFakeNow(""); }
};

using test::MessageOf;

TEST(MakeDateStr, BuildsAndChecksParts) {
  EXPECT_EQ(MakeDateStr(2024, 2, 29), "02/29/2024");
  EXPECT_EQ(MakeDateStr(2024, 4, 31), "04/31/2024");  // only month and day ranges are checked
  EXPECT_EQ(MakeDateStr(2000, 2, 29), "02/29/2000");
  EXPECT_EQ(MakeDateStr(5, 1, 2), "01/02/0005");
  // All of these are refused with the same message: Feb 29 in non-leap years, months and days out
  // of range, values that would wrap a byte (257) and a five-digit year.
  const int bad[][3] = {{2023, 2, 29}, {1900, 2, 29},  {2024, 13, 1},  {2024, 0, 1}, {2024, 1, 0},
                        {2024, 1, 32}, {2024, 257, 1}, {2024, 1, 257}, {70000, 1, 1}};
  for (const auto& d : bad) {
    EXPECT_EQ(MessageOf<EVelmError>([&] { MakeDateStr(d[0], d[1], d[2]); }),
              "Invalid parameter [DateFrom]")
        << d[0] << "-" << d[1] << "-" << d[2];
  }
}

TEST(NormalizeDate, FormsAndCentury) {
  // Pinned to 2026 so two-digit years pivot there: "26" and below map to 20xx, and "27" maps to
  // 19xx.
  FakeClock clock("2026-06-15 10:00:00");
  struct Case {
    std::string text, form, expected;
  };
  // Forms ignore case, separators in the text need not match the form, and spaces inside parts are
  // allowed. Forms without a day give the 1st, and month names match without case. Zero dates,
  // non-digits, unknown forms and blank text give "".
  const Case cases[] = {
      {"12/14/2026", "mm/dd/yyyy", "12/14/2026"},
      {"1/2/26", "m/d/yy", "01/02/2026"},
      {"1/2/27", "M/D/YY", "01/02/1927"},
      {"1/2/0", "m/d/y", "01/02/2000"},
      {"12-14-2026", "m/d/yyyy", "12/14/2026"},
      {" 3/ 4/ 2025", "m/d/yyyy", "03/04/2025"},
      {"121426", "MMDDYY", "12/14/2026"},
      {"12142026", "mmddyyyy", "12/14/2026"},
      {"261214", "YYMMDD", "12/14/2026"},
      {"20261214", "yyyymmdd", "12/14/2026"},
      {"2612", "YYMM", "12/01/2026"},
      {"1226", "MMYY", "12/01/2026"},
      {"1214", "MMDD", "12/14/2026"},
      {"Dec 4, 2026", "MMM DD, YYYY", "12/04/2026"},
      {"dec 14, 2026", "MMM DD, YYYY", "12/14/2026"},
      {"2026-12-14", "YYYY-MM-DD", "12/14/2026"},
      {"00/00/0000", "m/d/yyyy", ""},
      {"ab/cd/ef", "m/d/yyyy", ""},
      {"12/14/2026", "unknown", ""},
      {"   ", "m/d/yyyy", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeDate(c.text, c.form), c.expected) << c.text << " as " << c.form;
  }
}

TEST(NormalizeDate, OutOfRangeMessage) {
  // The message joins its two parts with a CR and echoes the date with "/" in place of the dashes;
  // a month-name input is echoed as typed.
  EXPECT_EQ(MessageOf<EVelmError>([] { NormalizeDate("13-01-2024", "m/d/yyyy"); }),
            "NormalizeDate component out-of-range.\rDate=13/01/2024");
  EXPECT_EQ(MessageOf<EVelmError>([] { NormalizeDate("02/29/2023", "m/d/yyyy"); }),
            "NormalizeDate component out-of-range.\rDate=02/29/2023");
  // A month that would wrap a byte into a real month is still refused.
  EXPECT_EQ(MessageOf<EVelmError>([] { NormalizeDate("257/01/2024", "m/d/yyyy"); }),
            "NormalizeDate component out-of-range.\rDate=257/01/2024");
  EXPECT_EQ(MessageOf<EVelmError>([] { NormalizeDate("Foo 4, 2026", "MMM DD, YYYY"); }),
            "NormalizeDate component out-of-range.\rDate=Foo 4, 2026");
}

TEST(DateLibrary, CompactForms) {
  FakeClock clock("2026-06-15 10:00:00");
  // YYMMDD and MMDDYY drop the century, and blank input gives "" rather than an error.
  EXPECT_EQ(DateToYMD("12/14/2026"), "261214");
  EXPECT_EQ(DateToYMD("  "), "");
  EXPECT_EQ(DateToMMDDYY("12/14/2026"), "121426");
  EXPECT_EQ(DateToMMDDYY(""), "");
  // A one-digit day is padded to two, and an unreadable year gives 0.
  EXPECT_EQ(DayOfDate("12/4/2026"), "04");
  EXPECT_EQ(DayOfDate(""), "");
  EXPECT_EQ(TimeDigits("09:05:30"), "090530");
  EXPECT_EQ(YearOfDate("1-5-2026"), 2026);
  EXPECT_EQ(YearOfDate("01/05/abcd"), 0);
}

TEST(DateLibrary, TidyAndValidate) {
  FakeClock clock("2026-06-15 10:00:00");
  // TidyDate pads the parts to MM/DD/YYYY, accepts "-" and "." as separators, expands two-digit
  // years with the pivot and drops trailing characters. A missing part gives the blank mask, and
  // eight digits with no separators come back unchanged. The embedded NUL ends the text, leaving
  // year "2".
  const std::pair<std::string, std::string> tidy[] = {
      {"1-5-2026", "01/05/2026"},
      {"1.5.2026", "01/05/2026"},
      {" 1/ 5/2026", "01/05/2026"},
      {"1//2026", "  /  /    "},
      {"1-5", "  /  /    "},
      {"01052026", "01052026"},
      {"1/5/26", "01/05/2026"},
      {"12/14/2026xyz", "12/14/2026"},
      {std::string("1/5/2\0x", 7), "01/05/0002"},
  };
  for (const auto& [in, out] : tidy) EXPECT_EQ(TidyDate(in), out) << in;

  // Unlike MakeDateStr, IsValidDate checks the day against the month's length, so 04/31 is
  // refused. The compact form and the blank mask are refused too.
  const std::pair<std::string, bool> valid[] = {
      {"02/29/2023", false}, {"02/29/2024", true}, {"04/31/2024", false}, {"13/01/2024", false},
      {"12/31/2026", true},  {"1-5-2026", true},   {"00/10/2026", false}, {"02/30/2000", false},
      {"  /  /    ", false}, {"", false},          {"ab/01/2026", false}, {"01052026", false},
  };
  for (const auto& [in, ok] : valid) EXPECT_EQ(IsValidDate(in), ok) << in;

  EXPECT_TRUE(IsBlankDate("  /  /    "));
  // Underscores count as blank, as well as spaces.
  EXPECT_TRUE(IsBlankDate("__/__/____"));
  EXPECT_TRUE(IsBlankDate(""));
  EXPECT_FALSE(IsBlankDate("01/  /    "));
}

TEST(DateLibrary, DayNumberAroundGregorianSwitch) {
  // These are Julian Day Numbers. The two October 1582 dates are consecutive, so the count follows
  // the Julian calendar before the switch and the Gregorian one after. 01/01/2000 gives the
  // well-known 2451545.
  EXPECT_EQ(DayNumber(DateParts("10/15/1582")), 2299161);
  EXPECT_EQ(DayNumber(DateParts("10/04/1582")), 2299160);
  EXPECT_EQ(DayNumber(DateParts("01/01/2000")), 2451545);
  // Across leap day 2024, the gap from Feb 28 to Mar 1 is two days.
  EXPECT_EQ(DayNumber(DateParts("03/01/2024")) - DayNumber(DateParts("02/28/2024")), 2);
  const DatePartsRec parts = DateParts("12/ 4/2026");
  EXPECT_EQ(parts.year, 2026);
  EXPECT_EQ(parts.month, 12);
  EXPECT_EQ(parts.day, 4);
  EXPECT_TRUE(IsLeap(2000));
  EXPECT_TRUE(IsLeap(2024));
  EXPECT_FALSE(IsLeap(1900));
  EXPECT_FALSE(IsLeap(2023));
}

TEST(DateLibrary, DateDiffDays) {
  struct Case {
    std::string a, b;
    int days;
  };
  // The result is the first date minus the second, in days. 2000 is a leap year, so the year from
  // it spans 366 days. Any date that fails to parse makes the result 0.
  const Case cases[] = {
      {"12/14/2026", "12/14/2026", 0}, {"03/01/2024", "02/29/2024", 1},
      {"01/01/2027", "12/31/2026", 1}, {"12/31/2026", "01/01/2027", -1},
      {"03/01/2023", "02/28/2023", 1}, {"01/01/2001", "01/01/2000", 366},
      {"10/15/1582", "10/04/1582", 1}, {"13/01/2024", "01/01/2024", 0},
      {"01/01/2024", "garbage", 0},    {"1-2-2026", "1.1.2026", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(DateDiffDays(c.a, c.b), c.days) << c.a << " - " << c.b;
}

TEST(DateLibrary, DayFirstAndDisplayText) {
  EXPECT_EQ(DayFirstDate("12/14/2026"), "14/12/2026");
  // Day and month swap places and are padded; a missing day gives the blank mask.
  EXPECT_EQ(DayFirstDate("1/5/2026"), "05/01/2026");
  EXPECT_EQ(DayFirstDate("12//2026"), "  /  /    ");
  // Date and time are joined by two spaces. A blank time leaves the date alone, and an empty or
  // blank date gives "" whatever the time.
  EXPECT_EQ(DateTimeStr("12/14/2026", "09:05:30", false), "12/14/2026  09:05:30");
  EXPECT_EQ(DateTimeStr("12/14/2026", "09:05:30", true), "14/12/2026  09:05:30");
  EXPECT_EQ(DateTimeStr("12/14/2026", "   ", false), "12/14/2026");
  EXPECT_EQ(DateTimeStr("", "09:05:30", false), "");
  EXPECT_EQ(DateTimeStr("", "09:05:30", true), "");
  EXPECT_EQ(DateTimeStr("  /  /    ", "09:05:30", false), "");
}

TEST(Clock, FakeNowDrivesTodayAndTime) {
  {
    FakeClock clock("2026-12-14 09:05:30");
    EXPECT_EQ(TodayStr(), "12/14/2026");
    const std::string now = NowTimeStr();
    // The faked clock keeps running from the pinned moment, so a second may have passed by this
    // call.
    EXPECT_TRUE(now == "09:05:30" || now == "09:05:31") << now;
    const int ms = MsOfDay();
    EXPECT_GE(ms, (9 * 3600 + 5 * 60 + 30) * 1000);
    EXPECT_LT(ms, (9 * 3600 + 5 * 60 + 32) * 1000);
    // Re-pinning inside the scope replaces the stamp without the destructor's reset.
    SetFakeNow("2027-01-01 00:00:00");
    EXPECT_EQ(TodayStr(), "01/01/2027");
  }
  // After the scope, the helpers follow the real local clock again.
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  EXPECT_EQ(TodayStr(), MakeDateStr(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
  EXPECT_THROW(SetFakeNow("12/14/2026"), EVelmError);
  EXPECT_THROW(SetFakeNow("2026-13-01 00:00:00"), EVelmError);
}

// Runs only in the child the next test starts with VELM_FAKE_NOW; test
// discovery leaves ChildOnly out.
TEST(ChildOnly, ClockFromEnvironment) {
  // Skips rather than fails when started normally, so an ordinary run reports it as skipped.
  if (std::getenv("VELM_FAKE_NOW") == nullptr) GTEST_SKIP() << "runs only as a child";
  EXPECT_EQ(TodayStr(), "02/03/2031");
  // Only hour and minute are compared, because the seconds run on from 04:05:06.
  EXPECT_EQ(NowTimeStr().substr(0, 5), "04:05");
}

TEST(Clock, EnvironmentStartsTheClock) {
  test::TempDir dir;
  const std::string output = dir / "child.out";
  // The child is this same test binary, reached through the Linux /proc link to the running
  // executable.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=ChildOnly.ClockFromEnvironment";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // The chosen stamp goes first and any inherited VELM_FAKE_NOW is left out, so the child sees
  // exactly one value.
  std::string env_var = "VELM_FAKE_NOW=2031-02-03 04:05:06";
  std::vector<char*> env{env_var.data()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("VELM_FAKE_NOW=", 0) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout, where gtest writes its report, goes to a file so the OK line can be
  // searched afterwards.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string report = test::ReadFile(output);
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
  // A filter that matched nothing would pass too.
  EXPECT_NE(report.find("[       OK ] ChildOnly.ClockFromEnvironment"), std::string::npos)
      << report;
}

TEST(Clock, DateOfUnixTime) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // tm_mon counts from zero, so 11 is December; tm_isdst of -1 lets mktime decide whether summer
  // time applies.
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  EXPECT_EQ(DateStrOfUnixTime(std::mktime(&tm)), "12/14/2026");
  tm.tm_min = 5;
  tm.tm_sec = 9;
  EXPECT_EQ(LocalTimeText(std::mktime(&tm), "%Y-%m-%d %H:%M:%S"), "2026-12-14 12:05:09");
}

TEST(TickTimer, ExpiresOnlyAfterTheEndAlsoAcrossAWrap) {
  constexpr int32_t kWrap = 78090314;
  TimerRec timer;
  // The arguments are the ticks to wait and the starting tick, so the end is 5000 + 100 = 5100.
  // The timer expires only once the counter is past that end.
  TimerStartAt(timer, 100, 5000);
  EXPECT_FALSE(TimerExpiredAt(timer, 5000));
  EXPECT_FALSE(TimerExpiredAt(timer, 5100));
  EXPECT_TRUE(TimerExpiredAt(timer, 5101));

  // The end is kWrap - 500 + 1000, which wraps to 500. Ticks just before the wrap and up to 499
  // count as not yet expired.
  TimerStartAt(timer, 1000, kWrap - 500);  // ends 500 ticks after the counter wraps
  EXPECT_FALSE(TimerExpiredAt(timer, kWrap - 1));
  EXPECT_FALSE(TimerExpiredAt(timer, 0));
  EXPECT_FALSE(TimerExpiredAt(timer, 499));
  EXPECT_TRUE(TimerExpiredAt(timer, 501));

  // Half of kWrap is 78090314 / 2 = 39045157, so a 50000000-tick wait ends that far after tick 10.
  TimerStartAt(timer, 50000000, 10);  // longer than half a wrap is cut to half
  EXPECT_EQ(timer.end_tick, 10 + 39045157);
}

TEST(TickTimer, WaitPumpsMessagesOnlyWhenAsked) {
  EventLoop loop;
  int calls = 0;
  loop.Post([&] { ++calls; });
  // Without pumping, the posted task stays queued during the wait.
  WaitTimerTicks(2, false);
  EXPECT_EQ(calls, 0);
  WaitTimerTicksPump(2);
  EXPECT_EQ(calls, 1);
  WaitTimerTicks(0, true);  // nothing to wait for, nothing pumped
  loop.Post([&] { ++calls; });
  // A negative wait also returns at once, without running the second posted task.
  WaitTimerTicks(-5, true);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velm
