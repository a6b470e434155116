// TXVelmoriaService: the generic background job around its JobCtrl row. It
// finds the row, opens the day's log, runs the job on a timer, keeps a
// heartbeat in the row while a run is in progress, records every status
// transition in the row and the log, rolls the log over at midnight, and stops
// on the operator's stop flag or on a fatal error. A job class derives from it
// and supplies InitJob / RunJob (and, if needed, CanStop / NewDay).
//
// Everything here runs on the main loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/JobHealth.h"
#include "platform/EventLoop.h"
#include "service/ExitStatus.h"
#include "service/StartFailure.h"

namespace velm {

class AdsNameHold;
class JobCtrl_Table;

enum TJobStatusKind { jsStart, jsRunning, jsIdle, jsStop, jsTransaction, jsError };

// The control code a job passes to its controller to stop its own service.
constexpr int kServiceControlStop = 1;

// Text of the version the job writes into its "Started" entry.
extern const char kJobVersion[];

class TXVelmoriaService {
 public:
  explicit TXVelmoriaService(EventLoop& loop);
  virtual ~TXVelmoriaService();  // ServiceDestroy
  TXVelmoriaService(const TXVelmoriaService&) = delete;
  TXVelmoriaService& operator=(const TXVelmoriaService&) = delete;

  // --- the service's handlers (called by the host) ---
  virtual void ServiceStart();
  virtual void ServiceStop();
  // Display name (the unit's key name is ServiceInstall's).
  virtual std::string DisplayName() const { return "VelmoriaService"; }

  // --- the four job operations and the controller hook ---
  // Forwards a control code to the one service object; the host installs the
  // procedure that queues a stop request on the main loop.
  using Controller = std::function<void(int code)>;
  void SetController(Controller controller) { controller_ = std::move(controller); }
  virtual bool CanStop() { return true; }
  virtual void InitJob() {}
  virtual void NewDay() {}
  virtual void RunJob() { BackToServer(); }

  // --- job operations for the derived job ---
  void SetJobStatus(TJobStatusKind kind, const std::string& text = "", int count = 1);
  // The transactions and errors of several instructions in one edit of the
  // row, as SetJobStatus would leave it after each (`last_error`: the text of
  // the last error). The log entries are the caller's. False, and nothing
  // written, when the row cannot be edited now: the caller keeps the counts.
  bool RecordOutcomes(int transactions, const std::string& transaction_text, int errors,
                      const std::string& last_error);
  void FatalError(const std::string& text);
  void StartJob();
  void StopJob(bool self_stop);
  int ElapsedSecs();
  // ElapsedSecs with the tick count given (tests drive the wrap with it).
  int ElapsedSecsAt(uint32_t now);
  void BackToServer();
  void RunAgainSoon();

  // --- timer handlers ---
  void TimerRunTimer();
  void TimerClockTimer();

  // True once the process has been asked to stop (by the service manager or
  // itself); long work of a run should wind up when it sees this.
  bool ServiceStopping() const { return loop_.QuitRequested(); }
  // The operator's stop flag as the row holds it now (read at most four
  // times a second); a raised flag sets StopRequested. Long work of a
  // run asks between its steps, the run tick before each run.
  bool StopFlagRaised();
  // After a handler on the main loop let an exception escape: make sure the
  // job keeps running (the run timer armed unless the job stopped).
  void RecoverFromFault();
  // A fatal error stopped the job (the process ends with a failure status).
  bool FatalStop() const { return fatal_stop_; }
  // The start-up failed: the job never started. Its reason, and whether an
  // administrator must mend it or it may pass by itself.
  bool StartFailed() const { return fatal_stop_ && !job_started_ && !running_elsewhere_; }
  const std::string& StartFailureReason() const { return start_failure_reason_; }
  StartFailureKind StartFailure() const { return start_failure_kind_; }

  // A reload request (SIGHUP): `reload` runs now when the job is between
  // runs, else when the run in progress ends; requests made before then are
  // one reload. Dropped once the job stops.
  void RequestReload(std::function<void()> reload);
  // Reads the job's row again and takes its parameters; returns what changed,
  // in words. Raises, changing nothing, when the row or a parameter cannot be
  // used, so the job goes on with what it had.
  std::vector<std::string> Reload();
  // The process's exit status once the job has stopped: 0 after a stop
  // request; after a fatal error kExitUnusable or kExitPassing (before the
  // job started, by StartFailure) or kExitFatal; or what the job chose with
  // SetExitStatus.
  int ExitStatus() const { return fatal_stop_ && exit_status_ == 0 ? kExitFatal : exit_status_; }
  // A run is in progress (the run tick has not returned yet).
  bool InRun() const { return in_run_; }

  // Fields, in the order the job service has always had them.
  Timer TimerRun;
  Timer TimerClock;
  std::string JobCode;
  std::string SourcePath;
  std::string SourceMask;
  std::string LastDay;
  int32_t RunSecsValue = 10;
  bool Busy = false;
  uint32_t LastTick = 0;
  bool Starting = false;
  bool StopRequested = false;
  int32_t SecondsCount = 0;

 protected:
  JobCtrl_Table& JobCtrl();
  void SetExitStatus(int status) { exit_status_ = status; }
  EventLoop& Loop() { return loop_; }
  // The job's part of Reload, called with the row just read: a job reads and
  // checks its own parameters first (raising before it changes anything),
  // then calls this, which takes RunSecs, sourcepath and sourcemask.
  virtual std::vector<std::string> ReloadJob();

 private:
  void OpenJobRow();
  bool RowPositioned();
  std::chrono::steady_clock::time_point stop_flag_read_{};
  void ApplyStatus(TJobStatusKind kind, const std::string& text, int count);
  void WriteStatus(TJobStatusKind kind, const std::string& text, int count);
  bool RunTickSteps();
  void DailyRollover();
  void RecordTickFailure(const std::string& message);
  void RecordFailure(const std::string& message);
  void StatusNotWritten(TJobStatusKind kind, const std::string& text, const std::string& why);
  void RunningElsewhere(const std::string& message);
  void StartupFailed(const std::string& message, StartFailureKind kind);
  void RunPendingReload();
  void ArmRunTimer(int interval_ms);
  void NotifyJobStatus(TJobStatusKind kind, const std::string& text);
  std::string StatusLine(TJobStatusKind kind, const std::string& text) const;
  void PublishHealth(TJobStatusKind kind);

  EventLoop& loop_;
  Controller controller_;
  bool row_found_ = false;
  bool job_started_ = false;
  bool job_stopped_ = false;
  bool fatal_stop_ = false;
  bool in_run_ = false;
  int exit_status_ = 0;
  // The job code, held while the job runs; another process holds it.
  std::unique_ptr<AdsNameHold> job_hold_;
  bool running_elsewhere_ = false;
  std::string start_failure_reason_;
  StartFailureKind start_failure_kind_ = StartFailureKind::kAdministrator;
  std::function<void()> reload_pending_;
  // For systemd's status line: since when runs fail (hh:mm, empty while they
  // do not), the last failure in words, the time of the last delivery.
  bool run_failed_ = false;
  std::string failing_since_;
  std::string last_error_;
  std::string last_delivery_;
  // The same failing state for jobctl, and the file's content as last written.
  JobHealth health_;
  std::string health_written_;
};

// SourcePath from the row's sourcepath: "\" as "/", a trailing "/", and
// "%ROOT%/" (any case) replaced by `root_folder`; empty for an empty field.
std::string JobSourcePath(const std::string& sourcepath, const std::string& root_folder);

}  // namespace velm
