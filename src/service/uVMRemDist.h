// TXVMRemDist: the remote distribution job. On every run it walks its site
// list; for each site it acknowledges again the instructions it handled
// earlier, downloads the site's pending distribution files when none are
// waiting locally, and carries out each instruction: print the data file, or
// copy the data files as interface files into the instruction's folder. Every
// handled instruction is acknowledged to the central server and its file moved
// to the site's sent folder.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "distribution/uRemDist.h"
#include "server/CentralServer.h"
#include "service/XService.h"

namespace velm {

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

  // Fields, in the order the job has always had them.
  std::vector<std::string> SiteList;
  std::string SiteFolder;
  std::vector<std::string> IniFiles;
  TRemDist Instruction;

 private:
  // How an instruction's output ended: done, failed with the text the server
  // is told, left for a later cycle (the spooler may recover), or cut by a stop.
  struct Output {
    enum Kind { kDone, kFailed, kRetryLater, kStopped } kind = kDone;
    std::string error_text;
  };

  // What InitJob reads: the row's INIPARAMS, the settings, ads.ini's shares;
  // `problems` say why the job cannot run with them.
  struct Parameters {
    std::vector<std::string> sites;
    bool quiet_idle = false;
    std::vector<std::pair<std::string, std::string>> shares;
    std::vector<std::string> problems;
  };
  Parameters ReadParameters();

  void Reacknowledge(const std::string& site);
  void CarryOut(const std::string& name);
  void DropWebSent(const std::string& name);
  bool DataFilesMissing() const;
  void DropOrphan(const std::string& name);
  std::string CheckInstructionNames() const;
  Output MakeOutput(const std::string& name);
  Output PrintCopies(const std::string& name);
  Output WriteInterfaceFiles();
  std::string MoveToSent(const std::string& name, const std::string& error_text);
  void FinishFailed(const std::string& name, const std::string& error_text);
  void Acknowledge(const std::string& name, const std::string& error_text);
  void EraseAsTheServerSays(const std::string& name);
  bool StopPending();
  void EndRun();
  bool PollEntriesDue(const std::string& site);

  std::unique_ptr<CentralServer> server_;
  std::string web_sent_folder_;
  bool stopped_by_server_ = false;  // INACTIVE/EXCLUDED: no further site this run
  bool made_progress_ = false;      // this run moved an instruction on
  // Parameter quietidle: a poll that brings nothing writes its two info
  // entries at most once an hour per site.
  bool quiet_idle_ = false;
  std::map<std::string, std::chrono::steady_clock::time_point> last_poll_entries_;
  // ads.ini [shares]: Windows shares and the local folders they are mounted on.
  std::vector<std::pair<std::string, std::string>> shares_;
};

// The local folder an instruction's expanded output folder names: "\" as "/",
// relative folders below `root_folder`, a Windows share (\\SRV\share\...) on
// the local folder `shares` maps it to (share names compared ignoring case).
// Empty with `error` set when it names a Windows drive or a share not mapped,
// which have no meaning here.
std::string InterfaceFolder(const std::string& expanded, const std::string& root_folder,
                            const std::vector<std::pair<std::string, std::string>>& shares,
                            std::string& error);

}  // namespace velm
