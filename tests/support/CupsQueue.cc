/*
 * Drives a real CUPS scheduler for tests through libcups IPP requests and its command-line tools.
 * Queues are created and removed with lpadmin run as a ChildProcess; job lists and the scheduler's
 * default come from IPP requests, each on a fresh connection; a scheduler counts as reachable when
 * a CUPS-Get-Printers request gets any response. PrivateCupsd writes its own cupsd.conf and
 * cups-files.conf into a temporary folder and runs cupsd in the foreground; Stop and Start reuse
 * that folder, so its queues survive a restart.
 */
#include "support/CupsQueue.h"

#include <cups/cups.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/ChildProcess.h"

namespace velm::test {
namespace {

// Closes each connection when its HttpPtr leaves scope, also when a throw leaves the function.
struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using HttpPtr = std::unique_ptr<http_t, HttpCloser>;

std::string ServerOrDefault(const std::string& server) {
  // cupsServer gives libcups' own choice: CUPS_SERVER, client.conf or the local socket.
  return server.empty() ? std::string(cupsServer()) : server;
}

// `server` is a socket path, "host" or "host:port".
HttpPtr Connect(const std::string& server) {
  const std::string target = ServerOrDefault(server);
  std::string host = target;
  int port = ippPort();
  // A leading '/' marks a socket path, passed whole as the host. Otherwise only digits after the
  // last colon count as a port: "localhost:631" gives host localhost and port 631, while "host:"
  // or "host:ipp" stay whole with ippPort's default.
  if (target.front() != '/') {
    const size_t colon = target.rfind(':');
    if (colon != std::string::npos && colon + 1 < target.size() &&
        std::all_of(target.begin() + colon + 1, target.end(), ::isdigit)) {
      host = target.substr(0, colon);
      port = std::stoi(target.substr(colon + 1));
    }
  }
  // Returns null when the connection fails within the 5000 ms time-out; callers check for that.
  return HttpPtr(httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED,
                              1, 5000, nullptr));
}

std::string FindTool(const std::string& tool) {
  // Only these fixed folders are searched, not PATH.
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    const std::string path = folder + tool;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  throw std::runtime_error(tool + " not found; scripts/setup-deps installs the cups packages");
}

// The scheduler's own default destination, not the user's lpoptions or environment.
std::string SchedulerDefault(const std::string& server) {
  HttpPtr http = Connect(server);
  if (http == nullptr) return "";
  // An unreachable scheduler or one with no default gives an empty name, which
  // ScopedDefaultPrinter reads as no earlier default.
  ipp_t* response = cupsDoRequest(http.get(), ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/");
  std::string name;
  if (response != nullptr) {
    if (ipp_attribute_t* attr = ippFindAttribute(response, "printer-name", IPP_TAG_NAME)) {
      name = ippGetString(attr, 0, nullptr);
    }
    ippDelete(response);
  }
  return name;
}

std::vector<QueueJob> ListJobs(const std::string& server, const std::string& queue, int which) {
  HttpPtr http = Connect(server);
  if (http == nullptr) throw std::runtime_error(CupsUnreachable(server));
  cups_job_t* jobs = nullptr;
  // A zero here asks for every user's jobs, not just this process's; which selects all jobs or
  // only active ones.
  const int count = cupsGetJobs2(http.get(), &jobs, queue.c_str(), 0, which);
  std::vector<QueueJob> result;
  for (int i = 0; i < count; ++i) {
    // A job without a title gets an empty one.
    result.push_back({jobs[i].id, static_cast<int>(jobs[i].state),
                      jobs[i].title != nullptr ? jobs[i].title : ""});
  }
  cupsFreeJobs(count, jobs);
  // Sorted by job id, as the header promises oldest first.
  std::sort(result.begin(), result.end(),
            [](const QueueJob& a, const QueueJob& b) { return a.id < b.id; });
  return result;
}

void WriteText(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  WriteFile(path, text);
}

}  // namespace

std::string CupsUnreachable(const std::string& server) {
  const std::string target = ServerOrDefault(server);
  HttpPtr http = Connect(server);
  if (http != nullptr) {
    ipp_t* response = cupsDoRequest(http.get(), ippNewRequest(IPP_OP_CUPS_GET_PRINTERS), "/");
    const bool answered = response != nullptr;
    ippDelete(response);
    // Any response counts as answering, even one that carries an IPP error status.
    if (answered) return "";
  }
  return "cupsd does not answer at " + target +
         "; the printing tests need a running scheduler: start one with scripts/start-cupsd "
         "(as root), which scripts/test does";
}

void RequireCups(const std::string& server) {
  const std::string why = CupsUnreachable(server);
  if (!why.empty()) throw std::runtime_error(why);
}

std::string RunCupsTool(const std::string& tool, const std::vector<std::string>& args,
                        const std::string& server) {
  ChildOptions options;
  options.program = FindTool(tool);
  // "-h server" goes before the tool's own arguments.
  if (!server.empty()) options.args = {"-h", server};
  options.args.insert(options.args.end(), args.begin(), args.end());
  ChildProcess child(options);
  // A time-out, a signal or a non-zero exit all throw; on time-out the ChildProcess destructor
  // kills the tool as the exception unwinds.
  if (!child.WaitExit(std::chrono::seconds(30)) || !child.Exited() || child.ExitCode() != 0) {
    std::string command = tool;
    for (const std::string& a : options.args) command += " " + a;
    throw std::runtime_error(command + " failed (" + child.Describe() + "): " + child.Stderr());
  }
  return child.Stdout();
}

std::string UniqueQueueName(const std::string& tag) {
  // Atomic so concurrent threads get distinct numbers; the pid keeps test processes apart, as in
  // "VELMTEST_4242_3_print".
  static std::atomic<int> counter{0};
  std::string name = "VELMTEST_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  if (!tag.empty()) name += "_" + tag;
  return name;
}

CupsQueue::CupsQueue(const std::string& device_uri, Options options)
    : server_(std::move(options.server)), name_(UniqueQueueName(options.tag)) {
  // Checked first so an unreachable scheduler reports how to start one rather than lpadmin's bare
  // failure.
  RequireCups(server_);
  // -E enables the queue and makes it accept jobs; extra options from Options.lpadmin follow.
  std::vector<std::string> args = {"-p", name_, "-E", "-v", device_uri};
  args.insert(args.end(), options.lpadmin.begin(), options.lpadmin.end());
  RunCupsTool("lpadmin", args, server_);
}

CupsQueue::~CupsQueue() {
  try {
    // lpadmin -x deletes the queue with its jobs; a destructor must not throw, so failures are
    // swallowed.
    RunCupsTool("lpadmin", {"-x", name_}, server_);
  } catch (const std::exception&) {
    // A scheduler that went away took the queue with it.
  }
}

std::vector<QueueJob> CupsQueue::Jobs() const {
  return ListJobs(server_, name_, CUPS_WHICHJOBS_ALL);
}

std::vector<QueueJob> CupsQueue::ActiveJobs() const {
  return ListJobs(server_, name_, CUPS_WHICHJOBS_ACTIVE);
}

bool CupsQueue::WaitUntilIdle(std::chrono::milliseconds timeout) const {
  return WaitUntil([this] { return ActiveJobs().empty(); }, timeout, std::chrono::milliseconds(50));
}

ScopedDefaultPrinter::ScopedDefaultPrinter(const std::string& printer, const std::string& server)
    : server_(server), previous_(SchedulerDefault(server)) {
  RunCupsTool("lpadmin", {"-d", printer}, server_);
}

ScopedDefaultPrinter::~ScopedDefaultPrinter() {
  // With no earlier default there is nothing to go back to: the default
  // leaves with its queue.
  if (previous_.empty()) return;
  try {
    RunCupsTool("lpadmin", {"-d", previous_}, server_);
  } catch (const std::exception&) {
    // The earlier default was removed meanwhile.
  }
}

PrivateCupsd::PrivateCupsd(const std::vector<std::string>& extra_config) {
  if (geteuid() != 0) throw std::runtime_error("PrivateCupsd: cupsd needs root");
  const std::string root = dir_.path();
  // Backends run as lp and must reach the spool below.
  chmod(root.c_str(), 0755);
  for (const char* sub : {"spool", "cache", "state", "tmp", "log"}) {
    mkdir((root + sub).c_str(), 0755);
  }
  server_ = root + "cups.sock";
  // The policy and location blocks let any client on the socket do anything without
  // authentication.
  std::vector<std::string> conf = {
      "LogLevel warn",        "Listen " + server_, "Browsing No",   "WebInterface No",
      "DefaultAuthType None", "<Policy default>",  "  <Limit All>", "    Order deny,allow",
      "  </Limit>",           "</Policy>",         "<Location />",  "  Order allow,deny",
      "  Allow all",          "</Location>",
  };
  conf.insert(conf.end(), extra_config.begin(), extra_config.end());
  WriteText(root + "cupsd.conf", conf);
  // Every spool, cache, state, log and printcap path points inside the temporary folder, so the
  // scheduler uses none of the system's CUPS files.
  WriteText(root + "cups-files.conf", {
                                          "ServerRoot " + root,
                                          "RequestRoot " + root + "spool",
                                          "CacheDir " + root + "cache",
                                          "StateDir " + root + "state",
                                          "TempDir " + root + "tmp",
                                          "ErrorLog " + root + "log/error_log",
                                          "AccessLog " + root + "log/access_log",
                                          "PageLog " + root + "log/page_log",
                                          "Printcap " + root + "printcap",
                                          "FileDevice No",
                                          "SystemGroup root",
                                      });
  Start();
}

void PrivateCupsd::Start() {
  const std::string root = dir_.path();
  ChildOptions options;
  options.program = FindTool("cupsd");
  // -f keeps cupsd in the foreground, so the child is the scheduler itself and can be signalled
  // and reaped; -c and -s name the two files written above.
  options.args = {"-f", "-c", root + "cupsd.conf", "-s", root + "cups-files.conf"};
  cupsd_ = std::make_unique<ChildProcess>(options);
  // Polling also stops when cupsd exits, so a bad configuration fails at once instead of after 15
  // s; the check below tells the two apart.
  const bool up =
      WaitUntil([this] { return !cupsd_->Running() || CupsUnreachable(server_).empty(); },
                std::chrono::seconds(15), std::chrono::milliseconds(50));
  if (!up || !cupsd_->Running()) {
    // Both cupsd's standard error and its error log, when present, go into the message.
    const std::string log = Exists(root + "log/error_log") ? ReadFile(root + "log/error_log") : "";
    throw std::runtime_error("PrivateCupsd: cupsd did not start (" + cupsd_->Describe() +
                             "): " + cupsd_->Stderr() + log);
  }
}

PrivateCupsd::~PrivateCupsd() {
  Stop();
}

void PrivateCupsd::Stop() {
  // Does nothing when no scheduler runs, so a test's own Stop followed by the destructor's is
  // harmless.
  if (!cupsd_ || !cupsd_->Running()) return;
  cupsd_->Signal(SIGTERM);
  cupsd_->WaitExit(std::chrono::seconds(5));  // else the child's own guard kills it
}

ScopedCupsServer::ScopedCupsServer(const std::string& server) {
  cupsSetServer(server.c_str());
}

ScopedCupsServer::~ScopedCupsServer() {
  // A null server returns libcups to its default choice rather than to any server set before.
  cupsSetServer(nullptr);
}

}  // namespace velm::test
