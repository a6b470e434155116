// Date texts over arbitrary input: every form name of NormalizeDate, tidying,
// validation and the day-first order. The date library must never raise (the
// normalizer only with its out-of-range message) and never give a date text
// that is not one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/VelmError.h"
#include "util/zDate.h"

namespace {

const char* const kForms[] = {"M/D/Y",        "M/D/YY",     "M/D/YYYY", "MM/DD/YY",
                              "MM/DD/YYYY",   "MMDDYY",     "MMDDYYYY", "YYMMDD",
                              "YYYYMMDD",     "YYMM",       "MMYY",     "MMDD",
                              "mmm dd, yyyy", "YYYY-MM-DD", "m/d/yy",   "unknown"};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// "MM/DD/Y..." with a month 1-12 and a day 1-31.
void CheckDateText(const std::string& d) {
  if (d.size() < 10 || d[2] != '/' || d[5] != '/') std::abort();
  for (size_t i = 0; i < d.size(); ++i)
    if (i != 2 && i != 5 && !IsDigit(d[i])) std::abort();
  const int month = std::stoi(d.substr(0, 2)), day = std::stoi(d.substr(3, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) std::abort();
}

void CheckNormalize(const std::string& text, const std::string& form) {
  std::string result;
  try {
    result = velm::NormalizeDate(text, form);
  } catch (const velm::EVelmError& e) {
    if (std::string(e.what()).rfind("NormalizeDate component out-of-range.\rDate=", 0) != 0)
      std::abort();
    return;
  }
  if (!result.empty()) CheckDateText(result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string form = kForms[data[0] % (sizeof(kForms) / sizeof(kForms[0]))];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  CheckNormalize(text, form);

  const std::string tidy = velm::TidyDate(text);
  if (tidy.size() > 10) std::abort();

  const std::string day_first = velm::DayFirstDate(text);
  if (day_first.size() > 10) std::abort();

  if (velm::IsValidDate(text)) {
    // A valid date has parts the day number can use, and reads back the same.
    const velm::DatePartsRec parts = velm::DateParts(tidy);
    if (parts.month < 1 || parts.month > 12 || parts.day < 1 || parts.day > 31) std::abort();
    if (velm::DateDiffDays(text, text) != 0) std::abort();
    if (tidy.size() == 10) {
      CheckDateText(tidy);
      if (velm::TidyDate(tidy) != tidy) std::abort();
      if (velm::DayFirstDate(velm::DayFirstDate(tidy)) != tidy) std::abort();
      // Years below 100 take a century in the normalizer; the rest read back.
      if (std::stoi(tidy.substr(6)) >= 100 && velm::NormalizeDate(tidy, "MM/DD/YYYY") != tidy)
        std::abort();
    }
  }

  (void)velm::DateTimeStr(text, text, (data[0] & 0x80) != 0);
  for (auto routine : {&velm::DayOfDate, &velm::DateToMMDDYY, &velm::DateToYMD}) {
    try {
      (void)routine(text);
    } catch (const velm::EVelmError&) {
      // The normalizer's error on an impossible date is passed on.
    }
  }
  return 0;
}
