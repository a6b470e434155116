#include "util/uLogFile.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "platform/SystemJournal.h"
#include "util/Environment.h"
#include "util/FileHandle.h"
#include "util/FileOps.h"
#include "util/FolderWalk.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/VelmError.h"
#include "util/zDate.h"

namespace velm {

namespace {

constexpr off_t kTraceFileLimit = 1024 * 1024;

// The two settings are read from the control thread too (stop requests log).
struct LogSettings {
  std::mutex mutex;
  std::string error_folder;  // unset until start-up reads the settings
  std::string trace_file;
  bool trace_set = false;
};

LogSettings& Settings() {
  static LogSettings settings;
  return settings;
}

std::string FlattenLineBreaks(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

// Past the limit the trace file becomes "<name>.1" (replacing the older one),
// so the trace never holds more than twice the limit.
void KeepTraceFileSmall(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0 || st.st_size < kTraceFileLimit) return;
  const std::string old = file + ".1";
  if (rename(file.c_str(), old.c_str()) != 0) {
    // Not writable: the append that follows fails quietly too.
  }
}

}  // namespace

void SetErrorLogFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().error_folder = folder;
}

std::string ErrorLogFolder() {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  return Settings().error_folder;
}

void SetTraceFileName(const std::string& path) {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().trace_file = path;
  Settings().trace_set = true;
}

std::string TraceFileName() {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  if (!Settings().trace_set) {
    Settings().trace_file = ProgramFolder() + "debug.log";
    Settings().trace_set = true;
  }
  return Settings().trace_file;
}

void LogToFile(const std::string& file_name, const std::string& line, bool stamp) {
  if (WaitWhileInUse(file_name, 10)) return;
  FileHandle file = OpenForAppend(file_name);
  file.WriteLine(stamp ? TodayStr() + " " + NowTimeStr() + " " + line : line);
  file.Close();
}

void TraceStep(const std::string& name, const std::string& step) {
  try {
    const std::string file = TraceFileName();
    KeepTraceFileSmall(file);
    // Not LogToFile: its wait for a file in use would, on a read-only program
    // folder, hold every run for seconds per line.
    FileHandle trace = OpenForAppend(file);
    trace.WriteLine(TodayStr() + " " + NowTimeStr() + " " + name + ": " + step);
    trace.Close();
  } catch (const std::exception&) {
    // A trace line is a diagnostic aid: an unwritable trace file (a program
    // folder the service account may not write) must not fail the run.
  }
}

void LogError(const std::string& category, const std::string& subject, const std::string& detail,
              int keep_days, int file_number) {
  if (keep_days == -1) keep_days = 60;
  if (file_number != 1 && file_number != 2) file_number = 1;
  // Line feeds too: one entry must stay one line of the file.
  const std::string flat_detail = FlattenLineBreaks(detail);

  std::string folder;
  {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    if (!Settings().error_folder.empty())
      Settings().error_folder = AddSlash(Settings().error_folder);
    folder = Settings().error_folder;
  }
  if (folder.empty()) {
    // Written before start-up set the folder: a program fault. Files at the
    // file-system root (and a purge walking it) would be worse than stderr.
    std::fprintf(stderr, "%s: error folder not set: %s^%s^%s\n", FileNameOf(ProgramFile()).c_str(),
                 category.c_str(), subject.c_str(), flat_detail.c_str());
    return;
  }
  MakeDir(folder);

  const std::string file_name = folder + DateToYMD(TodayStr()) + "." + std::to_string(file_number);
  try {
    FileHandle file = OpenForAppend(file_name);
    file.WriteLine(TodayStr() + "^" + NowTimeStr() + "^" + UpperCase(FileNameOf(ProgramFile())) +
                   "^" + UpperCase(category) + "^" + UpperCase(subject) + "^" +
                   UpperCase(flat_detail));
    file.Close();
  } catch (const EInOutError&) {
    return;  // the error file cannot be written: the line is dropped, nothing purged
  }

  if (keep_days > 0) {
    PurgeFiles(folder, "??????.1", keep_days);
    PurgeFiles(folder, "??????.2", keep_days);
  }
}

void SystemLog(int priority, const std::string& message) {
  JournalSend(priority, message);
}

}  // namespace velm
