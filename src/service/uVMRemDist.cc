#include "service/uVMRemDist.h"

#include <exception>

#include "config/InterfaceSettings.h"
#include "config/SiteFolders.h"
#include "config/uGlobal.h"
#include "db/JobCtrl0.h"
#include "distribution/SiteStatus.h"
#include "distribution/SiteStore.h"
#include "distribution/SpoolerPrintPath.h"
#include "log/uAdminLog.h"
#include "log/uCommLog.h"
#include "platform/EventLoop.h"
#include "platform/Spooler.h"
#include "util/CommandLine.h"
#include "util/FileOps.h"
#include "util/Text.h"
#include "util/VelmError.h"
#include "util/uLogFile.h"

namespace velm {
namespace {

constexpr int kDefaultFailAfterHours = 24;
constexpr int kDefaultGroupCommit = 16;
constexpr int kMostGroupCommit = 1000;
constexpr int64_t kDefaultGroupCommitMs = 500;
constexpr int64_t kMostGroupCommitMs = 60 * 1000;

bool IsTrueText(const std::string& value) {
  const std::string v = UpperCase(Trim(value));
  return v == "1" || v == "TRUE" || v == "YES" || v == "ON";
}

// Parameter failafterhours: how long a passing failure may last before the
// instruction is failed; a value that is not a whole number of hours keeps the default.
int64_t FailAfterSeconds(const std::string& value) {
  const std::string text = Trim(value);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 6) {
    return int64_t{kDefaultFailAfterHours} * 3600;
  }
  const int64_t hours = std::stoll(text);
  return (hours > 0 ? hours : kDefaultFailAfterHours) * 3600;
}

// A whole number from 1 to `most`; anything else keeps `fallback`.
int64_t WholeNumber(const std::string& value, int64_t most, int64_t fallback) {
  const std::string text = Trim(value);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
    return fallback;
  const int64_t number = std::stoll(text);
  return number >= 1 && number <= most ? number : fallback;
}

}  // namespace

// A site's folders and what the job knows of its instructions, for the life of
// the process.
struct TXVMRemDist::SiteSlot {
  SiteSlot(const std::string& site, std::unique_ptr<DeliveryStore> site_store, PrintPath& print,
           Bookkeeping& book, CentralLink& link, DeliveryClock& clock,
           const DeliverySettings& settings, const std::string& status_file)
      : store(std::move(site_store)),
        delivery(site, *store, print, book, link, clock, settings),
        status(site, status_file),
        book(book) {}
  std::unique_ptr<DeliveryStore> store;
  SiteDelivery delivery;
  SiteStatusWriter status;
  Bookkeeping& book;
};

TXVMRemDist::TXVMRemDist(EventLoop& loop, std::unique_ptr<CentralServer> server)
    : TXVelmoriaService(loop),
      server_(std::move(server)),
      book_(*this),
      link_(*server_, [this] { return JobCtrl().vStr("SERVERNAME"); }) {}

TXVMRemDist::~TXVMRemDist() = default;

void TXVMRemDist::ServiceStop() {
  TimerRun.SetEnabled(false);
  TimerClock.SetEnabled(false);
  TXVelmoriaService::ServiceStop();
}

TXVMRemDist::Parameters TXVMRemDist::ReadParameters() {
  Parameters p;
  JobCtrl().SaveMemoToStrings("INIPARAMS");
  std::string sites = JobCtrl().MemoStr("sitelist", "");
  sites = StripChar('A', ' ', sites);
  ReplaceText(sites, ";", ",");
  if (sites.empty()) p.problems.push_back("Missing SiteList parameter");
  if (Globals().HostURL.empty()) {
    p.problems.push_back(
        "Missing HostURL parameter in Local Settings. Use RUZARAV to set the Host URL.");
  }
  p.quiet_idle = IsTrueText(JobCtrl().MemoStr("quietidle", ""));
  p.settings = settings_;
  p.settings.give_up_seconds = FailAfterSeconds(JobCtrl().MemoStr("failafterhours", ""));
  // Parameters groupcommit (instructions made durable together, 1: each on
  // its own) and groupcommitms (how long the first of a group waits at most).
  p.settings.group_size = static_cast<int>(
      WholeNumber(JobCtrl().MemoStr("groupcommit", ""), kMostGroupCommit, kDefaultGroupCommit));
  p.settings.group_wait_ms = WholeNumber(JobCtrl().MemoStr("groupcommitms", ""), kMostGroupCommitMs,
                                         kDefaultGroupCommitMs);
  p.settings.root_folder = Globals().RootFolder;
  p.settings.shares = MappedShares(Globals().AdsIniPath);
  p.settings.interface_folders = ListedInterfaceFolders(Globals().AdsIniPath);
  p.settings.own_folders = ServiceOwnFolders();
  p.sites = ParseSiteList(sites);
  return p;
}

void TXVMRemDist::InitJob() {
  Parameters p = ReadParameters();
  for (const std::string& problem : p.problems) FatalError(problem);
  quiet_idle_ = p.quiet_idle;
  settings_ = std::move(p.settings);
  SiteList = std::move(p.sites);
}

// A reload whose parameters cannot be used changes nothing: the job goes on
// with the ones it has. The sites' deliveries hold settings_ by reference.
std::vector<std::string> TXVMRemDist::ReloadJob() {
  Parameters p = ReadParameters();
  if (!p.problems.empty()) throw EVelmError(p.problems.front());
  std::vector<std::string> changes = TXVelmoriaService::ReloadJob();
  auto joined = [](const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& item : list) text += (text.empty() ? "" : ",") + item;
    return text;
  };
  if (p.sites != SiteList) {
    changes.push_back("sitelist " + joined(SiteList) + " -> " + joined(p.sites));
  }
  if (p.quiet_idle != quiet_idle_) {
    changes.push_back(std::string("quietidle ") + (p.quiet_idle ? "1" : "0"));
  }
  if (p.settings.give_up_seconds != settings_.give_up_seconds) {
    changes.push_back("failafterhours " + std::to_string(p.settings.give_up_seconds / 3600));
  }
  if (p.settings.group_size != settings_.group_size) {
    changes.push_back("groupcommit " + std::to_string(p.settings.group_size));
  }
  if (p.settings.group_wait_ms != settings_.group_wait_ms) {
    changes.push_back("groupcommitms " + std::to_string(p.settings.group_wait_ms));
  }
  if (p.settings.shares != settings_.shares) changes.push_back("shares of ads.ini changed");
  if (p.settings.interface_folders != settings_.interface_folders) {
    changes.push_back("interfaces of ads.ini changed");
  }
  quiet_idle_ = p.quiet_idle;
  settings_ = std::move(p.settings);
  SiteList = std::move(p.sites);
  return changes;
}

bool TXVMRemDist::StopPending() {
  return StopRequested || stopped_by_server_ || ServiceStopping() || StopFlagRaised();
}

void TXVMRemDist::RunJob() {
  TraceStep("run", "A");
  made_progress_ = false;
  struct SiteScope {
    ~SiteScope() { AdminLog().SetSite(""); }
  } site_scope;
  try {
    for (const std::string& site : SiteList) {
      if (StopPending()) break;
      ProcessSite(site);
    }
  } catch (...) {
    EndRun();
    throw;
  }
  EndRun();
  TraceStep("run", "C");
}

// The next run comes soon only when this one moved something on: work that
// cannot move now (postponed, refused, dropped again) waits for the normal
// interval, however much of it there is.
void TXVMRemDist::EndRun() {
  TraceStep("run", "B");
  // Counts the row could not take during the run (it was busy) go in now.
  try {
    book_.Flush();
  } catch (const std::exception& e) {
    book_.Unrecorded(e.what());
  }
  if (made_progress_) {
    RunAgainSoon();
  } else {
    BackToServer();
  }
}

TXVMRemDist::SiteSlot& TXVMRemDist::Slot(const std::string& site) {
  std::unique_ptr<SiteSlot>& slot = sites_[site];
  if (!slot) {
    if (!print_) print_ = std::make_unique<SpoolerPrintPath>(SystemSpooler());
    std::unique_ptr<DeliveryStore> store =
        std::make_unique<SiteStore>(SiteDistribFolder(site), WebSentFolder(site));
    if (store_wrap_) store = store_wrap_(std::move(store));
    Bookkeeping& book = wrapped_book_ ? *wrapped_book_ : static_cast<Bookkeeping&>(book_);
    slot =
        std::make_unique<SiteSlot>(site, std::move(store), *print_, book, link_, clock_, settings_,
                                   SiteStatusFile(Globals().LogsFolder, JobCode, site));
  }
  return *slot;
}

void TXVMRemDist::WrapSeams(StoreWrap store, BookWrap book) {
  store_wrap_ = std::move(store);
  if (book) wrapped_book_ = book(book_);
}

const SiteDelivery* TXVMRemDist::Delivery(const std::string& site) const {
  auto it = sites_.find(site);
  return it == sites_.end() ? nullptr : &it->second->delivery;
}

void TXVMRemDist::ProcessSite(const std::string& site_code) {
  GlobalSettings& g = Globals();
  g.CurrentUserCode = g.VelmoriaUserID;
  g.CurrentUserPassword = g.VelmoriaPassword;

  const std::string site = TrimRight(site_code);
  if (site.empty()) return;
  SiteFolder = SiteDistribFolder(site);
  ComLog().SetSite(site, false);
  AdminLog().SetSite(site);
  book_.SetSite(site, quiet_idle_);
  try {
    ForceDir(SiteFolder);
  } catch (const std::exception& e) {
    // This site waits for the next run; the others are served.
    try {
      SetJobStatus(jsError, e.what());
    } catch (const std::exception& record_error) {
      book_.Unrecorded(record_error.what());
    }
    return;
  }

  // Re-entrant: the heartbeat and a stop request may run while the main loop
  // turns here, between the steps of the cycle; the stop is checked after it.
  const std::function<bool()> stop_pending = [this] {
    PumpOnce();
    return StopPending();
  };
  SiteSlot& slot = Slot(site);
  const SiteDelivery::Report report = slot.delivery.Cycle(stop_pending);
  try {
    slot.status.Record(report, slot.delivery.Lives(), clock_.Now());
  } catch (const std::exception& e) {
    slot.book.Unrecorded(e.what());
  }
  made_progress_ = made_progress_ || report.progressed;
  if (report.stop) {
    SetExitStatus(kExitServerStop);
    StopRequested = true;
    StopJob(true);
    stopped_by_server_ = true;
  }
}

void TXVMRemDist::DownloadFiles(const std::string& site) {
  server_->DownloadFiles(site, JobCtrl().vStr("SERVERNAME"), SiteDistribFolder(site),
                         [](int taken, int listed) {
                           ComLog().Info("", "Listing cut: " + IntToStr(taken) + " of " +
                                                 IntToStr(listed) +
                                                 " files taken, the rest wait for the next cycle");
                         },
                         {});
}

void TXVMRemDist::ReportComplete(const std::string& site, const std::string& ini_name,
                                 const std::string& error_text) {
  server_->ReportComplete(site, ini_name, error_text);
}

}  // namespace velm
