// The simulated central web server: request dialect, downloads, journal, faults.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "SimFaults.h"
#include "SimJournal.h"
#include "SimOptions.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace velm::sim {

// What the keys file and options say about the login and the file key.
struct SimSecrets {
  std::string scramble_key;
  std::optional<std::array<uint8_t, 16>> file_key;
  std::optional<std::string> user, password;  // expected login, when known
};

// Reads the keys file (when given) and applies --user/--password.
// Raises std::runtime_error on a malformed key.
SimSecrets LoadSecrets(const SimOptions& options);

class SimServer {
 public:
  SimServer(SimOptions options, SimSecrets secrets);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Makes the certificates and binds; returns the port. Raises on failure.
  int Bind();
  // Serves until Stop().
  void Serve();
  // Thread-safe; also cuts the waits of slow answers. Returns once Serve has
  // returned or, when connections are still open, once no answer is under
  // way (the caller may then end the process).
  void Stop();

 private:
  // Counts a handler as running while it lives.
  class Answering {
   public:
    explicit Answering(std::atomic<int>& count) : count_(count) { ++count_; }
    ~Answering() { --count_; }
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;

   private:
    std::atomic<int>& count_;
  };

  void HandleRequest(const httplib::Request& req, httplib::Response& res);
  void HandleDownload(const httplib::Request& req, httplib::Response& res);
  std::string ListFiles(const std::string& site, const FaultSet& faults, long long& count);
  std::string Acknowledge(const std::string& site, const std::string& filename,
                          const FaultSet& faults, JsonLine& line);
  bool Encrypted(const std::string& site, const std::string& name) const;
  void Wait(double seconds) const;
  std::string BaseUrl() const;

  SimOptions options_;
  SimSecrets secrets_;
  std::string expected_password_hex_;
  FaultControl faults_;
  Journal journal_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::mutex ack_mutex_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> served_{false};
  std::atomic<int> answering_{0};  // handlers running now
  int port_ = 0;
};

}  // namespace velm::sim
