// Fakes of every seam of a site's delivery, over the simulated world: each
// call goes through the world's crash points and faults, and does to the
// simulated disk, spooler and server what the real one does, step by step.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "distribution/DeliverySeams.h"
#include "distribution/SimWorld.h"

namespace velm::sim {

// The site's folders as SiteStore keeps them (records, outcomes and orphan
// counts written whole through a temporary file, sync, rename and folder
// flush; interface files written whole and the move to the sent folder a
// rename, both made durable by the next Sync's flush of their folders;
// erasures never flushed).
class SimStore : public DeliveryStore {
 public:
  SimStore(SimWorld& world, const std::string& site);

  std::vector<std::string> Waiting() override;
  std::vector<std::string> Sent() override;
  bool WebSent(const std::string& name) override;
  TRemDist Load(const std::string& name) override;
  std::string FindData(const std::string& file) override;
  std::string DataPath(const std::string& file) override { return site_folder_ + file; }
  InstructionRecord LoadRecord(const std::string& name) override;
  void SaveRecord(const std::string& name, const InstructionRecord& record) override;
  void WriteInterfaceFile(const std::string& data_file, const std::string& folder,
                          const std::string& target_name) override;
  void MoveToSent(const std::string& name, const std::string& outcome) override;
  void Sync() override;
  std::string Outcome(const std::string& name) override;
  TRemDist LoadSent(const std::string& name) override;
  void EraseWaiting(const std::string& name) override;
  void EraseData(const std::string& file) override;
  void EraseSent(const std::string& name) override;
  std::map<std::string, int> LoadOrphans() override;
  void SaveOrphans(const std::map<std::string, int>& drops) override;

 private:
  std::vector<std::string> List(const std::string& folder, const char* call);
  TRemDist LoadFrom(const std::string& folder, const std::string& name);
  // A whole file through a temporary, sync, rename and a flush of its folder.
  void WriteWhole(const std::string& folder, const std::string& name, const std::string& bytes);
  void ForceDir(const std::string& folder);
  [[noreturn]] void Raise(int code, const std::string& what);

  SimWorld& world_;
  std::string site_;
  std::string site_folder_, sent_folder_, web_sent_folder_;
  std::set<std::string> unsynced_;  // interface folders written since the last Sync
};

// The spooler: a copy is accepted, refused for good (no such queue), or for
// now (stopped, rejecting); a crash may come while it is handed over.
class SimPrintPath : public PrintPath {
 public:
  explicit SimPrintPath(SimWorld& world) : world_(world) {}
  Result PrintCopy(const std::string& data_file, const std::string& printer,
                   std::string& error) override;

 private:
  SimWorld& world_;
};

// The day's log and the job row: any entry may be refused (a database gone).
class SimBook : public Bookkeeping {
 public:
  explicit SimBook(SimWorld& world) : world_(world) {}
  void At(const std::string& instruction) override;
  void Info(const std::string& text) override { Entry("info", text); }
  void Error(const std::string& text) override { Entry("error", text); }
  void SiteError(const std::string& text) override { Entry("site error", text); }
  void Delivered() override { Entry("delivered", ""); }
  void Failed(const std::string& text) override { Entry("failed", text); }
  void PollStarted() override { Entry("poll started", ""); }
  void PollEnded(int files) override { Entry("poll ended", std::to_string(files)); }
  void Flush() override { Entry("flush", ""); }
  void Unrecorded(const std::string& what) noexcept override;
  int unrecorded() const { return unrecorded_; }

 private:
  void Entry(const char* what, const std::string& text);
  SimWorld& world_;
  int unrecorded_ = 0;
};

// The central server behind the link: listings cut to whole instructions in
// the order the server chose, downloads that erase the old file first and
// write the new one whole, acknowledgements taken, refused, answered erase,
// or never answered.
class SimCentral : public CentralLink {
 public:
  explicit SimCentral(SimWorld& world) : world_(world) {}
  Answer Acknowledge(const std::string& site, const std::string& name,
                     const std::string& error_text, std::string& answer_text) override;
  Answer Download(const std::string& site, const std::function<bool(const std::string&)>& skip,
                  bool& listing_cut, std::string& answer_text) override;

 private:
  // The listing of a site: whole instructions up to the limit, in the server's order.
  std::vector<std::pair<std::string, std::string>> Listing(const std::string& site, bool& cut);
  SimWorld& world_;
};

class SimClock : public DeliveryClock {
 public:
  explicit SimClock(SimWorld& world) : world_(world) {}
  int64_t Now() override { return world_.now; }
  // Time moves between cycles only: a group waits for its size or the cycle's end.
  int64_t Millis() override { return world_.now * 1000; }

 private:
  SimWorld& world_;
};

}  // namespace velm::sim
