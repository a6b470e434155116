// A small HTTP server that cannot be held down: libmicrohttpd's event loop
// (an idle or slow connection holds no worker), a bound on each whole request
// (from the connection, or the end of its previous request, to the last byte
// of the answer), a bound on the connections of one peer, where a new
// connection pushes out that peer's oldest one that has not begun a request,
// and bounded headers and bodies.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace velm::jobctl {

struct HttpRequest {
  std::string method;                          // as sent: "GET", "POST", ...
  std::string path;                            // without the query
  std::map<std::string, std::string> query;    // decoded; the first of a repeated name
  std::map<std::string, std::string> headers;  // names lower-cased
  std::map<std::string, std::string> cookies;
  std::string body;  // a form's body, at most HttpLimits::body_bytes
  std::string peer;  // the client's address

  std::string Header(const std::string& lower_name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Whether a request is answered after its body (a form), not at once.
using BodyWanted = std::function<bool(const std::string& method, const std::string& path)>;

struct HttpLimits {
  std::chrono::seconds request{10};          // a whole request and its answer
  unsigned idle_secs = 5;                    // without a byte either way
  size_t per_peer = 16;                      // connections of one address
  unsigned connections = 512;                // in all
  size_t memory_per_connection = 32 * 1024;  // bounds the request line and headers
  size_t body_bytes = 4096;                  // a body beyond is answered 413
  unsigned threads = 2;
};

class HttpServer {
 public:
  // Serves on `listen_fd` (bound and listening, IPv6 when `ipv6`; closed
  // with the server, or at once when it cannot start) until
  // destroyed; `handler` answers every request once its headers are whole,
  // or its body too where `body_wanted` says so (no other body is read), and
  // may run in several threads at once. Raises std::runtime_error when the
  // server cannot start.
  HttpServer(int listen_fd, bool ipv6, const HttpLimits& limits, HttpHandler handler,
             BodyWanted body_wanted);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Called by the library (C callbacks).
  bool Admit(const sockaddr* address, socklen_t length);
  void Started(MHD_Connection* connection);
  void Closed(MHD_Connection* connection);
  void Begun(MHD_Connection* connection);
  void Completed(MHD_Connection* connection);
  int Answer(MHD_Connection* connection, const char* url, const char* method,
             const char* upload_data, size_t* upload_data_size, void** request_state);

 private:
  using Clock = std::chrono::steady_clock;
  struct Tracked {
    std::string peer;
    int fd = -1;
    Clock::time_point since;  // accepted, or its last request answered
    bool begun = false;       // a request line has come
    bool cut = false;         // shut down here; the library closes it
  };

  void Cut(Tracked& tracked);
  void Sweep();

  HttpLimits limits_;
  HttpHandler handler_;
  BodyWanted body_wanted_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<MHD_Connection*, Tracked> live_;
  std::thread sweeper_;
  MHD_Daemon* daemon_ = nullptr;
};

// The text form of a socket address: "127.0.0.1", "::1".
std::string AddressText(const sockaddr* address);

}  // namespace velm::jobctl
