// The program entry of a job service: command-line actions (--help,
// --version, --check-config, /install, /uninstall) and the life of the service
// process: start-up, data module, service object, main loop until a stop
// request, stop, end of process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "service/ExitStatus.h"

namespace velm {

class EventLoop;
class TXVelmoriaService;

struct ServiceHostOptions {
  // A run still in progress this long after a stop request is not waited for:
  // the job is stopped ("Stopped" written) and the process ends.
  std::chrono::milliseconds stop_grace{20000};
  // Last resort when the main loop itself is stuck: the control thread ends
  // the process this long after the stop signal (the unit allows 30 s).
  std::chrono::milliseconds hard_deadline{28000};
};

using ServiceFactory = std::function<std::unique_ptr<TXVelmoriaService>(EventLoop& loop)>;

// The lock file of the one running instance, in the root's "system/" folder.
constexpr char kInstanceLockName[] = "vmremdist.lock";

int ServiceMain(int argc, char** argv, const ServiceFactory& make_service,
                const ServiceHostOptions& options = {});

}  // namespace velm
