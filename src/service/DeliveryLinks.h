// The job's side of the delivery's interfaces: the operator's records (the
// day's log, the job row, the journal), the central server, the clock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "distribution/DeliverySeams.h"
#include "server/CentralServer.h"

namespace velm {

class TXVelmoriaService;

class JobBookkeeping : public Bookkeeping {
 public:
  explicit JobBookkeeping(TXVelmoriaService& job) : job_(job) {}

  // The site the entries that follow are about. With `quiet_idle`, a poll that
  // brings nothing writes its two entries at most once an hour per site.
  void SetSite(const std::string& site, bool quiet_idle);

  void At(const std::string& instruction) override;
  void Info(const std::string& text) override;
  void Error(const std::string& text) override;
  void SiteError(const std::string& text) override;
  void Delivered() override;
  void Failed(const std::string& text) override;
  void PollStarted() override;
  void PollEnded(int files) override;
  void Flush() override;
  void Unrecorded(const std::string& what) noexcept override;

 private:
  TXVelmoriaService& job_;
  std::string site_;
  // Transactions and errors noted since the row was last written.
  int delivered_ = 0;
  int errors_ = 0;
  std::string last_error_;
  bool quiet_idle_ = false;
  bool announced_ = false;
  std::map<std::string, std::chrono::steady_clock::time_point> last_poll_entries_;
};

class ServerLink : public CentralLink {
 public:
  // `server_name` is asked at each listing (the job row's SERVERNAME).
  ServerLink(CentralServer& server, std::function<std::string()> server_name)
      : server_(server), server_name_(std::move(server_name)) {}

  Answer Acknowledge(const std::string& site, const std::string& name,
                     const std::string& error_text, std::string& answer_text) override;
  Answer Download(const std::string& site, const std::function<bool(const std::string&)>& skip,
                  bool& listing_cut, std::string& answer_text) override;

 private:
  CentralServer& server_;
  std::function<std::string()> server_name_;
};

class SystemClock : public DeliveryClock {
 public:
  int64_t Now() override;
  int64_t Millis() override;
};

}  // namespace velm
