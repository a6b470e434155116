// Date and time texts: "MM/DD/YYYY", "YYMMDD", "hh:nn:ss"; the tick timer.
//
// Not on a live path: DateTimeStr, DayOfDate and YearOfDate (the system's
// library defines them, only tests call them) and SetFakeNow (for tests).
#pragma once

#include <cstdint>
#include <string>

namespace velm {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};

// The current local time. Tests can move the clock: SetFakeNow makes it run on
// in real time from the instant given (empty text: real clock again), and
// with `step_ms` also jump that far at every reading, as if that much time
// passed between two readings; in a test build, VELM_FAKE_NOW
// (util/TestHooks.h) does the same for a child process from its start.
// SetFakeNow is for tests only: nothing in the service calls it.
LocalTime LocalNow();
// The same clock as milliseconds since 1970 (UTC): an instant, with no round
// trip through the local time (mktime reads the time zone file at every call).
int64_t NowEpochMs();
void SetFakeNow(const std::string& yyyy_mm_dd_hh_mm_ss, int64_t step_ms = 0);

// Milliseconds from a monotonic counter, as a 32-bit value that wraps.
uint32_t TickCount();

// --- core (raise EVelmError where noted) -----------------------------------
std::string MakeDateStr(int year, int month, int day);  // raises "Invalid parameter [DateFrom]"
std::string NormalizeDate(const std::string& text, const std::string& form);
std::string TodayStr();
std::string NowTimeStr();
std::string DateToYMD(const std::string& date);  // "261214"
int DateDiffDays(const std::string& a, const std::string& b);

// --- date library -----------------------------------------------------------
struct DatePartsRec {
  int16_t year;
  uint8_t month;
  uint8_t day;
};
extern const char* const kBlankDate;  // "  /  /    "
std::string TidyDate(const std::string& date);
bool IsValidDate(const std::string& date);
DatePartsRec DateParts(const std::string& date);
int DayNumber(const DatePartsRec& parts);
bool IsLeap(int year);
int YearOfDate(const std::string& date);
std::string DayOfDate(const std::string& date);
std::string DateToMMDDYY(const std::string& date);
bool IsBlankDate(const std::string& text);
std::string DayFirstDate(const std::string& date);
std::string DateTimeStr(const std::string& date, const std::string& time, bool day_first);
std::string TimeDigits(const std::string& time);  // "090530"
int MsOfDay();

// Tick timer: ticks of 55 ms.
struct TimerRec {
  int32_t start_tick;
  int32_t end_tick;
};
int32_t CurrentTick55();
void TimerStart(TimerRec& timer, int32_t ticks);
bool TimerExpired(const TimerRec& timer);
// The same with the current tick given, so a wrap of the counter can be shown.
void TimerStartAt(TimerRec& timer, int32_t ticks, int32_t now_tick);
bool TimerExpiredAt(const TimerRec& timer, int32_t now_tick);
void WaitTimerTicks(int32_t ticks, bool handle_messages);
void WaitTimerTicksPump(int32_t ticks);

// Date text (MM/DD/YYYY) from a Unix time, local.
std::string DateStrOfUnixTime(int64_t seconds);
// A Unix time as local time in strftime's `format` (at most 63 characters out).
std::string LocalTimeText(int64_t seconds, const char* format);

}  // namespace velm
