// A site's folders on disk, as the delivery of its instructions uses them.
// Interface files and moves to the sent folder are made durable together by
// Sync (one flush of each folder they touched), not each on its own.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "distribution/DeliverySeams.h"

namespace velm {

class SiteStore : public DeliveryStore {
 public:
  // `site_folder` ends in "/"; `web_sent_folder` does not.
  SiteStore(std::string site_folder, std::string web_sent_folder);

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
  std::vector<std::pair<std::string, int64_t>> LooseFiles() override;
  std::map<std::string, int> LoadOrphans() override;
  void SaveOrphans(const std::map<std::string, int>& drops) override;

  const std::string& site_folder() const { return site_folder_; }
  std::string sent_folder() const { return site_folder_ + "sent/"; }

 private:
  // An interface folder made when missing, and what killed copies left in it
  // swept, once a cycle (Waiting starts one).
  void Prepare(const std::string& folder);

  std::string site_folder_;
  std::string web_sent_folder_;
  // Instructions of the site folder with records, as its last listing found
  // them and this process wrote them: the others have none to read or erase.
  std::set<std::string> recorded_;
  std::set<std::string> prepared_;  // interface folders, this cycle
  // Per interface folder, the temporaries of earlier versions (one fixed
  // name a target), left for the next copy to that target.
  std::map<std::string, std::set<std::string>> old_temps_;
  bool sent_made_ = false;
  std::set<std::string> unsynced_;  // interface folders written since the last Sync
};

}  // namespace velm
