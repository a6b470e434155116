/*
 * Runs a libmicrohttpd daemon whose C callbacks receive this HttpServer as their closure pointer
 * and forward to its members. All connection bookkeeping lives in live_ under one mutex. Started
 * adds an entry, Begun marks that a request line came, Completed restarts its clock and Closed
 * removes it. Admit reads the map to enforce the per-peer bound, and a sweeper thread shuts down
 * any connection older than the request bound. Answer collects a wanted body in an Upload held as
 * the library's per-request state, then builds an HttpRequest, calls the handler and queues its
 * response.
 */
#include "HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace velm::jobctl {
namespace {

// This is how often the sweeper checks, so a connection can outlive limits_.request by up to about
// this much.
constexpr auto kSweepEvery = std::chrono::milliseconds(200);

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A form's body as it arrives; the first call of a request makes it.
struct Upload {
  // Answer stops appending at HttpLimits::body_bytes and sets too_big instead.
  std::string body;
  bool too_big = false;
};

// Every callback is registered with `this` as its closure in the constructor, so the cast holds.
HttpServer& Of(void* cls) {
  return *static_cast<HttpServer*>(cls);
}

MHD_Result Admit(void* cls, const sockaddr* address, socklen_t length) {
  return Of(cls).Admit(address, length) ? MHD_YES : MHD_NO;
}

void Notify(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  // Every notification other than STARTED is treated as the connection closing.
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    Of(cls).Started(connection);
  } else {
    Of(cls).Closed(connection);
  }
}

// Registered as the URI log callback, which the library calls once a request line is read. Its
// return value becomes the request's state pointer, so nullptr lets Answer's first call see no
// Upload yet.
void* Begun(void* cls, const char*, MHD_Connection* connection) {
  Of(cls).Begun(connection);
  return nullptr;
}

void Completed(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
  // Deleting null is fine for requests that never made an Upload. Clearing the pointer keeps a
  // kept-alive connection's next request from seeing a stale one.
  delete static_cast<Upload*>(*state);
  *state = nullptr;
  Of(cls).Completed(connection);
}

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char* upload_data, size_t* upload_data_size, void** state) {
  return Of(cls).Answer(connection, url, method, upload_data, upload_data_size, state) ? MHD_YES
                                                                                       : MHD_NO;
}

MHD_Result Collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& values = *static_cast<std::map<std::string, std::string>*>(cls);
  // emplace leaves an existing key alone, so the first of a repeated name wins.
  if (key != nullptr) values.emplace(key, value ? value : "");
  return MHD_YES;
}

std::map<std::string, std::string> Values(MHD_Connection* connection, MHD_ValueKind kind) {
  std::map<std::string, std::string> values;
  MHD_get_connection_values(connection, kind, Collect, &values);
  return values;
}

bool Send(MHD_Connection* connection, const HttpResponse& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return false;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  // The queued response holds its own reference, so releasing ours here does not cancel it. A
  // false return makes the callback answer MHD_NO, which ends the connection.
  MHD_destroy_response(response);
  return queued == MHD_YES;
}

std::string PeerOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  // The peer is empty when the library gives no client address.
  return info != nullptr && info->client_addr != nullptr ? AddressText(info->client_addr) : "";
}

}  // namespace

std::string HttpRequest::Header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  // Answer lower-cases header names as it stores them, so lookups must use the lower-case form.
  return it == headers.end() ? "" : it->second;
}

std::string AddressText(const sockaddr* address) {
  // A family other than IPv4 or IPv6 leaves the buffer empty, giving "".
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

HttpServer::HttpServer(int listen_fd, bool ipv6, const HttpLimits& limits, HttpHandler handler,
                       BodyWanted body_wanted)
    : limits_(limits), handler_(std::move(handler)), body_wanted_(std::move(body_wanted)) {
  // The internal polling thread and thread pool let the library wait on sockets by events, so a
  // slow or idle client holds no worker.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
  if (ipv6) flags |= MHD_USE_IPv6;
  daemon_ = MHD_start_daemon(flags, 0, jobctl::Admit, this, jobctl::Answer, this,
                             MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_THREAD_POOL_SIZE,
                             limits_.threads, MHD_OPTION_CONNECTION_LIMIT, limits_.connections,
                             MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_secs,
                             MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.memory_per_connection,
                             MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_NOTIFY_CONNECTION,
                             jobctl::Notify, this, MHD_OPTION_URI_LOG_CALLBACK, jobctl::Begun, this,
                             MHD_OPTION_NOTIFY_COMPLETED, jobctl::Completed, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    // On failure the descriptor is closed here, so the caller never has to close it.
    close(listen_fd);
    throw std::runtime_error("the HTTP server did not start");
  }
  // The sweeper starts only once the daemon runs, so a failed start leaves no thread to join.
  sweeper_ = std::thread([this] { Sweep(); });
}

HttpServer::~HttpServer() {
  {
    // stopping_ is set under the mutex so Sweep cannot test it and then wait through the notify.
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The sweeper is joined before the daemon stops, so no shutdown() runs on a descriptor while the
  // library is closing it.
  sweeper_.join();
  MHD_stop_daemon(daemon_);
}

namespace {

// A connection that has sent nothing: neither a request line the library
// has read nor bytes waiting to be read.
bool Idle(bool begun, int fd) {
  int waiting = 0;
  // When ioctl fails the connection counts as busy, so it is never chosen to be pushed out.
  return !begun && fd >= 0 && ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

}  // namespace

// At its limit, a peer's new connection takes the place of its oldest one
// that has sent nothing; with none such it is refused.
bool HttpServer::Admit(const sockaddr* address, socklen_t) {
  // Example with per_peer 16: a peer with 16 live connections, 3 of them idle, loses its oldest
  // idle one and the new one is let in. With none idle, the new connection is refused. Connections
  // already cut do not count.
  const std::string peer = AddressText(address);
  std::lock_guard<std::mutex> hold(mutex_);
  size_t count = 0;
  Tracked* oldest_idle = nullptr;
  for (auto& [connection, tracked] : live_) {
    if (tracked.peer != peer || tracked.cut) continue;
    ++count;
    if ((oldest_idle == nullptr || tracked.since < oldest_idle->since) &&
        Idle(tracked.begun, tracked.fd))
      oldest_idle = &tracked;
  }
  if (count < limits_.per_peer) return true;
  if (oldest_idle == nullptr) return false;
  Cut(*oldest_idle);
  return true;
}

void HttpServer::Started(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  Tracked tracked;
  tracked.peer = PeerOf(connection);
  tracked.fd = info != nullptr ? info->connect_fd : -1;
  tracked.since = Clock::now();
  std::lock_guard<std::mutex> hold(mutex_);
  live_[connection] = tracked;
}

// The library calls this before it closes the socket: a cut after it could
// reach a new connection given the same descriptor.
void HttpServer::Closed(MHD_Connection* connection) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Erasing under the mutex means neither Sweep nor Admit can cut this descriptor after this
  // point.
  live_.erase(connection);
}

void HttpServer::Begun(MHD_Connection* connection) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = live_.find(connection);
  // The lookup guards against a connection that was never added or is already gone.
  if (it != live_.end()) it->second.begun = true;
}

// A connection kept alive waits for its next request on a fresh bound.
void HttpServer::Completed(MHD_Connection* connection) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = live_.find(connection);
  if (it == live_.end()) return;
  // Resetting `since` gives the next request a full limits_.request, and clearing `begun` lets
  // Admit treat the connection as idle again.
  it->second.begun = false;
  it->second.since = Clock::now();
}

// Shutting the socket down (not closing it) lets the library see the end and
// close the connection itself, in its own thread.
void HttpServer::Cut(Tracked& tracked) {
  // The cut flag stops a second shutdown and removes the entry from Admit's count until Closed
  // erases it.
  if (tracked.cut || tracked.fd < 0) return;
  shutdown(tracked.fd, SHUT_RDWR);
  tracked.cut = true;
}

void HttpServer::Sweep() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stopping_) {
    // wait_for releases the mutex while waiting and wakes early on the destructor's notify. An
    // early wake only leads to one more pass.
    wake_.wait_for(hold, kSweepEvery);
    const Clock::time_point now = Clock::now();
    for (auto& [connection, tracked] : live_) {
      // An entry already cut keeps its old `since` and passes here on every sweep, but Cut returns
      // at once for it.
      if (now - tracked.since > limits_.request) Cut(tracked);
    }
  }
}

// The library calls this several times for a request with a body: first with no state, then once
// for each chunk, then with a size of zero. Without a body it is called once and answers straight
// away.
int HttpServer::Answer(MHD_Connection* connection, const char* url, const char* method,
                       const char* upload_data, size_t* upload_data_size, void** request_state) {
  const bool with_body = body_wanted_(method, url);
  if (with_body) {
    auto* upload = static_cast<Upload*>(*request_state);
    if (upload == nullptr) {
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      // A declared length over the bound is refused before any of the body is read.
      if (length != nullptr && std::strtoull(length, nullptr, 10) > limits_.body_bytes)
        return Send(connection,
                    {413, "text/plain; charset=utf-8", "The request's body is too large\n", {}});
      *request_state = new Upload();
      return true;  // the body follows
    }
    if (*upload_data_size > 0) {
      // Example with body_bytes 4096: chunks of 3000 and then 2000 bytes exceed 4096, so the
      // second is dropped and too_big is set. Each chunk is still marked consumed so the upload
      // runs to its end, and the answer is then 413.
      if (upload->body.size() + *upload_data_size > limits_.body_bytes) {
        upload->too_big = true;
      } else {
        upload->body.append(upload_data, *upload_data_size);
      }
      *upload_data_size = 0;
      return true;
    }
    if (upload->too_big)
      return Send(connection,
                  {413, "text/plain; charset=utf-8", "The request's body is too large\n", {}});
  }
  HttpRequest request;
  request.method = method;
  request.path = url;
  request.query = Values(connection, MHD_GET_ARGUMENT_KIND);
  request.cookies = Values(connection, MHD_COOKIE_KIND);
  for (const auto& [name, value] : Values(connection, MHD_HEADER_KIND))
    request.headers.emplace(Lower(name), value);
  // The state pointer is non-null here, because a with-body request only reaches this point after
  // its first call made the Upload.
  if (with_body) request.body = static_cast<Upload*>(*request_state)->body;
  request.peer = PeerOf(connection);
  HttpResponse answer;
  try {
    // The handler may run in several pool threads at once. Any std::exception it throws becomes a
    // 500 carrying its message.
    answer = handler_(request);
  } catch (const std::exception& e) {
    answer = {500, "text/plain; charset=utf-8", std::string(e.what()) + "\n", {}};
  }
  return Send(connection, answer);
}

}  // namespace velm::jobctl
