// jobctl serve: the status page, /metrics and /api/status over HTTP, read
// only. Every request reads the tables afresh and closes them again, so the
// service never waits on the server and a slow client holds nothing.
#include <arpa/inet.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "Commands.h"
#include "JobctlErrors.h"
#include "JobctlSession.h"
#include "StatusJson.h"
#include "StatusMetrics.h"
#include "StatusPage.h"
#include "StatusReport.h"
#include "db/JobCtrl0.h"
#include "util/zFunc.h"

namespace velm::jobctl {
namespace {

constexpr char kDefaultListen[] = "127.0.0.1:8470";
constexpr size_t kWorkers = 4;
constexpr size_t kMaxBody = 1024;  // requests carry no body; anything larger is refused
constexpr time_t kIoTimeoutSecs = 5;
constexpr size_t kMaxRequestsPerConnection = 20;
constexpr size_t kMaxTokenBytes = 4096;

struct ListenAddress {
  std::string host;  // as given to bind (IPv6 without brackets)
  int port = 0;
  bool loopback = false;

  std::string Url() const {
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
  }
};

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

ListenAddress ParseListen(const std::string& text) {
  const auto bad = [&] {
    return UsageError("--listen takes HOST:PORT or [IPV6]:PORT, not \"" + text + "\"", "serve");
  };
  ListenAddress address;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) throw bad();
    address.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) throw bad();
    address.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  long long number = -1;
  if (address.host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || !TryStrToInt(port, number) ||
      number > 65535)
    throw bad();
  address.port = static_cast<int>(number);
  address.loopback = IsLoopback(address.host);
  return address;
}

std::string ReadToken(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw CommandFailure(kExitError, "Cannot read the token file " + file);
  std::string token(kMaxTokenBytes + 1, '\0');
  in.read(token.data(), static_cast<std::streamsize>(token.size()));
  token.resize(static_cast<size_t>(in.gcount()));
  token = Trim(token.substr(0, token.find('\n')));
  if (token.empty() || token.size() > kMaxTokenBytes)
    throw CommandFailure(kExitError, "The token file " + file +
                                         " must hold a token of 1 to 4096 characters on its "
                                         "first line");
  for (const char c : token) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127)
      throw CommandFailure(kExitError,
                           "The token in " + file + " holds blanks or control characters");
  }
  return token;
}

// Compares in time that does not depend on where the texts differ.
bool SameToken(const std::string& given, const std::string& token) {
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

bool Authorized(const httplib::Request& request, const std::string& token) {
  if (token.empty()) return true;
  const std::string header = request.get_header_value("Authorization");
  const std::string scheme = "Bearer ";
  if (header.size() <= scheme.size() || LowerCase(header.substr(0, scheme.size())) != "bearer ")
    return false;
  return SameToken(Trim(header.substr(scheme.size())), token);
}

void PlainAnswer(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Reads the tables for one request; one reader at a time, as the table
// layer and the process-wide settings are shared.
class StatusSource {
 public:
  explicit StatusSource(const Session& session) : session_(session) {}

  StatusSnapshot Read(char min_level) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::unique_ptr<JobCtrl_Table> jobs = session_.OpenJobs();
    StatusSnapshot snapshot = ReadStatus(*jobs, {.min_level = min_level});
    jobs->CloseTable();
    return snapshot;
  }

 private:
  const Session& session_;
  std::mutex mutex_;
};

// The level filter of a request: "?level=0|1|2"; none given is all.
bool LevelOf(const httplib::Request& request, char& level) {
  level = '0';
  if (!request.has_param("level")) return true;
  const std::string value = request.get_param_value("level");
  if (value.size() != 1 || value[0] < '0' || value[0] > '2') return false;
  level = value[0];
  return true;
}

void SetSecurityHeaders(httplib::Response& response) {
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Cache-Control", "no-store");
  response.set_header("Content-Security-Policy",
                      "default-src 'none'; script-src 'self'; connect-src 'self'; "
                      "style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
                      "frame-ancestors 'none'");
}

void Route(httplib::Server& server, StatusSource& source, const std::string& token) {
  server.set_pre_routing_handler(
      [&token](const httplib::Request& request, httplib::Response& response) {
        SetSecurityHeaders(response);
        if (!Authorized(request, token)) {
          response.set_header("WWW-Authenticate", "Bearer realm=\"jobctl\"");
          PlainAnswer(response, 401, "A bearer token is needed");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method != "GET" && request.method != "HEAD") {
          response.set_header("Allow", "GET, HEAD");
          PlainAnswer(response, 405, "Read only: GET and HEAD only");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });

  // Each page reads the tables; a failure to read them is answered, not fatal.
  const auto reading = [&source](auto render) {
    return [&source, render](const httplib::Request& request, httplib::Response& response) {
      char level;
      if (!LevelOf(request, level)) {
        PlainAnswer(response, 400, "level takes 0, 1 or 2");
        return;
      }
      try {
        render(source.Read(level), level, response);
      } catch (const std::exception& e) {
        PlainAnswer(response, 503, std::string("Cannot read the tables: ") + e.what());
      }
    };
  };
  server.Get("/", reading([](const StatusSnapshot& snapshot, char level, httplib::Response& r) {
               r.set_content(StatusPage(snapshot, level), "text/html; charset=utf-8");
             }));
  server.Get("/metrics", reading([](const StatusSnapshot& snapshot, char, httplib::Response& r) {
               r.set_content(StatusMetrics(snapshot), "text/plain; version=0.0.4; charset=utf-8");
             }));
  server.Get("/api/status", reading([](const StatusSnapshot& snapshot, char, httplib::Response& r) {
               r.set_content(StatusJson(snapshot), "application/json");
             }));
  server.Get("/status.js", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(StatusScript(), "text/javascript; charset=utf-8");
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty()) {
      PlainAnswer(response, response.status,
                  response.status == 404 ? "Not found: /, /metrics and /api/status are served"
                                         : "Bad request");
    }
  });
}

// The library's default also sets SO_REUSEPORT, which would let a second
// server (of any program of the same account) share the port unnoticed.
void ExclusivePort(socket_t sock) {
  const int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void Limit(httplib::Server& server) {
  server.set_socket_options(ExclusivePort);
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_payload_max_length(kMaxBody);
  server.set_read_timeout(kIoTimeoutSecs, 0);
  server.set_write_timeout(kIoTimeoutSecs, 0);
  server.set_keep_alive_max_count(kMaxRequestsPerConnection);
  server.set_keep_alive_timeout(kIoTimeoutSecs);
}

// Stops the server on SIGINT or SIGTERM. The signals are blocked in every
// thread (the server's workers inherit the mask) and taken here only.
class StopOnSignal {
 public:
  explicit StopOnSignal(httplib::Server& server) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    watcher_ = std::thread([this, &server] {
      const timespec pause{0, 200 * 1000 * 1000};
      while (!done_) {
        if (sigtimedwait(&signals_, nullptr, &pause) > 0) {
          server.stop();
          return;
        }
      }
    });
  }
  ~StopOnSignal() {
    done_ = true;
    watcher_.join();
  }

 private:
  sigset_t signals_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

}  // namespace

int RunServe(const Invocation& inv, Session& session, std::ostream& out) {
  ListenAddress address = ParseListen(inv.listen.empty() ? kDefaultListen : inv.listen);
  if (!address.loopback && inv.token_file.empty())
    throw UsageError(address.host +
                         " is not a loopback address: serving it needs --token FILE, so that "
                         "only those holding the token can read the status",
                     "serve");
  const std::string token = inv.token_file.empty() ? "" : ReadToken(inv.token_file);

  StatusSource source(session);
  // A table that cannot be read is said now, not on the first request.
  const std::string table = source.Read('0').table;

  httplib::Server server;
  Limit(server);
  Route(server, source, token);
  StopOnSignal stopper(server);
  if (address.port == 0) {
    address.port = server.bind_to_any_port(address.host);
  } else if (!server.bind_to_port(address.host, address.port)) {
    address.port = -1;
  }
  if (address.port <= 0)
    throw CommandFailure(kExitError, "Cannot listen on " +
                                         (inv.listen.empty() ? kDefaultListen : inv.listen) + ": " +
                                         std::strerror(errno));
  out << "Serving the status of " << table << " on " << address.Url()
      << (token.empty() ? "" : " (bearer token required)") << std::endl;
  if (!server.listen_after_bind())
    throw CommandFailure(kExitError, "The server on " + address.Url() + " stopped on an error");
  out << "Stopped" << std::endl;
  return kExitOk;
}

}  // namespace velm::jobctl
