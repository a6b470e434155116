// Exit statuses of the service process (also in --help and the README). The
// packaged unit keeps systemd from restarting after the ones a restart cannot
// mend (77, 78): RestartPreventExitStatus=77 78.
#pragma once

namespace velm {

constexpr int kExitOk = 0;     // stopped by a stop request or the stop flag
constexpr int kExitFatal = 1;  // the job stopped on a fatal error while running
constexpr int kExitUsage = 2;  // unknown option or stray argument
// EX_UNAVAILABLE: a start-up failure that may pass by itself (disk full, I/O
// error, table locked by another process, database server not up yet); the
// unit restarts after it.
constexpr int kExitPassing = 69;
constexpr int kExitAlreadyRunning = 75;  // another instance holds the installation's lock
constexpr int kExitServerStop = 77;      // the central server said INACTIVE / EXCLUDED
constexpr int kExitUnusable = 78;        // EX_CONFIG: the installation cannot be used

}  // namespace velm
