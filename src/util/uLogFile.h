// The two log writers that need nothing else: the trace file and the daily
// error files "YYMMDD.1" / "YYMMDD.2" ("^"-joined lines, kept 60 days).
#pragma once

#include <string>

namespace velm {

// Process-wide log settings: error log folder (unset until start-up sets it;
// lines logged before then go to stderr) and the trace file ("debug.log"
// beside the program).
void SetErrorLogFolder(const std::string& folder);
std::string ErrorLogFolder();
void SetTraceFileName(const std::string& path);
std::string TraceFileName();

void LogToFile(const std::string& file_name, const std::string& line, bool stamp);
void TraceStep(const std::string& name, const std::string& step);
void LogError(const std::string& category, const std::string& subject, const std::string& detail,
              int keep_days, int file_number);

// The system log (journal/syslog) for messages that have no screen to go to.
void SystemLog(int priority, const std::string& message);

}  // namespace velm
