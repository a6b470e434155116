#include "service/ServiceHost.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "config/CheckConfig.h"
#include "config/uGlobal.h"
#include "db/uDM.h"
#include "log/uCommLog.h"
#include "platform/EventLoop.h"
#include "platform/ServiceControl.h"
#include "server/uHTTPClient.h"
#include "service/ServiceInstall.h"
#include "service/XService.h"
#include "util/uFileLib.h"
#include "util/uLogFile.h"
#include "util/zFunc.h"

namespace velm {

namespace {

const char kUsage[] =
    "Usage: vmremdist [/RootPath=FOLDER] [/HostURL=URL] [/Source=KIND]\n"
    "       vmremdist --check-config [/RootPath=FOLDER] [/HostURL=URL] [/Source=KIND]\n"
    "       vmremdist /install [/RootPath=FOLDER] [/Source=KIND] [--unit-dir=DIR]\n"
    "                          [--keys-file=PATH]\n"
    "       vmremdist /uninstall [--unit-dir=DIR]\n"
    "       vmremdist --help | --version\n"
    "\n"
    "Velmoria Service - Remote Distribution. Without an action the program runs the\n"
    "service in the foreground (under systemd: XVMRemDist.service) until it gets\n"
    "SIGTERM or SIGINT, or until the stop flag of its JobCtrl row is set.\n"
    "\n"
    "  /RootPath=FOLDER   root of the installation (default: the folder above the\n"
    "                     program's bin folder)\n"
    "  /HostURL=URL       address of the central web server (stored in the local\n"
    "                     settings)\n"
    "  /Source=KIND       installation kind 1, 2 or 3 (default: system.ini)\n"
    "  --check-config     check the installation and report what is wrong\n"
    "  /install           write the systemd unit XVMRemDist.service\n"
    "  /uninstall         remove the systemd unit\n"
    "  --unit-dir=DIR     folder of the unit (default /etc/systemd/system/, or\n"
    "                     $VELM_SYSTEMD_UNIT_DIR)\n"
    "  --keys-file=PATH   keys file handed to the service as a credential (default:\n"
    "                     velmoria.keys found like ads.ini, else\n"
    "                     /etc/velmoria/velmoria.keys)\n"
    "\n"
    "Exit status: 0 stopped normally, or the installation is unusable (the reason is\n"
    "on standard error and in the system log); 1 the job stopped on a fatal error\n"
    "(see the day's error file); 2 wrong usage; 3 did not stop in time.\n";

bool IsOption(const std::string& arg, const char* name) {
  return SameText(arg, name);
}

bool HasOption(const std::vector<std::string>& params, const char* name) {
  for (const std::string& p : params) {
    if (IsOption(p, name)) return true;
  }
  return false;
}

std::vector<std::string> Without(const std::vector<std::string>& params, const char* name) {
  std::vector<std::string> rest;
  for (const std::string& p : params) {
    if (!IsOption(p, name)) rest.push_back(p);
  }
  return rest;
}

// Double-dash options this program knows; anything else is a usage error.
bool KnownLongOption(const std::string& arg) {
  static const char* const kOptions[] = {"--help", "--version", "--check-config"};
  for (const char* o : kOptions) {
    if (IsOption(arg, o)) return true;
  }
  return arg.rfind("--unit-dir=", 0) == 0 || arg.rfind("--keys-file=", 0) == 0;
}

void ReportLoopFault(const std::string& what) {
  SystemLog(LOG_ERR, "Unhandled exception on the main loop: " + what);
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
    if (requested_) return;
    requested_ = true;
    RequestTransferAbort();
    NotifyStopping();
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
    std::fflush(nullptr);
    _exit(service_.FatalStop() ? kExitFatal : kExitOk);
  }

  EventLoop& loop_;
  TXVelmoriaService& service_;
  const ServiceHostOptions& options_;
  bool requested_ = false;
  std::unique_ptr<Timer> grace_;
};

int RunService(int argc, char** argv, const std::vector<std::string>& params,
               const ServiceFactory& make_service, const ServiceHostOptions& options) {
  // Before any other thread exists, so that only the control thread gets them.
  ServiceControl control;
  control.SetHardDeadline(options.hard_deadline);
  SetCommandLine(argc, argv);

  StartupResult started;
  try {
    started = InitializeGlobals(ProgramFile(), params);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    SystemLog(LOG_ERR, e.what());
    return kExitFatal;
  }
  if (!started.ok) {
    std::cerr << started.message << "\n";
    SystemLog(LOG_ERR, started.message);
    return kExitOk;
  }

  int exit_code = kExitOk;
  {
    TDM dm;
    SetDM(&dm);
    EventLoop loop;
    std::unique_ptr<TXVelmoriaService> service;
    loop.SetExceptionHandler([&service](const std::string& what) {
      ReportLoopFault(what);
      if (service) service->RecoverFromFault();
    });
    service = make_service(loop);
    StopRequests stops(loop, *service, options);
    service->SetController([&loop, &stops](int code) {
      if (code == kServiceControlStop) loop.Post([&stops] { stops.Request(); });
    });
    control.Start([&loop, &stops](int) {
      RequestTransferAbort();  // at once, even while the main loop is busy
      loop.Post([&stops] { stops.Request(); });
    });

    service->ServiceStart();
    NotifyReady(service->FatalStop() ? "Start failed" : "Started");
    loop.Run();

    NotifyStopping();
    try {
      service->ServiceStop();
    } catch (const std::exception& e) {
      ReportLoopFault(e.what());
    } catch (...) {
      ReportLoopFault("Unknown exception while stopping");
    }
    exit_code = service->FatalStop() ? kExitFatal : kExitOk;
    control.Finish();  // nothing may be queued to this loop any more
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
  std::vector<std::string> params(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (const std::string& p : params) {
    if (p.rfind("--", 0) == 0 && !KnownLongOption(p)) {
      std::cerr << "vmremdist: unknown option " << p << "\n\n" << kUsage;
      return kExitUsage;
    }
  }
  if (HasOption(params, "--help") || HasOption(params, "-h") || HasOption(params, "/?")) {
    std::cout << kUsage;
    return kExitOk;
  }
  if (HasOption(params, "--version")) {
    std::cout << "vmremdist " << kJobVersion << "\n";
    return kExitOk;
  }
  if (HasOption(params, "--check-config")) {
    SetCommandLine(Without(params, "--check-config"));
    return RunCheckConfig(ProgramFile(), Without(params, "--check-config"), std::cout, std::cerr,
                          ProbeRemoteServer);
  }
  if (HasOption(params, "/install")) {
    SetCommandLine(params);
    return InstallService(params, std::cout, std::cerr);
  }
  if (HasOption(params, "/uninstall")) {
    SetCommandLine(params);
    return UninstallService(params, std::cout, std::cerr);
  }
  return RunService(argc, argv, params, make_service, options);
}

}  // namespace velm
