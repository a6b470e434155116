/*
 * Entry point of the vmremdist process: ServiceMain rejects unknown arguments, then picks one
 * action by a fixed order of checks (help, version, --check-config, --set, /install, /uninstall)
 * and otherwise runs the service. RunService sets up signal handling for the control thread, the
 * globals and the single-instance lock, then builds the data module, the event loop and the
 * service from the factory. Stop and reload requests from the control thread and from the service
 * are posted onto that loop, a watchdog timer pings from it, and ServiceStart, loop.Run and
 * ServiceStop follow in that order. Start-up failures become an exit status through
 * ReportStartFailure, except a lock held by another instance, which exits with 75.
 */
#include "service/ServiceHost.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "config/CheckConfig.h"
#include "config/SettingsChanges.h"
#include "config/uGlobal.h"
#include "db/uDM.h"
#include "log/uAdminLog.h"
#include "log/uCommLog.h"
#include "platform/EventLoop.h"
#include "platform/InstanceLock.h"
#include "platform/ServiceControl.h"
#include "platform/SystemJournal.h"
#include "server/uHTTPClient.h"
#include "service/Preflight.h"
#include "service/ServiceInstall.h"
#include "service/StartFailure.h"
#include "service/XService.h"
#include "util/CommandLine.h"
#include "util/Environment.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/VelmError.h"
#include "util/uLogFile.h"

namespace velm {

namespace {

// Printed to standard output for --help, and to standard error after an unknown option or
// argument.
const char kUsage[] =
    "Usage: vmremdist [/RootPath=FOLDER] [/HostURL=URL] [/Source=KIND]\n"
    "       vmremdist --check-config [--online] [/RootPath=FOLDER] [/Source=KIND]\n"
    "       vmremdist --set HostURL=URL [--for-unit [--unit-dir=DIR]] [/RootPath=FOLDER]\n"
    "       vmremdist /install [/RootPath=FOLDER] [/Source=KIND] [--unit-dir=DIR]\n"
    "                          [--keys-file=PATH]\n"
    "       vmremdist /uninstall [--unit-dir=DIR]\n"
    "       vmremdist --help | --version\n"
    "\n"
    "Velmoria Service - Remote Distribution. Without an action the program runs the\n"
    "service in the foreground (under systemd: XVMRemDist.service) until it gets\n"
    "SIGTERM or SIGINT, or until the stop flag of its JobCtrl row is set. One\n"
    "instance runs per installation. SIGHUP (systemctl reload) reads the settings,\n"
    "the keys and the row's parameters again, between two runs.\n"
    "\n"
    "  /RootPath=FOLDER   root of the installation (default: the folder above the\n"
    "                     program's bin folder)\n"
    "  /HostURL=URL       address of the central web server for this run (also\n"
    "                     stored in the local settings of the calling account)\n"
    "  /Source=KIND       installation kind 1, 2 or 3 (default: system.ini)\n"
    "  --check-config     check the installation without changing anything; exit\n"
    "                     78 and say what is wrong when it is unusable\n"
    "  --online           with --check-config: also connect to the central server\n"
    "                     and ask for the first site's file list\n"
    "  --set HostURL=URL  store the central server's address in the local settings\n"
    "  --for-unit         with --set: in the local settings the installed unit\n"
    "                     reads (its Environment=AppData=), not the caller's\n"
    "  /install           write the systemd unit XVMRemDist.service\n"
    "  /uninstall         remove the systemd unit\n"
    "  --unit-dir=DIR     folder of the unit (default /etc/systemd/system/, or\n"
    "                     $VELM_SYSTEMD_UNIT_DIR)\n"
    "  --keys-file=PATH   keys file handed to the service as a credential (default:\n"
    "                     velmoria.keys found like ads.ini, else\n"
    "                     /etc/velmoria/velmoria.keys)\n"
    "\n"
    "Exit status:\n"
    "   0  stopped by SIGTERM/SIGINT or by the operator's stop flag; an action done\n"
    "   1  the job stopped on a fatal error while running (see the journal)\n"
    "   2  wrong usage (unknown option or stray argument)\n"
    "   3  did not stop within the stop time-out and was ended\n"
    "  69  the start failed for a reason that may pass by itself (a full disk, a lock\n"
    "      held by another program, a database server not up yet); systemd\n"
    "      starts the service again\n"
    "  75  another instance is already running for this installation\n"
    "  77  the central server told the service to stop (INACTIVE or EXCLUDED)\n"
    "  78  the installation is unusable (missing ads.ini, job row, HostURL, ...;\n"
    "      the reason is on standard error and in the journal); not restarted\n";

bool IsOption(const std::string& arg, const char* name) {
  return SameText(arg, name);
}

bool HasOption(const std::vector<std::string>& params, const char* name) {
  for (const std::string& p : params) {
    if (IsOption(p, name)) return true;
  }
  return false;
}

// Drops every occurrence of the option; ServiceMain applies it twice to remove both check flags.
std::vector<std::string> Without(const std::vector<std::string>& params, const char* name) {
  std::vector<std::string> rest;
  for (const std::string& p : params) {
    if (!IsOption(p, name)) rest.push_back(p);
  }
  return rest;
}

// Compares only the prefix's length, so a shorter argument never matches and the value after the
// prefix is not checked here.
bool StartsWithText(const std::string& arg, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return arg.size() >= n && SameText(arg.substr(0, n), prefix);
}

// Every argument must be one this program knows: a mistyped switch
// ("/HostURL https://x/", "-c") must not start the service as if it were absent.
std::string UnknownArgument(const std::vector<std::string>& params) {
  // Flags must match the whole argument; valued switches need only their prefix, so "/HostURL="
  // with nothing after it still passes this check.
  static const char* const kFlags[] = {"--help",         "-h",       "/?",       "--version",
                                       "--check-config", "--online", "/install", "/uninstall",
                                       "--for-unit"};
  static const char* const kValued[] = {
      "/RootPath=", "/HostURL=", "/Source=", "--unit-dir=", "--keys-file="};
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& p = params[i];
    bool known = false;
    for (const char* f : kFlags) known = known || IsOption(p, f);
    for (const char* v : kValued) known = known || StartsWithText(p, v);
    // --set takes the next argument as its NAME=VALUE without checking it; a --set that is the
    // last argument has no value and is returned as unknown.
    if (IsOption(p, "--set") && i + 1 < params.size()) {
      ++i;  // its NAME=VALUE
      known = true;
    }
    // Only the first unknown argument is reported.
    if (!known) return p;
  }
  return "";
}

std::string ProgramName() {
  const std::string name = FileNameOf(ProgramFile());
  // Falls back to the fixed name when the program file gives no file name.
  return name.empty() ? std::string("vmremdist") : name;
}

// A start-up that failed: why (unless the job's log already sent it to the
// journal), whether it may pass, and what to do; in the journal, on standard
// error and in systemd's status line. Returns the exit status.
int ReportStartFailure(const std::string& reason, StartFailureKind kind, bool reason_logged) {
  const std::string readable = AdminText(reason);
  const std::string next = ProgramName() + " did not start. " + StartFailureHint(kind);
  // reason_logged avoids a second journal entry for a reason the job's own log has already sent
  // there.
  if (!reason_logged) SystemLog(LOG_ERR, readable);
  // A failure that may pass by itself is logged as a warning, since systemd restarts the unit
  // after it.
  SystemLog(kind == StartFailureKind::kPassing ? LOG_WARNING : LOG_ERR, next);
  NotifyStatus("Start failed: " + ReadableReason(reason));
  // When standard error already goes to the journal, writing there too would repeat both lines in
  // it.
  if (!StderrIsJournal()) std::cerr << ProgramName() << ": " << readable << "\n" << next << "\n";
  return StartFailureExitStatus(kind);
}

StartFailureKind KindOf(const std::exception_ptr& failure) {
  // With no exception kept, and for exceptions not derived from std::exception, the failure is
  // treated as the administrator's to mend.
  if (!failure) return StartFailureKind::kAdministrator;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return ClassifyStartFailure(e);
  } catch (...) {
  }
  return StartFailureKind::kAdministrator;
}

std::string JoinChanges(const std::vector<std::string>& changes) {
  std::string text;
  // Joins with "; ", e.g. {"a", "b"} gives "a; b", and {} gives "".
  for (const std::string& c : changes) text += (text.empty() ? "" : "; ") + c;
  return text;
}

// SIGHUP, between two runs: the settings and keys, then the job's parameters.
// Whatever cannot be used leaves everything as it was; the journal says what
// changed, or why nothing did.
void ReloadService(TXVelmoriaService& service, const std::vector<std::string>& params) {
  NotifyReloading("Reloading the settings");
  // Keeps the settings in use as before(), so that Rollback can restore them and the changes can
  // be described against them.
  GlobalsReread reread(ProgramFile(), params);
  std::string outcome;
  int priority = LOG_NOTICE;
  try {
    // A failed reread takes the same rollback path as any exception below.
    if (!reread.result().ok) throw EVelmError(reread.result().message);
    GlobalSettings& g = Globals();
    // Carried over before the comparison, so that process state is not reported as a change.
    KeepProcessState(reread.before(), g);
    std::vector<std::string> changes = DescribeSettingsChanges(reread.before(), g);
    const std::vector<std::string> kept = KeepStartOnlySettings(reread.before(), g);
    // The order of the message: changes of the settings, then of the job's parameters, then the
    // start-only settings that were kept.
    for (const std::string& c : service.Reload()) changes.push_back(c);
    changes.insert(changes.end(), kept.begin(), kept.end());
    outcome = changes.empty() ? "Reloaded: nothing changed" : "Reloaded: " + JoinChanges(changes);
  } catch (const std::exception& e) {
    reread.Rollback();
    priority = LOG_ERR;
    outcome = "Reload refused, the settings in use stay: " + AdminText(e.what());
  }
  SystemLog(priority, outcome);
  // Sent whether the reload worked or was refused, which ends the reloading state announced above.
  NotifyReady(outcome);
}

void ReportLoopFault(const std::string& what) {
  SystemLog(LOG_ERR, "Unhandled exception on the main loop: " + what);
  // The fault goes both to the journal and to the error file.
  LogError("MainLoop", "Unhandled exception", what, -1, 2);
}

// Serves stop requests on the main loop: transfers in progress are cut and the
// loop is told to quit, which long work of a run notices; a run that does not
// end in time is not waited for.
class StopRequests {
 public:
  StopRequests(EventLoop& loop, TXVelmoriaService& service, const ServiceHostOptions& options)
      : loop_(loop), service_(service), options_(options) {}

  void Request() {
    // Both a signal and the service's controller can post a request; only the first one acts.
    if (requested_) return;
    requested_ = true;
    RequestTransferAbort();
    NotifyStopping();
    // Outside a run the loop can quit at once; inside one, a timer bounds how long the run may
    // keep pumping the loop.
    if (service_.InRun()) {
      grace_ = std::make_unique<Timer>(
          loop_, [this] { ForceStop(); }, static_cast<int>(options_.stop_grace.count()), true);
    }
    loop_.Quit();
  }

 private:
  // Runs inside a run that is still pumping the loop after the grace period.
  void ForceStop() {
    SystemLog(LOG_WARNING, "The run did not end within " +
                               IntToStr(options_.stop_grace.count() / 1000) +
                               " s of the stop request; stopping without it");
    try {
      service_.ServiceStop();
    } catch (const std::exception& e) {
      ReportLoopFault(e.what());
    } catch (...) {
    }
    try {
      ComLog().Close();
      FreeAdsConnection();
      FinalizeGlobals();
    } catch (...) {
    }
    // _exit skips destructors and exit handlers, so buffered output is flushed by hand first.
    std::fflush(nullptr);
    _exit(service_.ExitStatus());
  }

  EventLoop& loop_;
  TXVelmoriaService& service_;
  // Held by reference: the options must outlive this object, as RunService's parameter does.
  const ServiceHostOptions& options_;
  bool requested_ = false;
  std::unique_ptr<Timer> grace_;
};

int RunService(int argc, char** argv, const std::vector<std::string>& params,
               const ServiceFactory& make_service, const ServiceHostOptions& options) {
  // Before any other thread exists, so that only the control thread gets them.
  ServiceControl control;
  // Set before SetCommandLine and the globals, while no other thread exists, as the comment above
  // asks.
  control.SetHardDeadline(options.hard_deadline);
  SetCommandLine(argc, argv);

  StartupResult started;
  try {
    started = InitializeGlobals(ProgramFile(), params);
  } catch (const std::exception& e) {
    // An exception becomes a failed start that keeps the exception, so that KindOf can classify it
    // for the exit status.
    started.ok = false;
    started.message = e.what();
    started.failure = std::current_exception();
  }
  // No lock has been taken yet, so this return needs no further clean-up.
  if (!started.ok) return ReportStartFailure(started.message, KindOf(started.failure), false);
  // Before the service touches its row: a second instance would overwrite
  // the first one's pid there and compete for the same instructions.
  InstanceLock instance;
  // One lock file per installation, under RootFolder's system folder, which is what makes a second
  // instance of the same root fail.
  const std::string lock_file = Globals().RootFolder + "system/" + kInstanceLockName;
  switch (instance.Take(lock_file)) {
    case InstanceLock::Result::kTaken:
      break;
    case InstanceLock::Result::kHeldByOther: {
      // The holder's pid is shown only when the lock reports a positive one.
      const std::string message =
          Globals().ExeName + " is already running as pid " +
          (instance.HolderPid() > 0 ? IntToStr(instance.HolderPid()) : std::string("(unknown)")) +
          " for " + Globals().RootFolder + " (lock " + lock_file + "); not started again";
      std::cerr << message << "\n";
      SystemLog(LOG_ERR, message);
      FinalizeGlobals();
      return kExitAlreadyRunning;
    }
    case InstanceLock::Result::kFailed: {
      const std::string reason = "Cannot make sure this is the only instance: " + instance.Error();
      // Wrapped in an input/output error with the lock's error code, so the same classification
      // decides between exit 69 and 78.
      const int status = ReportStartFailure(
          reason, ClassifyStartFailure(EInOutError(reason, instance.ErrorCode())), false);
      FinalizeGlobals();
      return status;
    }
  }

  int exit_code = kExitOk;
  {
    // The data module, loop and service live in this scope so they are destroyed before the
    // connection, table engine and globals are released below.
    TDM dm;
    SetDM(&dm);
    EventLoop loop;
    std::unique_ptr<TXVelmoriaService> service;
    // Set before the service exists; it captures the pointer by reference, so RecoverFromFault
    // runs only once the factory has made the service.
    loop.SetExceptionHandler([&service](const std::string& what) {
      ReportLoopFault(what);
      if (service) service->RecoverFromFault();
    });
    service = make_service(loop);
    StopRequests stops(loop, *service, options);
    // A stop asked by the service itself is posted rather than run at once, so it is served on the
    // loop like a signal's.
    service->SetController([&loop, &stops](int code) {
      if (code == kServiceControlStop) loop.Post([&stops] { stops.Request(); });
    });
    TXVelmoriaService& job = *service;
    control.Start(
        [&loop, &stops](int) {
          // Runs on the control thread, so transfers are cut even when the loop is busy and the
          // posted request waits.
          RequestTransferAbort();  // at once, even while the main loop is busy
          loop.Post([&stops] { stops.Request(); });
        },
        [&loop, &job, &params] {
          // The reload is posted to the loop, and RequestReload lets the service decide when to
          // run ReloadService.
          loop.Post([&job, &params] {
            job.RequestReload([&job, &params] { ReloadService(job, params); });
          });
        });

    // Pinged from the main loop itself, so a loop that hangs is noticed; long
    // work pumps the loop and keeps the pings going.
    std::unique_ptr<Timer> watchdog;
    const std::chrono::milliseconds ping = WatchdogPingInterval();
    // A zero interval means no watchdog pings are wanted, and no timer is made.
    if (ping.count() > 0) {
      watchdog = std::make_unique<Timer>(
          loop, [] { NotifyWatchdog(); }, static_cast<int>(ping.count()), true);
    }

    service->ServiceStart();
    // Ready only once the job runs: a start that failed ends the process
    // before it, so "systemctl start" fails and says so.
    if (service->StartFailed()) {
      // The exit status returned here is not used; the one used is read from the service after the
      // loop.
      ReportStartFailure(service->StartFailureReason(), service->StartFailure(), true);
    } else if (!service->FatalStop()) {  // else another process runs the job, and it said so
      NotifyReady("Started");
    }
    // Runs until StopRequests or the service makes the loop quit.
    loop.Run();

    NotifyStopping();
    // After a failed start, what keeps the last "Stopped" from being written
    // is the failure already reported.
    try {
      service->ServiceStop();
    } catch (const std::exception& e) {
      // After a failed start an exception while stopping is not reported, as the start failure
      // already was.
      if (!service->StartFailed()) ReportLoopFault(e.what());
    } catch (...) {
      if (!service->StartFailed()) ReportLoopFault("Unknown exception while stopping");
    }
    // Read before the service is destroyed.
    exit_code = service->ExitStatus();
    control.Finish();  // nothing may be queued to this loop any more
    // The service goes before the log is closed and before the data module is unregistered and
    // destroyed at the end of the scope.
    service.reset();
    ComLog().Close();
    SetDM(nullptr);
  }
  FreeAdsConnection();
  CloseTableEngine();
  FinalizeGlobals();
  return exit_code;
}

}  // namespace

int ServiceMain(int argc, char** argv, const ServiceFactory& make_service,
                const ServiceHostOptions& options) {
  // Skips argv[0] when it exists; with argc 0 the list is empty.
  std::vector<std::string> params(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string unknown = UnknownArgument(params);
  if (!unknown.empty()) {
    // An argument starting with "-" or "/" is called an option, anything else a stray argument;
    // both exit with the usage status.
    std::cerr << "vmremdist: "
              << (unknown[0] == '-' || unknown[0] == '/' ? "unknown option "
                                                         : "unexpected argument ")
              << unknown << "\n\n"
              << kUsage;
    return kExitUsage;
  }
  // The order of these checks is the order of precedence: e.g. "--help --set HostURL=u" only
  // prints the usage.
  if (HasOption(params, "--help") || HasOption(params, "-h") || HasOption(params, "/?")) {
    std::cout << kUsage;
    return kExitOk;
  }
  if (HasOption(params, "--version")) {
    std::cout << "vmremdist " << kJobVersion << "\n";
    return kExitOk;
  }
  if (HasOption(params, "--check-config")) {
    CheckConfigOptions check;
    check.online = HasOption(params, "--online");
    check.more_checks = CheckJobAndServer;
    check.remote_server = ProbeRemoteServer;
    // Both check flags are removed before the rest is handed on as the command line, so only the
    // slash switches remain for the settings.
    const std::vector<std::string> rest = Without(Without(params, "--check-config"), "--online");
    SetCommandLine(rest);
    return RunCheckConfig(ProgramFile(), rest, check, std::cout, std::cerr);
  }
  if (HasOption(params, "--set")) {
    SetCommandLine(params);
    return SetLocalSetting(params, std::cout, std::cerr);
  }
  if (HasOption(params, "/install")) {
    SetCommandLine(params);
    return InstallService(params, std::cout, std::cerr);
  }
  if (HasOption(params, "/uninstall")) {
    SetCommandLine(params);
    return UninstallService(params, std::cout, std::cerr);
  }
  // No action named: the service runs with the full argc/argv and the checked argument list.
  return RunService(argc, argv, params, make_service, options);
}

}  // namespace velm
