// TXVMRemDist: the remote distribution job. On every run it walks its site
// list; for each site it acknowledges again the instructions it handled
// earlier, downloads the site's pending distribution files when none are
// waiting locally, and carries out each instruction: print the data file, or
// copy the data files as interface files into the instruction's folder. Every
// handled instruction is acknowledged to the central server and its file moved
// to the site's sent folder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "distribution/SiteDelivery.h"
#include "server/CentralServer.h"
#include "service/DeliveryLinks.h"
#include "service/XService.h"

namespace velm {

class SpoolerPrintPath;

class TXVMRemDist : public TXVelmoriaService {
 public:
  // `server` answers every listing, download and acknowledgement of the job.
  TXVMRemDist(EventLoop& loop, std::unique_ptr<CentralServer> server);
  ~TXVMRemDist() override;

  std::string DisplayName() const override { return "VMREMDIST"; }
  void ServiceStop() override;
  // Not on a live path: systemd sends no pause request. Kept because the job
  // defines it: pause requests are refused, the job has no paused state.
  bool ServicePause() { return false; }

  void InitJob() override;
  void RunJob() override;
  std::vector<std::string> ReloadJob() override;

  void ProcessSite(const std::string& site);
  void DownloadFiles(const std::string& site);
  void ReportComplete(const std::string& site, const std::string& ini_name,
                      const std::string& error_text);

  // What the job knows of a site's instructions; null before its first cycle.
  const SiteDelivery* Delivery(const std::string& site) const;

  // Tests put their own around the site folders and the operator's records
  // (a step that fails), before the first run.
  using StoreWrap = std::function<std::unique_ptr<DeliveryStore>(std::unique_ptr<DeliveryStore>)>;
  using BookWrap = std::function<std::unique_ptr<Bookkeeping>(Bookkeeping&)>;
  void WrapSeams(StoreWrap store, BookWrap book);

  // Fields, in the order the job has always had them. Each instruction now
  // keeps its own loaded form in its life (SiteDelivery), not one shared object.
  std::vector<std::string> SiteList;
  std::string SiteFolder;

 private:
  // What InitJob reads: the row's INIPARAMS, the settings, ads.ini's shares;
  // `problems` say why the job cannot run with them.
  struct Parameters {
    std::vector<std::string> sites;
    bool quiet_idle = false;
    DeliverySettings settings;
    std::vector<std::string> problems;
  };
  Parameters ReadParameters();

  struct SiteSlot;
  SiteSlot& Slot(const std::string& site);
  bool StopPending();
  void EndRun();

  std::unique_ptr<CentralServer> server_;
  DeliverySettings settings_;
  JobBookkeeping book_;
  StoreWrap store_wrap_;
  std::unique_ptr<Bookkeeping> wrapped_book_;
  ServerLink link_;
  SystemClock clock_;
  std::unique_ptr<SpoolerPrintPath> print_;
  std::map<std::string, std::unique_ptr<SiteSlot>> sites_;
  bool stopped_by_server_ = false;  // INACTIVE/EXCLUDED: no further site this run
  bool made_progress_ = false;      // this run moved an instruction on
  // Parameter quietidle: a poll that brings nothing writes its two info
  // entries at most once an hour per site.
  bool quiet_idle_ = false;
};

}  // namespace velm
