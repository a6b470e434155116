/*
 * Turns date texts in several layouts into "MM/DD/YYYY", checks them and counts days between them,
 * and supplies the local clock and a 55 ms tick timer. Every reading of the time goes through
 * NowEpochMs, which adds a process-wide offset (and, when set, a step per reading) to the real
 * clock, so SetFakeNow or the test build's clock setting moves TodayStr, NowTimeStr, MsOfDay and
 * the two-digit-year century rule together. Most parsers first pass their input through TidyDate
 * or NormalizeDate and then read the parts at fixed positions of the "MM/DD/YYYY" result.
 * MakeDateStr is the single place that builds that text and raises on parts out of range.
 */
#include "util/zDate.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

#include "platform/EventLoop.h"
#include "util/TestHooks.h"
#include "util/Text.h"
#include "util/VelmError.h"

namespace velm {

const char* const kBlankDate = "  /  /    ";

namespace {

constexpr int32_t kMaxTimerTicks = 39045157;  // half a wrap of the 55 ms tick
constexpr int32_t kTicksPerWrap = 78090314;   // 2^32 ms / 55

int64_t RealNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// "YYYY-MM-DD hh:mm:ss" read as local time; false when malformed.
bool ParseLocalStamp(const std::string& text, int64_t& epoch_ms) {
  // sscanf returns 6 only when all six numbers are read and nothing follows; any trailing
  // character fills `tail` and makes the count 7, so the text is refused.
  int y, mo, d, h, mi, s;
  char tail;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
      6) {
    return false;
  }
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 ||
      mi < 0 || s < 0) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // With tm_isdst at -1, mktime decides for itself whether summer time applies at that local
  // instant.
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  epoch_ms = static_cast<int64_t>(t) * 1000;
  return true;
}

// Offset added to the real clock: 0 for the real clock. A test build reads
// its clock setting (util/TestHooks.h) once, at the first use of the clock.
std::atomic<int64_t>& ClockOffsetMs() {
  // Computed once, on first use: fake instant minus the real time at that moment, so the test
  // clock then runs on in real time from the given instant.
  static std::atomic<int64_t> offset{[] {
    const std::string setting = FakeNowSetting();
    if (setting.empty()) return int64_t{0};
    int64_t fake_ms = 0;
    if (!ParseLocalStamp(setting, fake_ms)) {
      std::fprintf(stderr, "Test clock setting ignored (expected YYYY-MM-DD hh:mm:ss): %s\n",
                   setting.c_str());
      return int64_t{0};
    }
    return fake_ms - RealNowMs();
  }()};
  return offset;
}

// Milliseconds the test clock moves on at each reading (SetFakeNow).
std::atomic<int64_t>& ClockStepMs() {
  static std::atomic<int64_t> step{0};
  return step;
}

// Zero-pads the magnitude and puts the sign in front: Pad(-5, 4) gives "-0005", and Pad(12345, 4)
// keeps all five digits.
std::string Pad(long long value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return (value < 0 ? "-" : "") + digits;
}

// Characters `from` (1-based) to `to` of `text`; shorter or empty past its end.
std::string Chars(const std::string& text, size_t from, size_t to) {
  // substr stops at the end of the text, so Chars("abc", 2, 9) gives "bc".
  if (from < 1 || from > text.size() || to < from) return "";
  return text.substr(from - 1, to - from + 1);
}

// A number read after trimming, leading spaces allowed; 0 when not a number.
long long PartNumber(const std::string& part) {
  long long v = 0;
  // Anything but a whole integer gives 0, so "12x" reads as 0, the same as an empty part.
  return TryStrToInt(TrimRight(part), v) ? v : 0;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A year below 100 gets the century that puts it at most in the current year.
int WithCentury(int year) {
  if (year >= 100) return year;
  // With the current year 2025, c is 25: year 25 becomes 2025, year 10 becomes 2010 and year 30
  // becomes 1930.
  const int c = LocalNow().year - 2000;
  return year > c ? 1900 + year : 2000 + year;
}

// Cut to 10 characters and at the first NUL.
std::string DateField(const std::string& date) {
  std::string t = date.substr(0, 10);
  const size_t nul = t.find('\0');
  if (nul != std::string::npos) t.resize(nul);
  return t;
}

std::string PadDatePart(std::string part, size_t width) {
  if (part.size() < width) part.insert(0, width - part.size(), '0');
  return part;
}

std::string YearPart(const std::string& part) {
  // Only a two-digit all-digit year gets a century; any other part is zero-padded to 4, so "7"
  // becomes "0007".
  if (part.size() == 2 && AllDigits(part)) return Pad(WithCentury(std::stoi(part)), 4);
  return PadDatePart(part, 4);
}

// Splits a date field at `sep` into three trimmed parts of at most 4
// characters and joins them in the given order; the blank date for an empty part.
std::string JoinDateParts(const std::string& field, char sep, bool day_first) {
  // The third part takes everything after the second separator.
  const size_t first = field.find(sep);
  std::string p1 = field.substr(0, first);
  std::string p2, p3;
  if (first != std::string::npos) {
    const size_t second = field.find(sep, first + 1);
    p2 = field.substr(first + 1,
                      second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) p3 = field.substr(second + 1);
  }
  p1 = Trim(p1).substr(0, 4);
  p2 = Trim(p2).substr(0, 4);
  p3 = Trim(p3).substr(0, 4);
  if (p1.empty() || p2.empty() || p3.empty()) return kBlankDate;
  p1 = PadDatePart(p1, 2);
  p2 = PadDatePart(p2, 2);
  p3 = YearPart(p3);
  // With day_first the first two parts swap places: "3/4/24" gives "04/03/2024".
  const std::string joined = day_first ? p2 + "/" + p1 + "/" + p3 : p1 + "/" + p2 + "/" + p3;
  return joined.substr(0, 10);
}

int DaysInMonth(int year, int month) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return IsLeap(year) ? 29 : 28;
    default:
      return 31;
  }
}

}  // namespace

// --- clock ----------------------------------------------------------------

int64_t NowEpochMs() {
  // fetch_add returns the offset before the step is added, so with a step of 1000 the first
  // reading is on time, the second 1000 ms later than real, and so on.
  const int64_t step = ClockStepMs().load();
  return RealNowMs() + (step == 0 ? ClockOffsetMs().load() : ClockOffsetMs().fetch_add(step));
}

LocalTime LocalNow() {
  const int64_t ms = NowEpochMs();
  // ms is already offset by the test clock, so the broken-down fields follow it too.
  const time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return LocalTime{
      tm.tm_year + 1900,          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
      static_cast<int>(ms % 1000)};
}

void SetFakeNow(const std::string& yyyy_mm_dd_hh_mm_ss, int64_t step_ms) {
  // Stepping stops before the offset changes and starts again only after the new offset is stored.
  // A parse failure leaves stepping off and the previous offset in place.
  ClockStepMs().store(0);
  if (yyyy_mm_dd_hh_mm_ss.empty()) {
    ClockOffsetMs().store(0);
    return;
  }
  int64_t fake_ms = 0;
  if (!ParseLocalStamp(yyyy_mm_dd_hh_mm_ss, fake_ms)) {
    throw EVelmError("Invalid clock setting (expected YYYY-MM-DD hh:mm:ss): " +
                     yyyy_mm_dd_hh_mm_ss);
  }
  ClockOffsetMs().store(fake_ms - RealNowMs());
  ClockStepMs().store(step_ms);
}

uint32_t TickCount() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  // The steady clock cut to 32 bits wraps about every 49.7 days; CurrentTick55 and the timer work
  // on that wrapped value.
  return static_cast<uint32_t>(ms);
}

// --- core -----------------------------------------------------------------

std::string MakeDateStr(int year, int month, int day) {
  // The parts are an unsigned byte (month, day) and a signed 16-bit year; a
  // value outside those ranges is refused instead of wrapping into another date.
  if (year < std::numeric_limits<int16_t>::min() || year > std::numeric_limits<int16_t>::max() ||
      month < 1 || month > 12 || day < 1 || day > 31 || (month == 2 && day > 28 && !IsLeap(year))) {
    // MakeDateStr(2024, 2, 29) gives "02/29/2024", while (2023, 2, 29) and month 13 reach this
    // throw. Days are otherwise only checked against 31.
    throw EVelmError("Invalid parameter [DateFrom]");
  }
  return Pad(month, 2) + "/" + Pad(day, 2) + "/" + Pad(year, 4);
}

namespace {

// Forms whose parts stand at fixed character positions (1-based, inclusive);
// a day position of 0 means the first of the month.
struct FixedDateForm {
  const char* name;
  int month_from, month_to, day_from, day_to, year_from, year_to;
};

const FixedDateForm* FindFixedDateForm(const std::string& form) {
  // NormalizeDate upper-cases its form first, so the lookup by exact name matches any case of the
  // form.
  static const FixedDateForm kForms[] = {
      {"MMDDYY", 1, 2, 3, 4, 5, 6},      {"MMDDYYYY", 1, 2, 3, 4, 5, 8},
      {"YYMMDD", 3, 4, 5, 6, 1, 2},      {"YYYYMMDD", 5, 6, 7, 8, 1, 4},
      {"YYMM", 3, 4, 0, 0, 1, 2},        {"MMYY", 1, 2, 0, 0, 3, 4},
      {"YYYY-MM-DD", 6, 7, 9, 10, 1, 4},
  };
  for (const FixedDateForm& f : kForms) {
    if (form == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

std::string NormalizeDate(const std::string& text, const std::string& form) {
  if (IsBlank(text)) return "";
  std::string s = text;
  // The replacement has the same length as "-", so the fixed positions of "YYYY-MM-DD" still apply
  // after the dashes become slashes.
  ReplaceText(s, "-", "/");

  const std::string f = UpperCase(form);
  long long month = 0, day = 0, year = 0;
  // "3/4/24" as "M/D/YY" gives month 3, day 4 and year 24, which WithCentury below turns into
  // 2024, so the result is "03/04/2024".
  if (f == "M/D/Y" || f == "M/D/YY" || f == "M/D/YYYY" || f == "MM/DD/YY" || f == "MM/DD/YYYY") {
    month = PartNumber(GetField(s, 1, '/'));
    day = PartNumber(GetField(s, 2, '/'));
    year = PartNumber(GetField(s, 3, '/'));
  } else if (const FixedDateForm* fixed = FindFixedDateForm(f)) {
    month = PartNumber(Chars(s, fixed->month_from, fixed->month_to));
    // Forms without a day (YYMM, MMYY) give the first of the month.
    day = fixed->day_from ? PartNumber(Chars(s, fixed->day_from, fixed->day_to)) : 1;
    year = PartNumber(Chars(s, fixed->year_from, fixed->year_to));
  } else if (f == "MMDD") {
    month = PartNumber(Chars(s, 1, 2));
    day = PartNumber(Chars(s, 3, 4));
    // "MMDD" has no year, so the current one (fake clock included) is used.
    year = LocalNow().year;
  } else if (f == "MMM DD, YYYY") {
    static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    const std::string abbrev = UpperCase(s.substr(0, 3));
    // 13 stays when no abbreviation matches; MakeDateStr then refuses it and the out-of-range
    // error is raised.
    month = 13;
    for (int i = 0; i < 12; ++i) {
      if (abbrev == kMonths[i]) month = i + 1;
    }
    // "Jan 5, 2024" has 11 characters and "Jan 15, 2024" has 12; any other length leaves day and
    // year at 0, and day 0 is then refused.
    if (s.size() == 11) {
      day = PartNumber(Chars(s, 5, 5));
      year = PartNumber(Chars(s, 8, 11));
    } else if (s.size() == 12) {
      day = PartNumber(Chars(s, 5, 6));
      year = PartNumber(Chars(s, 9, 12));
    }
  }

  // An unknown form or text with no readable part gives an empty result instead of an error.
  if (month == 0 && day == 0 && year == 0) return "";
  // A year of 0 with a month or day present becomes 2000 when the current year is 2000 or later.
  if (year >= 0 && year < 100) year = WithCentury(static_cast<int>(year));
  try {
    // Clamping keeps huge values inside int before MakeDateStr range-checks them.
    const auto clamp = [](long long v) {
      return static_cast<int>(v < -100000 ? -100000 : (v > 100000 ? 100000 : v));
    };
    return MakeDateStr(clamp(year), clamp(month), clamp(day));
  } catch (const EVelmError&) {
    // The caller sees one error naming the text after dashes became slashes.
    throw EVelmError("NormalizeDate component out-of-range.\rDate=" + s);
  }
}

std::string TodayStr() {
  // Dates here are always built from their parts, never by the locale, so
  // there are no process formatting settings to re-apply.
  const LocalTime now = LocalNow();
  return MakeDateStr(now.year, now.month, now.day);
}

std::string NowTimeStr() {
  const LocalTime now = LocalNow();
  return Pad(now.hour, 2) + ":" + Pad(now.minute, 2) + ":" + Pad(now.second, 2);
}

std::string DateToYMD(const std::string& date) {
  if (IsBlank(date)) return "";
  const std::string d = NormalizeDate(date, "m/d/yy");
  if (d.size() < 10) return "";
  // "03/04/2024" gives "24" + "03" + "04", that is "240304".
  return Chars(d, 9, 10) + Chars(d, 1, 2) + Chars(d, 4, 5);
}

int DateDiffDays(const std::string& a, const std::string& b) {
  // Gives 0 when either date is invalid, the same as for two equal dates; a later `a` gives a
  // positive count.
  if (!IsValidDate(a) || !IsValidDate(b)) return 0;
  return DayNumber(DateParts(TidyDate(a))) - DayNumber(DateParts(TidyDate(b)));
}

// --- date library -----------------------------------------------------------

std::string TidyDate(const std::string& date) {
  const std::string field = DateField(date);
  char sep;
  // The first separator found in the order "-", ".", "/" is used for all three parts.
  if (field.find('-') != std::string::npos) {
    sep = '-';
  } else if (field.find('.') != std::string::npos) {
    sep = '.';
  } else if (field.find('/') != std::string::npos) {
    sep = '/';
  } else {
    // A date without a separator, such as "20240304", comes back only cut to 10 characters.
    return field;
  }
  return JoinDateParts(field, sep, false);
}

bool IsValidDate(const std::string& date) {
  const std::string t = TidyDate(date);
  // Size 8 means a two-digit year ("MM/DD/YY"), size 10 a four-digit one; the size check makes
  // t[2] and t[5] readable.
  if ((t.size() != 8 && t.size() != 10) || t[2] != '/' || t[5] != '/') return false;
  const std::string m = t.substr(0, 2), d = t.substr(3, 2), y = t.substr(6);
  if (!AllDigits(m) || !AllDigits(d) || !AllDigits(y)) return false;
  const int month = std::stoi(m), day = std::stoi(d);
  int year = std::stoi(y);
  // "2/29/23" tidies to "02/29/2023"; February 2023 has 28 days, so it is invalid.
  if (y.size() == 2) year = WithCentury(year);
  if (month < 1 || month > 12 || day < 1) return false;
  return day <= DaysInMonth(year, month);
}

DatePartsRec DateParts(const std::string& date) {
  auto number = [](std::string part) {
    // Spaces read as zeros, so the blank date gives month 0, day 0 and year 0.
    ReplaceChar(part, ' ', '0');
    long long v = 0;
    return TryStrToInt(part, v) ? v : 0;
  };
  const std::string year_text = Chars(date, 7, 10);
  long long year = number(year_text);
  // An 8-character date gives a 2-digit year text, which gets its century.
  if (year_text.size() == 2) year = WithCentury(static_cast<int>(year));
  DatePartsRec parts;
  parts.year = static_cast<int16_t>(year);
  parts.month = static_cast<uint8_t>(number(Chars(date, 1, 2)));
  parts.day = static_cast<uint8_t>(number(Chars(date, 4, 5)));
  return parts;
}

int DayNumber(const DatePartsRec& parts) {
  int y = parts.year;
  int m = parts.month;
  const int d = parts.day;
  int t = y < 0 ? y + 4717 : y + 4716;
  // January and February count as months 13 and 14 of the previous year, so the leap day falls at
  // the end of a counted year.
  if (m == 1 || m == 2) {
    m += 12;
    t -= 1;
    y -= 1;
  }
  const int t16 = static_cast<uint16_t>(t);
  const int b = (m + 1) * 153 / 5 + (t16 * 1461) / 4 + d - 1524;
  const int g = b + 2 - y / 100 + y / 400 - y / 4000;
  // From 2299161 on the result carries the century correction g; below it the uncorrected count b
  // is used. DateDiffDays subtracts two such numbers.
  return g >= 2299161 ? g : b;
}

bool IsLeap(int year) {
  // 2000 and 2024 are leap years, 1900 and 2023 are not.
  return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

int YearOfDate(const std::string& date) {
  const std::string tidy = TidyDate(date);
  long long v = 0;
  // The year is the text from position 7 of the tidied date; a non-number there gives 0.
  if (!TryStrToInt(tidy.size() > 6 ? tidy.substr(6) : std::string(), v)) return 0;
  return static_cast<uint16_t>(v);
}

std::string DayOfDate(const std::string& date) {
  if (IsBlank(date)) return "";
  // The day is characters 4 to 5 of the normalized date: "3/4/24" gives "04".
  return Chars(NormalizeDate(date, "m/d/yy"), 4, 5);
}

std::string DateToMMDDYY(const std::string& date) {
  if (IsBlank(date)) return "";
  const std::string d = NormalizeDate(date, "m/d/yy");
  if (d.size() < 10) return "";
  // "03/04/2024" gives "03" + "04" + "24", that is "030424".
  return Chars(d, 1, 2) + Chars(d, 4, 5) + d.substr(d.size() - 2);
}

bool IsBlankDate(const std::string& text) {
  // Removes every space, "/", "_" and "-"; only text made of nothing else, such as "" or
  // kBlankDate, counts as blank.
  std::string t = StripChar('A', ' ', text);
  t = StripChar('A', '/', t);
  t = StripChar('A', '_', t);
  t = StripChar('A', '-', t);
  return t.empty();
}

std::string DayFirstDate(const std::string& date) {
  // Only "/" splits here, and an empty part gives kBlankDate.
  return JoinDateParts(DateField(date), '/', true);
}

std::string DateTimeStr(const std::string& date, const std::string& time, bool day_first) {
  std::string d = date.substr(0, 10);
  if (day_first) d = DayFirstDate(d);
  d = TrimRight(d);
  const std::string t = TrimRight(time);
  // The blank date text counts as blank too, so an empty date in day-first
  // order gives an empty result rather than "  /  /".
  if (IsBlankDate(d)) return "";
  if (IsBlank(t)) return d;
  // Date and time are joined with two spaces: "03/04/2024  09:05:30".
  return d + "  " + t;
}

std::string TimeDigits(const std::string& time) {
  return Chars(time, 1, 2) + Chars(time, 4, 5) + Chars(time, 7, 8);
}

int MsOfDay() {
  const LocalTime now = LocalNow();
  // At 01:00:00.250 this gives 3600250.
  return ((now.hour * 60 + now.minute) * 60 + now.second) * 1000 + now.millisecond;
}

// --- tick timer -------------------------------------------------------------

int32_t CurrentTick55() {
  // 32-bit milliseconds divided by 55 always fit in int32, so the tick runs from 0 up to
  // kTicksPerWrap - 1 and then starts again at 0.
  return static_cast<int32_t>(TickCount() / 55);
}

void TimerStartAt(TimerRec& timer, int32_t ticks, int32_t now_tick) {
  // The cap keeps a long wait from spanning more than half a wrap.
  if (ticks > kMaxTimerTicks) ticks = kMaxTimerTicks;
  timer.start_tick = now_tick;
  timer.end_tick = now_tick + ticks;
}

bool TimerExpiredAt(const TimerRec& timer, int32_t now_tick) {
  // After a wrap now_tick is below start_tick. With start 78090000 and end 78091000, now 600 gives
  // 78090914, not yet expired; now 700 gives 78091014, expired.
  if (now_tick > timer.end_tick) return true;
  // Once the counter has wrapped, the time gone by is a whole wrap more than
  // the counter shows.
  return now_tick < timer.start_tick && now_tick + kTicksPerWrap > timer.end_tick;
}

void TimerStart(TimerRec& timer, int32_t ticks) {
  TimerStartAt(timer, ticks, CurrentTick55());
}

bool TimerExpired(const TimerRec& timer) {
  return TimerExpiredAt(timer, CurrentTick55());
}

void WaitTimerTicks(int32_t ticks, bool handle_messages) {
  // Zero or negative ticks return at once without starting a timer.
  if (ticks < 1) return;
  TimerRec timer;
  TimerStart(timer, ticks);
  // Short rounds keep the tick timing without holding a processor.
  while (!TimerExpired(timer)) {
    // The timer is polled about every millisecond, so a wait may overrun by up to one round.
    if (handle_messages) {
      // Re-entrant: timers and posted calls may run; the caller re-checks its
      // own state after the wait.
      PumpFor(std::chrono::milliseconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void WaitTimerTicksPump(int32_t ticks) {
  WaitTimerTicks(ticks, true);
}

std::string DateStrOfUnixTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // A year outside the signed 16-bit range makes MakeDateStr raise.
  return MakeDateStr(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string LocalTimeText(int64_t seconds, const char* format) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  // strftime returns 0 when the text plus its terminating NUL does not fit the 64 bytes, and also
  // for an empty result; both give "".
  return std::strftime(text, sizeof text, format, &tm) ? text : "";
}

}  // namespace velm
