// Real CUPS for printing tests: throwaway raw queues, the default destination,
// a private scheduler, and the jobs a queue holds.
//
// The tests use the scheduler that libcups finds (CUPS_SERVER, client.conf or
// the local socket); scripts/test starts one. When it does not answer, the
// fixtures throw with a message that says so, so such a test fails rather
// than skips.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace velm::test {

class ChildProcess;

// Empty when the scheduler `server` (empty: the one libcups finds) answers;
// otherwise why not and how to start it.
std::string CupsUnreachable(const std::string& server = "");
// Throws std::runtime_error with that message when the scheduler does not answer.
void RequireCups(const std::string& server = "");

// Runs a CUPS command-line tool (lpadmin, lp, cupsreject, ...) against
// `server` (empty: the default one) and returns its standard output; throws
// std::runtime_error carrying its error output when it fails.
std::string RunCupsTool(const std::string& tool, const std::vector<std::string>& args,
                        const std::string& server = "");

// A queue name no other test or test process uses: prefix + pid + counter.
std::string UniqueQueueName(const std::string& tag = "");

struct QueueJob {
  int id;
  int state;  // IPP job-state: 3 pending ... 7 canceled, 8 aborted, 9 completed
  std::string title;
};

// A raw queue whose device is `device_uri`, enabled and accepting jobs
// (`lpadmin -p NAME -E -v URI`); removed, with its jobs, on destruction.
class CupsQueue {
 public:
  struct Options {
    std::string server;                // empty: the default scheduler
    std::string tag;                   // part of the unique name
    std::vector<std::string> lpadmin;  // further lpadmin arguments ("-o", "k=v")
  };
  explicit CupsQueue(const std::string& device_uri) : CupsQueue(device_uri, Options()) {}
  CupsQueue(const std::string& device_uri, Options options);
  ~CupsQueue();
  CupsQueue(const CupsQueue&) = delete;
  CupsQueue& operator=(const CupsQueue&) = delete;

  const std::string& name() const { return name_; }
  const std::string& server() const { return server_; }

  // Every job of the queue, oldest first, whoever sent it.
  std::vector<QueueJob> Jobs() const;
  // Jobs not yet ended (pending, held, processing, stopped).
  std::vector<QueueJob> ActiveJobs() const;
  // Waits until the queue holds no active job; false on time-out.
  bool WaitUntilIdle(std::chrono::milliseconds timeout) const;

 private:
  std::string server_;
  std::string name_;
};

// Makes `printer` the scheduler's default destination; restores the previous
// default (or none) on destruction.
class ScopedDefaultPrinter {
 public:
  explicit ScopedDefaultPrinter(const std::string& printer, const std::string& server = "");
  ~ScopedDefaultPrinter();
  ScopedDefaultPrinter(const ScopedDefaultPrinter&) = delete;
  ScopedDefaultPrinter& operator=(const ScopedDefaultPrinter&) = delete;

 private:
  std::string server_;
  std::string previous_;
};

// A scheduler of the test's own, listening only on a socket in a temporary
// folder: it starts with no queue, and `extra_config` lines go into its
// cupsd.conf (e.g. "LimitRequestBody 4096"). Needs root, as cupsd does.
class PrivateCupsd {
 public:
  explicit PrivateCupsd(const std::vector<std::string>& extra_config = {});
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  // The socket path: for CUPS_SERVER, ScopedCupsServer and the Options above.
  const std::string& server() const { return server_; }

  // Stops the scheduler (SIGTERM; its queues are saved) and starts it again
  // on the same socket and state, as an outage of the print service.
  void Stop();
  void Start();

 private:
  TempDir dir_;
  std::string server_;
  std::unique_ptr<ChildProcess> cupsd_;
};

// Points this thread's libcups calls at `server` while it lives.
class ScopedCupsServer {
 public:
  explicit ScopedCupsServer(const std::string& server);
  ~ScopedCupsServer();
  ScopedCupsServer(const ScopedCupsServer&) = delete;
  ScopedCupsServer& operator=(const ScopedCupsServer&) = delete;
};

}  // namespace velm::test
