#include "service/XService.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "config/uGlobal.h"
#include "db/JobCtrl0.h"
#include "db/TableEngine.h"
#include "db/uDM.h"
#include "log/uAdminLog.h"
#include "log/uCommLog.h"
#include "platform/ServiceControl.h"
#include "platform/SystemJournal.h"
#include "service/DeliveryLinks.h"
#include "util/FileOps.h"
#include "util/FolderWalk.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/VelmError.h"
#include "util/uLogFile.h"
#include "util/zDate.h"

namespace velm {

const char kJobVersion[] = "6.00";

namespace {

constexpr int kFirstRunDelayMs = 500;
constexpr int kStopSoonMs = 500;
constexpr auto kStopFlagReadEvery = std::chrono::milliseconds(250);
constexpr int kRunAgainSoonMs = 200;
constexpr int kDefaultRunSecs = 10;
// The row's record lock is waited for this long before a status write is
// dropped. The table layer's usual minute would hold the main loop, and with
// it every stop request, for longer than the service manager waits.
constexpr int kRowLockWaitSecs = 5;

// Runs `fn` when the scope ends by an exception.
class OnUnwind {
 public:
  explicit OnUnwind(std::function<void()> fn)
      : fn_(std::move(fn)), count_(std::uncaught_exceptions()) {}
  ~OnUnwind() {
    if (std::uncaught_exceptions() > count_) {
      try {
        fn_();
      } catch (...) {
      }
    }
  }

 private:
  std::function<void()> fn_;
  int count_;
};

void CancelPendingEdit(TOrbAdsTable& table) {
  if (table.State() == DatasetState::kBrowse || !table.Active()) return;
  try {
    table.Cancel();
  } catch (...) {
  }
}

}  // namespace

std::string JobSourcePath(const std::string& sourcepath, const std::string& root_folder) {
  std::string path = AddSlash(ToLocalPath(sourcepath));
  ReplaceText(path, "%ROOT%/", root_folder);
  return path;
}

TXVelmoriaService::TXVelmoriaService(EventLoop& loop)
    : TimerRun(
          loop, [this] { TimerRunTimer(); }, 5000, false),
      TimerClock(
          loop, [this] { TimerClockTimer(); }, 1000, false),
      loop_(loop) {}

TXVelmoriaService::~TXVelmoriaService() = default;

JobCtrl_Table& TXVelmoriaService::JobCtrl() {
  TDM* dm = DM();
  if (!dm) throw EVelmError("The data module does not exist");
  return dm->JobCtrl();
}

void TXVelmoriaService::OpenJobRow() {
  JobCtrl_Table& table = JobCtrl();
  table.OpenJobCtrl(Globals().ServerType, Globals().SharedFolder);
  table.LockTimeout = kRowLockWaitSecs;
  row_found_ = table.FindKey({JobCode});
}

// The job writes only its own row: the table's current record must be it.
bool TXVelmoriaService::RowPositioned() {
  JobCtrl_Table& table = JobCtrl();
  if (!table.Active() || JobCode.empty()) return false;
  try {
    if (SameText(Trim(table.vStr("CODE")), JobCode)) return true;
  } catch (const EVelmError&) {
    // no current record
  }
  return table.FindKey({JobCode});
}

// --- start and stop -----------------------------------------------------------

void TXVelmoriaService::ServiceStart() {
  GlobalSettings& g = Globals();
  g.Unattended = true;
  Starting = true;
  try {
    LastDay = TodayStr();
    JobCode = g.ExeName;
    OpenTableEngine();
    if (g.Source == "1") OpenAdsConnection();
    // One process runs a job code, on whichever machine of the tables it is.
    std::string holder;
    job_hold_ = TableEngine().HoldName("job " + JobCode, holder);
    if (!job_hold_) {
      Starting = false;
      RunningElsewhere(JobCode + " is already running as " + holder + "; not started again");
      return;
    }

    OpenJobRow();
    if (!row_found_) {
      Starting = false;
      FatalError("Job code not found in JobCtrl file- " + JobCode);
      return;
    }
    JobCtrl_Table& table = JobCtrl();
    table.Edit();
    table.sStr("PID", g.ProcessIdText);
    table.Post();

    RunSecsValue = static_cast<int32_t>(table.vInt("RunSecs"));
    // A negative interval would make the timer spin; treat it like 0.
    if (RunSecsValue <= 0) RunSecsValue = kDefaultRunSecs;

    ComLog().Reset();
    ComLog().Open(g.LogsFolder + JobCode, DateToYMD(TodayStr()));
    // When the job is named as its program, the start entry that follows
    // ("Started VMREMDIST  VERSION=...") says this and more: one is enough.
    if (!SameText(JobCode, g.ExeName)) ComLog().Info("", "Started " + JobCode);

    SourcePath = JobSourcePath(table.vStr("sourcepath"), g.RootFolder);
    SourceMask = table.vStr("sourcemask");
    if (!SourcePath.empty()) ForceDir(SourcePath);

    InitJob();
    // A job that stopped itself in InitJob has said why; it does not start.
    if (!fatal_stop_) StartJob();
  } catch (const std::exception& e) {
    StartupFailed(e.what(), ClassifyStartFailure(e));
  } catch (...) {
    StartupFailed("Unknown exception during start", StartFailureKind::kAdministrator);
  }
  Starting = false;
}

// A start that cannot finish must not leave a service that looks alive and
// does nothing: the failure is reported and the service stops.
void TXVelmoriaService::StartupFailed(const std::string& message, StartFailureKind kind) {
  Starting = false;
  if (DM()) CancelPendingEdit(JobCtrl());
  try {
    FatalError("Start failed: " + message);
  } catch (...) {
  }
  fatal_stop_ = true;
  start_failure_reason_ = message;
  start_failure_kind_ = kind;
  exit_status_ = StartFailureExitStatus(kind);
  // Without the day's log the status routine writes nothing; the row is ours,
  // so mark it stopped all the same.
  if (row_found_ && !ComLog().IsOpen()) {
    try {
      WriteStatus(jsStop, "", 1);
    } catch (...) {
    }
  }
}

// Another process has the job code (another machine that runs a program of
// the same name): this one ends without writing the row, which is that one's.
void TXVelmoriaService::RunningElsewhere(const std::string& message) {
  running_elsewhere_ = true;
  fatal_stop_ = true;
  exit_status_ = kExitAlreadyRunning;
  if (!StderrIsJournal()) std::fprintf(stderr, "%s\n", message.c_str());
  try {
    ComLog().Error("ServiceStart", message);
  } catch (...) {
    // The journal and the error file have it already.
  }
  StopJob(true);
}

void TXVelmoriaService::ServiceStop() {
  TimerRun.SetEnabled(false);
  TimerClock.SetEnabled(false);
  StopJob(false);
}

void TXVelmoriaService::FatalError(const std::string& text) {
  fatal_stop_ = true;
  if (!job_started_) {
    // The host reports a failed start, on standard error too.
    exit_status_ = kExitUnusable;
    if (start_failure_reason_.empty()) start_failure_reason_ = text;
  } else if (isatty(STDERR_FILENO)) {
    // Run by hand, the operator sees why it ended (under systemd the error
    // entry below reaches the journal).
    std::fprintf(stderr, "%s: %s\n", JobCode.c_str(), AdminText(text).c_str());
  }
  try {
    ComLog().Error("FatalError", text);
  } catch (...) {
    StopJob(true);
    throw;
  }
  StopJob(true);
}

void TXVelmoriaService::StartJob() {
  StopRequested = false;
  job_stopped_ = false;
  SetJobStatus(jsStart);
  SecondsCount = 0;
  LastTick = TickCount();
  job_started_ = true;
  ArmRunTimer(kFirstRunDelayMs);
  TimerClock.SetEnabled(true);
}

void TXVelmoriaService::StopJob(bool self_stop) {
  StopRequested = false;
  // The timers stop and the stop request goes out even when the status write
  // fails; the failure is passed on afterwards.
  std::exception_ptr failure;
  try {
    SetJobStatus(jsStop);
  } catch (...) {
    failure = std::current_exception();
  }
  job_stopped_ = true;
  TimerRun.SetEnabled(false);
  TimerClock.SetEnabled(false);
  if (self_stop && controller_) controller_(kServiceControlStop);
  if (failure) std::rethrow_exception(failure);
}

// --- the run timer ---------------------------------------------------------------

void TXVelmoriaService::ArmRunTimer(int interval_ms) {
  if (job_stopped_) return;
  TimerRun.SetInterval(interval_ms);
  TimerRun.SetEnabled(true);
}

void TXVelmoriaService::BackToServer() {
  if (!job_stopped_) SetJobStatus(jsIdle);
  JobCtrl_Table& table = JobCtrl();
  table.Refresh();
  bool stop_flag = RowPositioned() && table.vBool("stopflag");
  if (StopRequested || stop_flag) TimerRun.SetInterval(kStopSoonMs);
  if (!job_stopped_) TimerRun.SetEnabled(true);
}

void TXVelmoriaService::RunAgainSoon() {
  ArmRunTimer(kRunAgainSoonMs);
}

void TXVelmoriaService::TimerRunTimer() {
  TimerRun.SetEnabled(false);
  TimerRun.SetInterval(RunSecsValue * 1000);
  in_run_ = true;
  OnUnwind recover([this] {
    in_run_ = false;
    RecoverFromFault();
  });

  bool run = false;
  try {
    run = RunTickSteps();
  } catch (const std::exception& e) {
    RecordTickFailure(e.what());
  } catch (...) {
    RecordTickFailure("Unknown exception in the run tick");
  }
  if (run) {
    try {
      RunJob();
    } catch (const std::exception& e) {
      // Whatever its class, a run's failure is left in the row, not only the system log.
      TimerRun.SetEnabled(!job_stopped_);
      RecordFailure(e.what());
    } catch (...) {
      TimerRun.SetEnabled(!job_stopped_);
      RecordFailure("Unknown exception in the run");
    }
  }
  in_run_ = false;
  RunPendingReload();
}

// --- reload --------------------------------------------------------------------------

void TXVelmoriaService::RequestReload(std::function<void()> reload) {
  reload_pending_ = std::move(reload);
  // Inside a run (or a start-up that pumps the loop) the reload waits, so that
  // no run sees its settings change halfway.
  if (!in_run_ && job_started_ && !Starting) RunPendingReload();
}

void TXVelmoriaService::RunPendingReload() {
  if (!reload_pending_) return;
  std::function<void()> reload = std::move(reload_pending_);
  reload_pending_ = nullptr;
  if (job_stopped_ || ServiceStopping()) return;
  reload();
}

std::vector<std::string> TXVelmoriaService::Reload() {
  JobCtrl_Table& table = JobCtrl();
  table.Refresh();
  if (!RowPositioned()) throw EVelmError("Job code not found in JobCtrl file- " + JobCode);
  return ReloadJob();
}

std::vector<std::string> TXVelmoriaService::ReloadJob() {
  JobCtrl_Table& table = JobCtrl();
  int32_t run_secs = static_cast<int32_t>(table.vInt("RunSecs"));
  if (run_secs <= 0) run_secs = kDefaultRunSecs;
  const std::string source_path = JobSourcePath(table.vStr("sourcepath"), Globals().RootFolder);
  const std::string source_mask = table.vStr("sourcemask");
  if (!source_path.empty()) ForceDir(source_path);

  std::vector<std::string> changes;
  auto note = [&changes](const char* name, const std::string& before, const std::string& after) {
    if (before != after) {
      changes.push_back(std::string(name) + " " + (before.empty() ? "(none)" : before) + " -> " +
                        (after.empty() ? "(none)" : after));
    }
  };
  note("RunSecs", IntToStr(RunSecsValue), IntToStr(run_secs));
  note("sourcepath", SourcePath, source_path);
  note("sourcemask", SourceMask, source_mask);
  // An idle wait starts again with the new interval; a shorter one the run
  // chose (a stop pending, work waiting) stays.
  const bool idle_wait =
      TimerRun.Enabled() && !in_run_ && TimerRun.Interval() == RunSecsValue * 1000;
  RunSecsValue = run_secs;
  SourcePath = source_path;
  SourceMask = source_mask;
  if (idle_wait) ArmRunTimer(RunSecsValue * 1000);
  return changes;
}

bool TXVelmoriaService::StopFlagRaised() {
  const auto now = std::chrono::steady_clock::now();
  if (StopRequested || now - stop_flag_read_ < kStopFlagReadEvery) return StopRequested;
  stop_flag_read_ = now;
  try {
    JobCtrl_Table& table = JobCtrl();
    table.Refresh();
    if (RowPositioned() && table.vBool("stopflag")) StopRequested = true;
  } catch (const std::exception&) {
    // A row that cannot be read now is read again at the next step or tick.
  }
  return StopRequested;
}

// The tick's own steps before the run; false when the tick ends here.
bool TXVelmoriaService::RunTickSteps() {
  if (ServiceStopping()) return false;
  if (job_hold_) {
    // Taken again after a lost connection, unless another process has it now.
    try {
      job_hold_->Keep();
    } catch (const EAdsDatabaseError& e) {
      if (e.code() != ads_code::kTableInUse) throw;
      RunningElsewhere(JobCode + " stops: " + e.what());
      return false;
    }
  }
  JobCtrl_Table& table = JobCtrl();
  table.SetAdsDateFormat();
  // Read the operator's flag as it is on disk, so the next tick sees it.
  table.Refresh();
  if (RowPositioned() && table.vBool("stopflag")) StopRequested = true;
  if (StopRequested) {
    if (CanStop()) {
      StopJob(true);
    } else {
      ArmRunTimer(kStopSoonMs);  // ask again shortly rather than never
    }
    return false;
  }
  DailyRollover();
  SetJobStatus(jsRunning);
  return true;
}

void TXVelmoriaService::DailyRollover() {
  const std::string today = TodayStr();
  if (LastDay == today || IsBlank(today)) return;
  TComLog& log = ComLog();
  const std::string folder = log.LogFolder();
  log.Close();
  try {
    PurgeTables(folder, "*.adt", 60);
    NewDay();
  } catch (...) {
    // Old logs that stay behind do no harm; the new day's log matters.
  }
  log.Open(folder, DateToYMD(today));
  LastDay = today;
}

void TXVelmoriaService::RecordTickFailure(const std::string& message) {
  RecordFailure(message);
  ArmRunTimer(RunSecsValue * 1000);
}

void TXVelmoriaService::RecordFailure(const std::string& message) {
  try {
    if (ComLog().IsOpen()) {
      SetJobStatus(jsError, message);
    } else {
      ComLog().Error("TimerRunTimer", message);  // reaches the error file
    }
  } catch (const std::exception& e) {
    StatusNotWritten(jsError, message, e.what());
  } catch (...) {
    LogError("TimerRunTimer", "", message, -1, 2);
  }
}

// The row could not take a transition (the database server away, the row
// held by another program): a failure is still told in the journal (folded
// while it repeats), the error file and the status line, and so is the
// row's own failure.
void TXVelmoriaService::StatusNotWritten(TJobStatusKind kind, const std::string& text,
                                         const std::string& why) {
  auto tell = [this](const std::string& failure) {
    AdminLog().Report(LOG_ERR, failure);
    LogError("SetJobStatus", "", failure, -1, 2);
    NotifyJobStatus(jsError, failure);
  };
  if (kind == jsError) tell(text);
  if (why != text) tell("The job row of " + JobCode + " cannot be written: " + why);
}

void TXVelmoriaService::RecoverFromFault() {
  if (!job_started_ || job_stopped_ || in_run_ || TimerRun.Enabled() || ServiceStopping()) return;
  ArmRunTimer(RunSecsValue * 1000);
}

// --- heartbeat ---------------------------------------------------------------------

void TXVelmoriaService::TimerClockTimer() {
  if (Busy || TimerRun.Enabled()) return;
  const int secs = ElapsedSecs();
  if (RunSecsValue <= 0 || secs % RunSecsValue != 0) return;
  Busy = true;
  JobCtrl_Table* table = nullptr;
  try {
    table = &JobCtrl();
    if (RowPositioned()) {
      table->Edit();
      table->sStr("activedate", TodayStr());
      table->sStr("activetime", NowTimeStr());
      table->sBool("loaded", true);
      table->Post();
    }
  } catch (...) {
    // The next multiple of the interval tries again.
    if (table) CancelPendingEdit(*table);
  }
  Busy = false;
}

int TXVelmoriaService::ElapsedSecs() {
  return ElapsedSecsAt(TickCount());
}

int TXVelmoriaService::ElapsedSecsAt(uint32_t now) {
  int64_t elapsed = static_cast<int64_t>(now) - static_cast<int64_t>(LastTick);
  if (elapsed < 0) elapsed = now;  // the tick counter wrapped
  if (elapsed >= 1000) {
    SecondsCount += static_cast<int32_t>(elapsed / 1000);
    LastTick = now;
  }
  return SecondsCount;
}

// --- status --------------------------------------------------------------------------

void TXVelmoriaService::SetJobStatus(TJobStatusKind kind, const std::string& text, int count) {
  if (running_elsewhere_) return;
  JobCtrl_Table& table = JobCtrl();
  if (!table.Active()) OpenJobRow();
  if (Busy || !ComLog().IsOpen()) return;
  WriteStatus(kind, text, count);
}

bool TXVelmoriaService::RecordOutcomes(int transactions, const std::string& transaction_text,
                                       int errors, const std::string& last_error) {
  if (transactions <= 0 && errors <= 0) return true;
  JobCtrl_Table& table = JobCtrl();
  if (!table.Active()) OpenJobRow();
  if (Busy || !ComLog().IsOpen() || !RowPositioned()) return false;
  Busy = true;
  try {
    table.Edit();
  } catch (...) {
    Busy = false;
    return false;
  }
  try {
    if (transactions > 0) ApplyStatus(jsTransaction, transaction_text, transactions);
    if (errors > 0) {
      ApplyStatus(jsError, last_error, 1);
      table.sInt("errortotal", table.vInt("errortotal") + errors - 1);
    }
    if (table.State() == DatasetState::kEdit) table.PostRec();
  } catch (...) {
    Busy = false;
    CancelPendingEdit(table);
    throw;
  }
  Busy = false;
  if (transactions > 0) NotifyJobStatus(jsTransaction, transaction_text);
  if (errors > 0) NotifyJobStatus(jsError, last_error);
  return true;
}

void TXVelmoriaService::WriteStatus(TJobStatusKind kind, const std::string& text, int count) {
  JobCtrl_Table& table = JobCtrl();
  if (!RowPositioned()) return;
  // Busy already while waiting for the record lock: the wait pumps the loop,
  // and a heartbeat must not start a second wait for the same record.
  Busy = true;
  try {
    table.Edit();
  } catch (const std::exception& e) {
    // The row stays as it was; the next transition writes again.
    Busy = false;
    StatusNotWritten(kind, text, e.what());
    return;
  } catch (...) {
    Busy = false;
    return;
  }
  try {
    ApplyStatus(kind, text, count);
    if (table.State() == DatasetState::kEdit) table.PostRec();
  } catch (...) {
    Busy = false;
    CancelPendingEdit(table);
    throw;
  }
  Busy = false;

  const GlobalSettings& g = Globals();
  switch (kind) {
    case jsTransaction:
      if (!IsBlank(text)) ComLog().Info("", text);
      break;
    case jsError:
      ComLog().Error("SetJobStatus", text);
      break;
    case jsStart:
      ComLog().SetSource(kLogSourceNone, false);
      ComLog().Info("", "Started " + g.ExeName + "  VERSION=" + kJobVersion +
                            "  EXEDATE=" + g.ExeDate + "  PID=" + g.ProcessIdText);
      break;
    case jsStop:
      ComLog().SetSource(kLogSourceNone, false);
      ComLog().Info("", "Stopped");
      break;
    case jsRunning:
    case jsIdle:
      break;
  }
  NotifyJobStatus(kind, text);
}

void TXVelmoriaService::ApplyStatus(TJobStatusKind kind, const std::string& text, int count) {
  JobCtrl_Table& t = JobCtrl();
  const GlobalSettings& g = Globals();
  const std::string date = TodayStr();
  const std::string time = NowTimeStr();
  const bool count_sources = !SourcePath.empty() && !SourceMask.empty();
  auto active_now = [&] {
    t.sStr("activedate", date);
    t.sStr("activetime", time);
  };

  switch (kind) {
    case jsTransaction:
      t.sStr("trandate", date);
      t.sStr("trantime", time);
      t.sStr("trandesc", text);
      active_now();
      t.sInt("trantotal", t.vInt("trantotal") + count);
      break;
    case jsError:
      t.sStr("errordate", date);
      t.sStr("errortime", time);
      t.sStr("errordesc", text);
      try {
        t.sInt("errortotal", t.vInt("errortotal") + 1);
      } catch (...) {
      }
      active_now();
      break;
    case jsStart:
      t.sStr("status", "Started");
      t.Clear("stopdate");
      t.sStr("stoptime", "");
      t.sStr("logpath", g.LogsFolder + JobCode);
      active_now();
      t.sStr("pid", g.ProcessIdText);
      t.sBool("stopflag", false);
      if (Starting) {
        t.sStr("startdate", date);
        t.sStr("starttime", time);
        t.Clear("trandate");
        t.sStr("trantime", "");
        t.Clear("errordate");
        t.sStr("errortime", "");
        t.sStr("errordesc", "");
        t.sInt("trantotal", 0);
        t.sInt("errortotal", 0);
        t.sInt("SrcFiles", 0);
        if (count_sources) t.sInt("SrcFiles", CountFiles(SourcePath + SourceMask));
      }
      break;
    case jsRunning:
      t.sStr("status", text.empty() ? std::string("Running") : text);
      active_now();
      t.sStr("pid", g.ProcessIdText);
      break;
    case jsIdle:
      t.sStr("status", "Idle");
      active_now();
      t.sStr("pid", g.ProcessIdText);
      if (t.vInt("SrcFiles") > 0 && count_sources) {
        t.sInt("SrcFiles", CountFiles(SourcePath + SourceMask));
      }
      break;
    case jsStop:
      t.sStr("status", "Stopped");
      t.sStr("stopdate", date);
      t.sStr("stoptime", time);
      t.Clear("activedate");
      t.sStr("activetime", "");
      t.sBool("responding", false);
      t.sBool("stopflag", false);
      t.sStr("pid", "");
      break;
  }
}

// What systemctl status shows: a failure stays shown until a run goes
// through without one, so a service that fails every run does not look idle.
void TXVelmoriaService::NotifyJobStatus(TJobStatusKind kind, const std::string& text) {
  const std::string now = NowTimeStr().substr(0, 5);
  switch (kind) {
    case jsStart:
      PublishHealth(kind);
      NotifyStatus("Started");
      return;
    case jsStop:
      NotifyStatus("Stopped");
      return;
    case jsRunning:
      run_failed_ = false;
      break;
    case jsTransaction:
      last_delivery_ = now;
      break;
    case jsError:
      run_failed_ = true;
      if (failing_since_.empty()) failing_since_ = now;
      last_error_ = ReadableReason(text);
      break;
    case jsIdle:
      if (!run_failed_ && !failing_since_.empty()) {
        AdminLog().Recovered(JobCode +
                             " recovered: a run went through without an error (failing since " +
                             failing_since_ + ": " + last_error_ + ")");
        failing_since_.clear();
        last_error_.clear();
      }
      break;
  }
  PublishHealth(kind);
  NotifyStatus(StatusLine(kind, text));
}

// Written only when it changed, and never in the way of the run: the status
// line and the row still say what a file that cannot be written would.
void TXVelmoriaService::PublishHealth(TJobStatusKind kind) {
  if (Globals().LogsFolder.empty()) return;
  const std::string path = JobHealthFile(Globals().LogsFolder, JobCode);
  const int64_t now = SystemClock().Now();
  if (kind == jsStart) {
    JobHealth before;
    if (LoadJobHealth(path, before)) health_.last_good_run = before.last_good_run;
    health_.pid = Globals().ProcessIdText;
  }
  if (failing_since_.empty()) {
    health_.failing_since = 0;
    health_.reason.clear();
  } else {
    if (health_.failing_since == 0) health_.failing_since = now;
    health_.reason = last_error_;
  }
  if (kind == jsIdle && !run_failed_) health_.last_good_run = now;
  const std::string text = EncodeJobHealth(health_);
  if (text == health_written_) return;
  try {
    SaveJobHealth(path, health_);
    health_written_ = text;
  } catch (const std::exception&) {
  }
}

std::string TXVelmoriaService::StatusLine(TJobStatusKind kind, const std::string& text) const {
  if (!failing_since_.empty()) return "Failing since " + failing_since_ + ": " + last_error_;
  if (kind == jsRunning) return text.empty() ? std::string("Running") : text;
  if (last_delivery_.empty()) return "Idle, no delivery yet";
  return "Idle, last delivery " + last_delivery_;
}

}  // namespace velm
