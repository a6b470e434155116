#include "distribution/uTokens.h"

#include <cstdio>

#include "config/uGlobal.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/zDate.h"

namespace velm {
namespace {

// "hh:nn:ss" of a clock reading.
std::string TimeOf(const LocalTime& t) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return text;
}

}  // namespace

std::string ExpandTokens(const std::string& text, const std::string& time_text, bool path_tokens) {
  // Separators first, so the doubled-separator rule sees the folder settings'
  // "/" next to the instruction's own.
  std::string result = ToLocalPath(Trim(text));
  if (path_tokens) result = ExpandPathTokens(result);
  result = AddSlash(result);

  // One reading: a run crossing midnight must not name day D+1 at 23:59:59.
  const LocalTime now = LocalNow();
  const std::string today = MakeDateStr(now.year, now.month, now.day);
  const std::string time = time_text.empty() ? TimeOf(now) : time_text;
  const std::string mmddyy = DateToMMDDYY(today);
  const std::string hhmmss = TimeDigits(time);
  // "%HHMMSS%" before "%HHMM%", which would otherwise eat its start.
  ReplaceText(result, "%TODAY%", mmddyy);
  ReplaceText(result, "%MMDDYY%", mmddyy);
  ReplaceText(result, "%YYMMDD%", DateToYMD(today));
  ReplaceText(result, "%HHMMSS%", hhmmss);
  ReplaceText(result, "%HHMM%", hhmmss.substr(0, 4));
  return result;
}

std::string ExpandPathTokens(const std::string& text) {
  const GlobalSettings& g = Globals();
  std::string result = ToLocalPath(TrimRight(text));
  ReplaceText(result, "%ROOT%", g.RootFolder);
  ReplaceText(result, "%HOME%", g.BinFolder);
  ReplaceText(result, "%PUBLIC%", g.PublicFolder);

  // A network path keeps its leading pair.
  const size_t keep = result.rfind("//", 0) == 0 ? 2 : 0;
  std::string rest = result.substr(keep);
  ReplaceText(rest, "//", "/");
  return result.substr(0, keep) + rest;
}

}  // namespace velm
