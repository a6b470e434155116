// jobctl serve: the status page, /metrics and /api/status over HTTP, read
// only. Each request reads what changed since the last one (the job rows, the
// sites' status files, the day log's new entries) and closes the tables again,
// so the service never waits on the server and a slow client holds nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "Commands.h"
#include "HttpServer.h"
#include "JobctlErrors.h"
#include "JobctlSession.h"
#include "StatusJson.h"
#include "StatusMetrics.h"
#include "StatusPage.h"
#include "StatusReport.h"
#include "db/JobCtrl0.h"
#include "util/Text.h"

namespace velm::jobctl {
namespace {

using Clock = std::chrono::steady_clock;

// The default listen address is on loopback, so RunServe lets it run without a token file.
constexpr char kDefaultListen[] = "127.0.0.1:8470";
// A token of up to 4096 characters fits; ReadToken reads one byte more so it can detect a longer
// first line.
constexpr size_t kMaxTokenBytes = 4096;
constexpr char kCookie[] = "velm_status_session";
// Sessions last 12 hours; the cookie's Max-Age of 43200 seconds is the same span (12 × 3600).
constexpr auto kSessionLife = std::chrono::hours(12);
// Once a 65th session is signed in, SignIn drops the oldest one.
constexpr size_t kMaxSessions = 64;
constexpr char kText[] = "text/plain; charset=utf-8";

// The port starts as parsed from --listen. ListenSocket then overwrites it with the port actually
// bound, so a requested port 0 reports the port the kernel chose.
struct ListenAddress {
  std::string host;  // as given to bind (IPv6 without brackets)
  int port = 0;
  bool loopback = false;

  // Any colon means an IPv6 literal. ParseListen rejects an unbracketed host with more than one
  // colon, so only a bracketed host can contain one.
  bool v6() const { return host.find(':') != std::string::npos; }
  std::string Url() const {
    return "http://" + (v6() ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
  }
};

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// HostCheck accepts any Host header that is a numeric IPv4 or IPv6 address.
bool IsAddressLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

ListenAddress ParseListen(const std::string& text) {
  const auto bad = [&] {
    return UsageError("--listen takes HOST:PORT or [IPV6]:PORT, not \"" + text + "\"", "serve");
  };
  ListenAddress address;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    // The closing bracket must be followed directly by the port's colon, so "[::1]" alone fails.
    const size_t close = text.find("]:");
    if (close == std::string::npos) throw bad();
    address.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // If rfind and find disagree, the text holds more than one colon, which needs brackets.
    if (colon == std::string::npos || text.find(':') != colon) throw bad();
    address.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  long long number = -1;
  // Allowing digits only rules out signs and blanks before TryStrToInt. The five-digit limit keeps
  // the number small before the 65535 check. Port 0 passes.
  if (address.host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || !TryStrToInt(port, number) ||
      number > 65535)
    throw bad();
  address.port = static_cast<int>(number);
  // This flag alone decides whether RunServe demands --token.
  address.loopback = IsLoopback(address.host);
  return address;
}

// Refused as ssh refuses a private key others can read: the token is the
// only thing between the network and the status.
void CheckTokenFile(int fd, const std::string& file) {
  // fstat on the open descriptor checks the same file that is then read.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw CommandFailure(kExitError, "The token file " + file + " is not a regular file");
  // Any group or other permission bit fails the check. For example, mode 0640 produces the message
  // "Permissions 0640".
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw CommandFailure(kExitError, std::string("Permissions ") + mode + " for the token file " +
                                         file +
                                         " are too open: it must be readable by its "
                                         "owner only (chmod 600 " +
                                         file + ")");
  }
  // The owner must be the effective user or root.
  if (st.st_uid != geteuid() && st.st_uid != 0)
    throw CommandFailure(kExitError, "The token file " + file +
                                         " belongs to another account: it must be this "
                                         "account's or root's");
}

// The token is taken from the first line of the file, trimmed. It must be 1 to 4096 characters
// long, with no blanks, control characters or DEL.
std::string ReadToken(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    throw CommandFailure(kExitError,
                         "Cannot read the token file " + file + ": " + std::strerror(errno));
  // With a buffer of kMaxTokenBytes + 1, a 5000-character line reads as 4097 bytes and is rejected
  // as too long, rather than being cut down to a valid-looking 4096.
  std::string token(kMaxTokenBytes + 1, '\0');
  ssize_t got = -1;
  // The descriptor is closed before a failed check's exception goes on.
  try {
    CheckTokenFile(fd, file);
    got = read(fd, token.data(), token.size());
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  if (got < 0) throw CommandFailure(kExitError, "Cannot read the token file " + file);
  token.resize(static_cast<size_t>(got));
  // Only the text before the first newline is kept.
  token = Trim(token.substr(0, token.find('\n')));
  if (token.empty() || token.size() > kMaxTokenBytes)
    throw CommandFailure(kExitError, "The token file " + file +
                                         " must hold a token of 1 to 4096 characters on its "
                                         "first line");
  for (const char c : token) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Trimming has already removed the outer blanks, so this catches spaces and control characters
    // inside the token.
    if (u <= 32 || u == 127)
      throw CommandFailure(kExitError,
                           "The token in " + file + " holds blanks or control characters");
  }
  return token;
}

// Compares in time that does not depend on where the texts differ.
bool SameToken(const std::string& given, const std::string& token) {
  // The loop always runs over the token's full length. Characters missing from a shorter input are
  // XORed with 0, and a length mismatch has already set diff to 1. For example, "abc" against
  // "abd" gives 'c' ^ 'd', which is non-zero, so the result is false.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

// The loop fills the buffer even from partial getrandom reads, retries on EINTR and throws on
// other errors. It returns 2 × bytes hex digits, high nibble first (byte 0xA7 becomes "a7"), so 32
// bytes give a 64-character session id.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  for (size_t got = 0; got < bytes;) {
    const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno != EINTR) throw std::runtime_error("no random bytes for a session");
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : raw) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Who may read: the bearer of the token, or a browser that signed in with it
// and holds one of the (few, short-lived) session cookies given out here.
class Access {
 public:
  // An empty token, meaning no --token was given, opens every request.
  explicit Access(std::string token) : token_(std::move(token)) {}

  bool open() const { return token_.empty(); }
  // A request whose Authorization header starts with "bearer " (in any case) is judged by that
  // token alone; it does not fall back to the cookie. Without such a header, the request must
  // carry a session cookie that is still live.
  bool Allowed(const HttpRequest& request) {
    if (token_.empty()) return true;
    const std::string header = request.Header("authorization");
    if (header.size() > 7 && LowerCase(header.substr(0, 7)) == "bearer ")
      return SameToken(Trim(header.substr(7)), token_);
    const auto cookie = request.cookies.find(kCookie);
    return cookie != request.cookies.end() && KnownSession(cookie->second);
  }
  // A new session for a browser that gave the token; empty when it is wrong.
  std::string SignIn(const std::string& given) {
    // The empty string tells Router the sign-in failed, and it answers with a 401 sign-in page.
    if (!SameToken(given, token_)) return "";
    std::lock_guard<std::mutex> hold(mutex_);
    sessions_.push_back({RandomHex(32), Clock::now()});
    while (sessions_.size() > kMaxSessions) sessions_.pop_front();
    return sessions_.back().id;
  }

 private:
  struct Session {
    std::string id;
    Clock::time_point since;
  };
  // Expired sessions are pruned from the front because the deque is in time order. Every remaining
  // id is compared with no early exit, so the time taken does not show which session matched.
  bool KnownSession(const std::string& id) {
    std::lock_guard<std::mutex> hold(mutex_);
    const Clock::time_point now = Clock::now();
    while (!sessions_.empty() && now - sessions_.front().since > kSessionLife)
      sessions_.pop_front();
    bool known = false;
    for (const Session& session : sessions_) known |= SameToken(id, session.id);
    return known;
  }

  std::string token_;
  // The mutex guards sessions_, since SignIn and KnownSession can run for concurrent requests.
  std::mutex mutex_;
  std::deque<Session> sessions_;
};

// The names a browser may have used to reach this server. A page of another
// site that a browser reaches here through its own name (DNS rebinding)
// carries that name, never one of these.
class HostCheck {
 public:
  // The accepted names are those from --host, plus "localhost" and the listen host, all in lower
  // case.
  HostCheck(const ListenAddress& address, std::vector<std::string> names)
      : names_(std::move(names)) {
    names_.push_back("localhost");
    names_.push_back(LowerCase(address.host));
  }
  // The header is stripped of brackets, port and a trailing dot. For example, "[::1]:8470" becomes
  // "::1", and "Status.Example.:8470" becomes "status.example".
  bool Allowed(const std::string& header) const {
    if (header.empty()) return true;  // HTTP/1.0: no browser sends none
    std::string host = LowerCase(header);
    // The header is known to be non-empty here, so reading host[0] is within range.
    if (host[0] == '[') {
      const size_t close = host.find(']');
      if (close == std::string::npos) return false;
      host = host.substr(1, close - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
      host.erase(colon);
    }
    if (!host.empty() && host.back() == '.') host.pop_back();
    // Numeric addresses are accepted, since a rebound page's Host header carries a name.
    if (IsAddressLiteral(host)) return true;
    for (const std::string& name : names_) {
      if (host == name) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> names_;
};

// Reads for one request at a time, as the table layer and the process-wide
// settings are shared; keeps what it read of the day logs and the counters'
// totals from one request to the next.
class StatusSource {
 public:
  // The session is held by reference, so it must outlive this source.
  explicit StatusSource(const Session& session) : session_(session) {}

  // The lock spans the open, the read and the render, so totals_ and reader_ are only ever used by
  // one request at a time. The table is opened fresh for each call and closed again, whether the
  // read succeeds or fails.
  template <typename Render>
  std::string Read(const LogView& view, Render render) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::unique_ptr<JobCtrl_Table> jobs = session_.OpenJobs();
    StatusSnapshot snapshot;
    try {
      snapshot = reader_.Read(*jobs, view);
    } catch (...) {
      jobs->CloseTable();
      throw;
    }
    jobs->CloseTable();
    return render(snapshot, totals_);
  }

 private:
  const Session& session_;
  std::mutex mutex_;
  StatusReader reader_;
  CounterTotals totals_;
};

// Every plain-text body ends with a newline.
HttpResponse Plain(int status, const std::string& text) {
  return {status, kText, text + "\n", {}};
}

// The log filter of a request: "?level=0|1|2" and "?routine=1"; none given is all.
bool ViewOf(const HttpRequest& request, LogView& view) {
  const auto level = request.query.find("level");
  if (level != request.query.end()) {
    const std::string& value = level->second;
    if (value.size() != 1 || value[0] < '0' || value[0] > '2') return false;
    view.min_level = value[0];
  }
  const auto routine = request.query.find("routine");
  if (routine != request.query.end()) {
    if (routine->second != "0" && routine->second != "1") return false;
    view.routine = routine->second == "1";
  }
  return true;
}

// The form's "token" field (application/x-www-form-urlencoded).
std::string FormToken(const std::string& body) {
  for (size_t start = 0; start <= body.size();) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    start = end + 1;
    // rfind from position 0 is a prefix test.
    if (pair.rfind("token=", 0) != 0) continue;
    std::string value;
    const std::string raw = pair.substr(6);
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() &&
                 std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    return value;
  }
  return "";
}

class Router {
 public:
  Router(StatusSource& source, Access& access, const HostCheck& hosts)
      : source_(source), access_(access), hosts_(hosts) {}

  // Security headers are added to every answer, errors included. The CSP lets the page run only
  // scripts from this origin, meaning /status.js.
  HttpResponse Answer(const HttpRequest& request) {
    HttpResponse answer = Route(request);
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Cache-Control", "no-store");
    answer.headers.emplace_back("Referrer-Policy", "no-referrer");
    answer.headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; script-src 'self'; connect-src 'self'; "
                                "style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
                                "frame-ancestors 'none'");
    return answer;
  }

 private:
  // The checks run in a fixed order: Host name, sign-in (only when a token is set), authorization,
  // method, then path. An unauthorized GET or HEAD of "/" gets the sign-in form, and any other
  // unauthorized request gets a 401 bearer challenge. With open access, /sign-in falls through to
  // the 405 or 404 answers.
  HttpResponse Route(const HttpRequest& request) {
    if (!hosts_.Allowed(request.Header("host"))) {
      return Plain(421, "This server does not answer to the name \"" + request.Header("host") +
                            "\": start jobctl serve with --host NAME to serve it under a name");
    }
    const bool page = request.path == "/";
    if (request.path == "/sign-in" && !access_.open()) return SignIn(request);
    if (!access_.Allowed(request)) {
      if (page && (request.method == "GET" || request.method == "HEAD"))
        return {401, "text/html; charset=utf-8", SignInPage(false), {}};
      HttpResponse refused = Plain(401, "A bearer token is needed");
      refused.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"jobctl\"");
      return refused;
    }
    if (request.method != "GET" && request.method != "HEAD") {
      HttpResponse refused = Plain(405, "Read only: GET and HEAD only");
      refused.headers.emplace_back("Allow", "GET, HEAD");
      return refused;
    }
    // The script is served only to authorized requests, after the method check.
    if (request.path == "/status.js")
      return {200, "text/javascript; charset=utf-8", StatusScript(), {}};
    if (!page && request.path != "/metrics" && request.path != "/api/status")
      return Plain(404, "Not found: /, /metrics and /api/status are served");
    LogView view;
    if (!ViewOf(request, view)) return Plain(400, "level takes 0, 1 or 2, routine 0 or 1");
    // Any failure to read the tables becomes a 503 that carries the exception's message.
    try {
      if (page) {
        return {200,
                "text/html; charset=utf-8",
                source_.Read(view, [&](const StatusSnapshot& s,
                                       CounterTotals&) { return StatusPage(s, view); }),
                {}};
      }
      if (request.path == "/metrics") {
        return {200,
                "text/plain; version=0.0.4; charset=utf-8",
                source_.Read(view, [](const StatusSnapshot& s,
                                      CounterTotals& totals) { return StatusMetrics(s, totals); }),
                {}};
      }
      return {
          200,
          "application/json",
          source_.Read(view, [](const StatusSnapshot& s, CounterTotals&) { return StatusJson(s); }),
          {}};
    } catch (const std::exception& e) {
      return Plain(503, std::string("Cannot read the tables: ") + e.what());
    }
  }

  // GET shows the form. A POST with the right token gets a 303 to "./" together with a cookie that
  // lasts 43200 s, the same span as kSessionLife; a wrong token gets a 401 and the form with its
  // error shown.
  HttpResponse SignIn(const HttpRequest& request) {
    if (request.method == "GET" || request.method == "HEAD")
      return {200, "text/html; charset=utf-8", SignInPage(false), {}};
    if (request.method != "POST") {
      HttpResponse refused = Plain(405, "Sign in with POST");
      refused.headers.emplace_back("Allow", "GET, HEAD, POST");
      return refused;
    }
    const std::string session = access_.SignIn(FormToken(request.body));
    if (session.empty()) return {401, "text/html; charset=utf-8", SignInPage(true), {}};
    HttpResponse signed_in = Plain(303, "Signed in");
    signed_in.headers.emplace_back("Location", "./");  // beside the form, wherever it is served
    signed_in.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=" + session +
                                                     "; Path=/; HttpOnly; SameSite=Strict; "
                                                     "Max-Age=43200");
    return signed_in;
  }

  StatusSource& source_;
  Access& access_;
  const HostCheck& hosts_;
};

// A listening socket of our own: SO_REUSEADDR but not SO_REUSEPORT, so that a
// second server cannot share the port unnoticed.
class ListenSocket {
 public:
  // The address is resolved numerically for the port, and only the first result is used. On any
  // failure the socket is closed and an exception is thrown. Otherwise the bound port is read back
  // into address.
  explicit ListenSocket(ListenAddress& address) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
      throw CommandFailure(
          kExitError, "Cannot listen on " + address.host + ":" + port + ": the address is unknown");
    }
    fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    // errno is captured right after socket(), before setsockopt can change it.
    int error = fd_ < 0 ? errno : 0;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (!error &&
        (bind(fd_, found->ai_addr, found->ai_addrlen) != 0 || listen(fd_, SOMAXCONN) != 0))
      error = errno;
    // The family is recorded before freeaddrinfo releases the result.
    ipv6_ = found->ai_family == AF_INET6;
    freeaddrinfo(found);
    if (error) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      throw CommandFailure(kExitError, "Cannot listen on " + address.host + ":" + port + ": " +
                                           std::strerror(error));
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    address.port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  ~ListenSocket() {
    if (fd_ >= 0) close(fd_);
  }
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  // The socket for a server that closes it.
  int Release() { return std::exchange(fd_, -1); }
  bool ipv6() const { return ipv6_; }

 private:
  int fd_ = -1;
  bool ipv6_ = false;
};

// SIGINT and SIGTERM, blocked in every thread (the server's threads inherit
// the mask) and taken here only.
class StopSignals {
 public:
  // The signals must be blocked before HttpServer starts its threads so that they inherit the
  // mask. Ignoring SIGPIPE means that writing to a client that has gone away returns an error
  // instead of ending the process.
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, &before_);
    signal(SIGPIPE, SIG_IGN);
  }
  ~StopSignals() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  // sigwait is retried until it reports a signal.
  void Wait() {
    int taken = 0;
    while (sigwait(&signals_, &taken) != 0) {
    }
  }

 private:
  sigset_t signals_;
  sigset_t before_;
};

}  // namespace

// The order matters here: parse, require a token for any address that is not loopback, read the
// token, then read the tables once before listening. The server lives in an inner block so that it
// is destroyed before "Stopped" is printed.
int RunServe(const Invocation& inv, Session& session, std::ostream& out) {
  const std::string listen = inv.listen.empty() ? kDefaultListen : inv.listen;
  ListenAddress address = ParseListen(listen);
  if (!address.loopback && inv.token_file.empty())
    throw UsageError(address.host +
                         " is not a loopback address: serving it needs --token FILE, so that "
                         "only those holding the token can read the status",
                     "serve");
  Access access(inv.token_file.empty() ? "" : ReadToken(inv.token_file));
  const HostCheck hosts(address, inv.hosts);

  StatusSource source(session);
  // A table that cannot be read is said now, not on the first request; the
  // day logs read here are not read again.
  std::string table;
  // This read fails early if a table cannot be read, records the table's name for the banner, and
  // seeds totals_ through StatusMetrics.
  source.Read({}, [&](const StatusSnapshot& s, CounterTotals& totals) {
    table = s.table;
    return StatusMetrics(s, totals);
  });

  StopSignals stop;
  // Constructing the socket may change address.port, which Url() then prints.
  ListenSocket socket(address);
  Router router(source, access, hosts);
  {
    // The last callback picks out POST /sign-in, the only request whose body Router reads.
    HttpServer server(
        socket.Release(), socket.ipv6(), HttpLimits{},
        [&router](const HttpRequest& request) { return router.Answer(request); },
        [](const std::string& method, const std::string& path) {
          return method == "POST" && path == "/sign-in";
        });
    out << "Serving the status of " << table << " on " << address.Url()
        << (access.open() ? "" : " (token required)") << std::endl;
    // The call blocks until SIGINT or SIGTERM arrives; leaving the block then shuts the server
    // down.
    stop.Wait();
  }
  out << "Stopped" << std::endl;
  return kExitOk;
}

}  // namespace velm::jobctl
