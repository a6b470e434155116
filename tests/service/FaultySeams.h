// The job's site folders and operator's records with steps that fail on
// demand: each named step raises as a full disk (or the error given) would,
// so a test can fail any step of an instruction's life and see where it ends.
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "distribution/DeliverySeams.h"
#include "util/VelmError.h"

namespace velm::test {

// Step name -> errno; the steps are the store's operations by name
// ("MoveToSent", "SaveRecord", "WriteInterfaceFile", ...).
struct StoreFaults {
  std::map<std::string, int> failing;
  std::vector<std::string> steps;  // every step tried, in order
};

class FaultyStore : public DeliveryStore {
 public:
  FaultyStore(std::unique_ptr<DeliveryStore> real, std::shared_ptr<StoreFaults> faults)
      : real_(std::move(real)), faults_(std::move(faults)) {}

  std::vector<std::string> Waiting() override { return Check("Waiting"), real_->Waiting(); }
  std::vector<std::string> Sent() override { return Check("Sent"), real_->Sent(); }
  bool WebSent(const std::string& name) override { return real_->WebSent(name); }
  TRemDist Load(const std::string& name) override { return Check("Load"), real_->Load(name); }
  std::string FindData(const std::string& file) override {
    return Check("FindData"), real_->FindData(file);
  }
  std::string DataPath(const std::string& file) override { return real_->DataPath(file); }
  InstructionRecord LoadRecord(const std::string& name) override { return real_->LoadRecord(name); }
  void SaveRecord(const std::string& name, const InstructionRecord& record) override {
    Check("SaveRecord");
    real_->SaveRecord(name, record);
  }
  void WriteInterfaceFile(const std::string& data, const std::string& folder,
                          const std::string& target) override {
    Check("WriteInterfaceFile");
    real_->WriteInterfaceFile(data, folder, target);
  }
  void MoveToSent(const std::string& name, const std::string& outcome) override {
    Check("MoveToSent");
    real_->MoveToSent(name, outcome);
  }
  void Sync() override {
    Check("Sync");
    real_->Sync();
  }
  std::string Outcome(const std::string& name) override {
    return Check("Outcome"), real_->Outcome(name);
  }
  TRemDist LoadSent(const std::string& name) override {
    return Check("LoadSent"), real_->LoadSent(name);
  }
  void EraseWaiting(const std::string& name) override {
    Check("EraseWaiting");
    real_->EraseWaiting(name);
  }
  void EraseData(const std::string& file) override {
    Check("EraseData");
    real_->EraseData(file);
  }
  void EraseSent(const std::string& name) override {
    Check("EraseSent");
    real_->EraseSent(name);
  }
  std::vector<std::pair<std::string, int64_t>> LooseFiles() override {
    return Check("LooseFiles"), real_->LooseFiles();
  }
  std::map<std::string, int> LoadOrphans() override { return real_->LoadOrphans(); }
  void SaveOrphans(const std::map<std::string, int>& drops) override {
    Check("SaveOrphans");
    real_->SaveOrphans(drops);
  }

 private:
  int Check(const std::string& step) {
    faults_->steps.push_back(step);
    const auto it = faults_->failing.find(step);
    if (it != faults_->failing.end()) {
      throw EInOutError(step + " failed: simulated error " + std::to_string(it->second),
                        it->second);
    }
    return 0;
  }

  std::unique_ptr<DeliveryStore> real_;
  std::shared_ptr<StoreFaults> faults_;
};

// The operator's records: every write fails while `failing` is set, as with a
// database that went away; what could not be recorded is kept.
struct BookFaults {
  bool failing = false;
  std::vector<std::string> unrecorded;
};

class FaultyBook : public Bookkeeping {
 public:
  FaultyBook(Bookkeeping& real, std::shared_ptr<BookFaults> faults)
      : real_(real), faults_(std::move(faults)) {}

  void At(const std::string& instruction) override { real_.At(instruction); }
  void Info(const std::string& text) override { Check(), real_.Info(text); }
  void Error(const std::string& text) override { Check(), real_.Error(text); }
  void SiteError(const std::string& text) override { Check(), real_.SiteError(text); }
  void Delivered() override { Check(), real_.Delivered(); }
  void Failed(const std::string& text) override { Check(), real_.Failed(text); }
  void PollStarted() override { Check(), real_.PollStarted(); }
  void PollEnded(int files) override { Check(), real_.PollEnded(files); }
  void Flush() override { Check(), real_.Flush(); }
  void Unrecorded(const std::string& what) noexcept override {
    faults_->unrecorded.push_back(what);
    real_.Unrecorded(what);
  }

 private:
  int Check() {
    if (faults_->failing)
      throw EVelmError("Simulated database failure: server closed the connection");
    return 0;
  }

  Bookkeeping& real_;
  std::shared_ptr<BookFaults> faults_;
};

}  // namespace velm::test
