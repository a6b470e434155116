#include "service/uVMRemDist.h"

#include <cctype>
#include <exception>

#include "config/uGlobal.h"
#include "db/JobCtrl0.h"
#include "distribution/uInstructionState.h"
#include "distribution/uPrintFile.h"
#include "distribution/uTokens.h"
#include "log/uAdminLog.h"
#include "log/uCommLog.h"
#include "platform/EventLoop.h"
#include "platform/Spooler.h"
#include "server/uHTTPClient.h"
#include "util/IniFile.h"
#include "util/uFileLib.h"
#include "util/uLogFile.h"
#include "util/zFunc.h"

namespace velm {
namespace {

// The spooler's own ceiling for one job's copies (CUPS MaxCopies default).
constexpr int kMaxCopies = 9999;
constexpr const char* kEraseRemoteIniFile = "ERASE_REMOTE_INIFILE";
constexpr auto kQuietPollEntryEvery = std::chrono::hours(1);

bool IsTrueText(const std::string& value) {
  const std::string v = UpperCase(Trim(value));
  return v == "1" || v == "TRUE" || v == "YES" || v == "ON";
}

std::string MessageOf(const std::exception& e) {
  return e.what();
}

bool ServerSaysStop(const std::string& message) {
  const std::string upper = UpperCase(message);
  return upper.find("INACTIVE") != std::string::npos || upper.find("EXCLUDED") != std::string::npos;
}

bool ServerSaysErase(const std::string& message) {
  return message.find(kEraseRemoteIniFile) != std::string::npos;
}

}  // namespace

std::string InterfaceFolder(const std::string& expanded, const std::string& root_folder,
                            const std::vector<std::pair<std::string, std::string>>& shares,
                            std::string& error) {
  error.clear();
  const std::string path = ToLocalPath(expanded);
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    error = "Interface folder names a Windows drive: " + expanded;
    return "";
  }
  if (path.rfind("//", 0) == 0) {
    // "//server/share" and what follows; only a share mounted here may be written.
    const size_t server_end = path.find('/', 2);
    const size_t share_end =
        server_end == std::string::npos ? std::string::npos : path.find('/', server_end + 1);
    const std::string share = path.substr(0, share_end);
    const std::string rest = share_end == std::string::npos ? "" : path.substr(share_end);
    for (const auto& [name, mount] : shares) {
      std::string mapped = ToLocalPath(Trim(name));
      while (mapped.size() > 2 && mapped.back() == '/') mapped.pop_back();
      if (!SameText(mapped, share)) continue;
      std::string local = ToLocalPath(Trim(mount));
      while (local.size() > 1 && local.back() == '/') local.pop_back();
      if (local.empty() || local[0] != '/') break;  // not a usable mount point
      return local + (rest.empty() ? "/" : rest);
    }
    error = "Interface folder names a network share: " + expanded;
    return "";
  }
  if (!path.empty() && path[0] == '/') return path;
  return root_folder + path;
}

TXVMRemDist::TXVMRemDist(EventLoop& loop, std::unique_ptr<CentralServer> server)
    : TXVelmoriaService(loop), server_(std::move(server)) {}

TXVMRemDist::~TXVMRemDist() = default;

void TXVMRemDist::ServiceStop() {
  TimerRun.SetEnabled(false);
  TimerClock.SetEnabled(false);
  TXVelmoriaService::ServiceStop();
}

void TXVMRemDist::InitJob() {
  JobCtrl().SaveMemoToStrings("INIPARAMS");
  std::string sites = JobCtrl().MemoStr("sitelist", "");
  sites = StripChar('A', ' ', sites);
  ReplaceText(sites, ";", ",");
  if (sites.empty()) FatalError("Missing SiteList parameter");
  if (Globals().HostURL.empty()) {
    FatalError("Missing HostURL parameter in Local Settings. Use RUZARAV to set the Host URL.");
  }
  quiet_idle_ = IsTrueText(JobCtrl().MemoStr("quietidle", ""));
  IniFiles.clear();
  SiteList = ParseSiteList(sites);
  shares_ = TIniFile(Globals().AdsIniPath).ReadSectionValues("shares");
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

// Instructions still waiting bring the next run forward, but only when this
// run moved some on: ones that fail every time (a full disk, a folder that
// cannot be written) would otherwise be retried, acknowledged and logged as
// errors five times a second until someone intervenes.
void TXVMRemDist::EndRun() {
  TraceStep("run", "B");
  if (!IniFiles.empty() && made_progress_) {
    RunAgainSoon();
  } else {
    BackToServer();
  }
}

void TXVMRemDist::ProcessSite(const std::string& site_code) {
  GlobalSettings& g = Globals();
  g.CurrentUserCode = g.VelmoriaUserID;
  g.CurrentUserPassword = g.VelmoriaPassword;

  const std::string site = TrimRight(site_code);
  if (site.empty()) return;
  SiteFolder = g.SitesFolder + site + "/Distrib/";
  web_sent_folder_ = g.WebFolder + "sites/" + site + "/out/sent";
  ForceDir(SiteFolder);
  ComLog().SetSite(site, false);
  AdminLog().SetSite(site);

  Reacknowledge(site);

  EraseStrayInstructionState(SiteFolder);
  ListFiles(SiteFolder, "*.ini", "NAME", false, IniFiles);
  if (IniFiles.empty()) {
    const bool announce = !quiet_idle_ || PollEntriesDue(site);
    if (announce) ComLog().Info("", "Downloading distribution files");
    try {
      DownloadFiles(site);
    } catch (const std::exception& e) {
      const std::string message = MessageOf(e);
      SetJobStatus(jsError, message);
      if (ServerSaysStop(message)) {
        SetExitStatus(kExitServerStop);
        StopRequested = true;
        StopJob(true);
        stopped_by_server_ = true;
      }
      return;
    }
    ListFiles(SiteFolder, "*.ini", "NAME", false, IniFiles);
    if (!announce && !IniFiles.empty()) ComLog().Info("", "Downloading distribution files");
    if (announce || !IniFiles.empty()) ComLog().Info("", "Download complete");
    if (IniFiles.empty()) return;
  }

  for (const std::string& name : IniFiles) {
    if (StopPending()) break;
    CarryOut(name);
  }
}

bool TXVMRemDist::PollEntriesDue(const std::string& site) {
  const auto now = std::chrono::steady_clock::now();
  auto it = last_poll_entries_.find(site);
  if (it != last_poll_entries_.end() && now - it->second < kQuietPollEntryEvery) return false;
  last_poll_entries_[site] = now;
  return true;
}

void TXVMRemDist::Reacknowledge(const std::string& site) {
  const std::string sent = SiteFolder + "sent/";
  EraseStrayInstructionState(sent);
  ListFiles(sent, "*.ini", "NAME", false, IniFiles);
  std::string current;
  try {
    for (const std::string& name : IniFiles) {
      current = name;
      // A failed instruction is reported failed every time, never later as done.
      const std::string error_text = LoadOutcome(sent, name);
      ReportComplete(site, name, error_text);
      SetJobStatus(jsTransaction, "Processing complete");
      EraseFileEx(sent + name);
      EraseInstructionState(sent, name);
    }
  } catch (const std::exception& e) {
    const std::string message = MessageOf(e);
    AdminInstructionScope instruction(current);
    SetJobStatus(jsError, message);
    if (ServerSaysErase(message)) EraseFileEx(sent + current);
  }
}

// Names that come from the server and are joined to a folder must be plain
// file names; anything else could read or write outside the intended folder.
std::string TXVMRemDist::CheckInstructionNames() const {
  auto unsafe = [](const std::string& what, const std::string& name) {
    return "Unsafe " + what + " in instruction: \"" + name + "\" is not a plain file name";
  };
  // Data files sit in the site folder beside the service's own files.
  auto own = [](const std::string& what, const std::string& name) {
    return "Refused " + what + " in instruction: \"" + name +
           "\" is hidden or the name of the sent folder";
  };
  if (!IsPlainFileName(Instruction.DataFileName)) {
    return unsafe("datafilename", Instruction.DataFileName);
  }
  if (!Instruction.DataFileName2.empty() && !IsPlainFileName(Instruction.DataFileName2)) {
    return unsafe("datafilename2", Instruction.DataFileName2);
  }
  if (!IsSiteFileName(Instruction.DataFileName)) {
    return own("datafilename", Instruction.DataFileName);
  }
  if (!Instruction.DataFileName2.empty() && !IsSiteFileName(Instruction.DataFileName2)) {
    return own("datafilename2", Instruction.DataFileName2);
  }
  if (Instruction.DevType == "O") {
    if (!IsPlainFileName(Instruction.RemoteFileName)) {
      return unsafe("remotefilename", Instruction.RemoteFileName);
    }
    if (!Instruction.DataFileName2.empty() && !IsPlainFileName(Instruction.RemoteFileName2)) {
      return unsafe("remotefilename2", Instruction.RemoteFileName2);
    }
  }
  return "";
}

void TXVMRemDist::CarryOut(const std::string& name) {
  AdminInstructionScope instruction(name);
  if (FileFound(web_sent_folder_ + "/" + name)) {
    try {
      EraseFileEx(SiteFolder + name);
      made_progress_ = true;
    } catch (const std::exception&) {
      // Already delivered by the web side; a file that will not go is tried next cycle.
    }
    return;
  }

  Instruction.LoadFromFile(SiteFolder, name);
  const std::string data = Instruction.DataFileName;
  const std::string data2 = Instruction.DataFileName2;

  std::string error_text = CheckInstructionNames();
  // An instruction whose data files have not all arrived is dropped unacknowledged,
  // so the server offers it again whole. Only names that may stand in the site
  // folder are looked for; the others are refused below.
  const bool names_ok = error_text.empty();
  auto missing = [this](const std::string& file) {
    return IsSiteFileName(file) && !FileFound(SiteFolder + file);
  };
  if (data.empty() || missing(data) || (!data2.empty() && missing(data2))) {
    DropOrphan(name);
    return;
  }

  ComLog().Info("", "Processing file: " + name + " DevCode: " + Instruction.DevCode);

  try {
    if (names_ok && Instruction.DevType == "P") {
      switch (PrintCopies(name, error_text)) {
        case PrintEnd::kStopped:
          return;  // the copies still owed are printed after the restart
        case PrintEnd::kRetryLater:
          // The spooler's state may pass: the instruction waits in the site
          // folder, unacknowledged, for the next cycle.
          ComLog().Error("", "Printing postponed: " + error_text);
          SetJobStatus(jsError, error_text);
          return;
        case PrintEnd::kDone:
        case PrintEnd::kFailed:
          break;
      }
    } else if (names_ok && Instruction.DevType == "O") {
      std::string folder_error;
      const std::string expanded = ExpandTokens(Instruction.RemotePath, "", true).substr(0, 255);
      const std::string folder =
          InterfaceFolder(expanded, Globals().RootFolder, shares_, folder_error);
      if (folder_error.empty()) {
        Instruction.RemotePath = folder;
        WriteInterfaceFiles(data, data2);
      } else {
        error_text = folder_error;
      }
    }

    // Only names of the site folder are erased from it.
    const std::string move_error = MoveToSent(name, IsSiteFileName(data) ? data : "",
                                              IsSiteFileName(data2) ? data2 : "", error_text);
    // An instruction that cannot leave the site folder would be carried out
    // again every cycle: it fails instead.
    if (error_text.empty()) error_text = move_error;

    if (!error_text.empty()) {
      // The server that answers "erase" has heard the failure; acknowledging
      // it again with the server's own words would misreport it.
      std::string erase_answer;
      try {
        ReportComplete(Instruction.Site, name, error_text);
      } catch (const std::exception& e) {
        erase_answer = MessageOf(e);
        if (!ServerSaysErase(erase_answer)) throw;
      }
      if (!erase_answer.empty()) {
        EraseAsTheServerSays(name);
      } else if (FileFound(SiteFolder + name)) {
        RenameExt(SiteFolder + name, ".BAD_INI");
      }
      ComLog().Error("", "Error:" + error_text);
      SetJobStatus(jsError, error_text);
      if (!erase_answer.empty()) SetJobStatus(jsError, erase_answer);
      return;
    }
  } catch (const std::exception& e) {
    AcknowledgeFailure(name, MessageOf(e));
    return;
  }

  try {
    ReportComplete(Instruction.Site, name, "");
    SetJobStatus(jsTransaction, "Processing complete");
  } catch (const std::exception& e) {
    const std::string message = MessageOf(e);
    SetJobStatus(jsError, message);
    if (ServerSaysErase(message)) EraseAsTheServerSays(name);
  }
}

// The instruction the server wants erased may have reached the sent folder
// already, or still be in the site folder when its move failed.
void TXVMRemDist::EraseAsTheServerSays(const std::string& name) {
  const std::string sent = SiteFolder + "sent/";
  EraseFileEx(SiteFolder + name);
  EraseInstructionState(SiteFolder, name);
  if (FileFound(sent + name)) {
    EraseFileEx(sent + name);
    EraseInstructionState(sent, name);
  }
}

// Progress only when the file really went: an orphan that cannot be erased
// would otherwise bring the next run forward, and be logged, five times a second.
void TXVMRemDist::DropOrphan(const std::string& name) {
  if (EraseFiles(SiteFolder + name) && !FileFound(SiteFolder + name)) {
    ComLog().LogSiteMessage("Deleted .INI file that had no .DAT file. " + name, kLogSourceNone,
                            true);
    made_progress_ = true;
  } else {
    ComLog().LogSiteMessage("Could not delete .INI file that had no .DAT file. " + name,
                            kLogSourceNone, true);
  }
}

// The count of copies the spooler accepted is kept after each one, so a stop,
// crash or kill followed by a restart prints only the copies still owed (at
// most the copy in flight at a kill is printed twice).
TXVMRemDist::PrintEnd TXVMRemDist::PrintCopies(const std::string& name, std::string& error) {
  if (Instruction.Copies < 0 || Instruction.Copies > kMaxCopies) {
    error = "Invalid number of copies: " + IntToStr(Instruction.Copies) + " (1 to " +
            IntToStr(kMaxCopies) + " can be printed)";
    return PrintEnd::kFailed;
  }
  const int copies = Instruction.Copies == 0 ? 1 : Instruction.Copies;
  for (int n = LoadCopiesPrinted(SiteFolder, name) + 1; n <= copies; ++n) {
    // Keeps the heartbeat going and lets a stop request in between copies.
    ProcessMessages();
    if (StopPending()) return PrintEnd::kStopped;
    bool retry_later = false;
    error = PrintFile(SiteFolder + Instruction.DataFileName, Instruction.RemotePrinterName,
                      SystemSpooler(), retry_later);
    if (!error.empty()) return retry_later ? PrintEnd::kRetryLater : PrintEnd::kFailed;
    SaveCopiesPrinted(SiteFolder, name, n);
    ComLog().Info(
        "", "Report printed to: " + Instruction.RemotePrinterName + " (Copy " + IntToStr(n) + ")");
  }
  return PrintEnd::kDone;
}

void TXVMRemDist::WriteInterfaceFiles(const std::string& data, const std::string& data2) {
  const std::string& folder = Instruction.RemotePath;
  ForceDir(folder);
  CopyFileEx(SiteFolder + data, folder + Instruction.RemoteFileName);
  if (!data2.empty()) CopyFileEx(SiteFolder + data2, folder + Instruction.RemoteFileName2);
  ComLog().Info("", "Interface file created: " + folder + Instruction.RemoteFileName);
  if (!data2.empty()) {
    ComLog().Info("", "Interface file created: " + folder + Instruction.RemoteFileName2);
  }
}

std::string TXVMRemDist::MoveToSent(const std::string& name, const std::string& data,
                                    const std::string& data2, const std::string& error_text) {
  const std::string sent = SiteFolder + "sent/";
  // The outcome and then the instruction reach the sent folder before anything
  // is erased: a kill at any point leaves it either still to be carried out or
  // waiting to be acknowledged again with the same outcome, never neither. The
  // record of printed copies goes last, so carrying it out again prints nothing.
  try {
    ForceDir(sent);
    SaveOutcome(sent, name, error_text);
    CopyFileEx(SiteFolder + name, sent + name);
    if (!data.empty()) EraseFileEx(SiteFolder + data);
    if (!data2.empty()) EraseFileEx(SiteFolder + data2);
    EraseFileEx(SiteFolder + name);
    EraseInstructionState(SiteFolder, name);
    made_progress_ = true;
    return "";
  } catch (const std::exception& e) {
    ComLog().LogSiteMessage("Error" + MessageOf(e), kLogSourceNone, true);
    const std::string failure =
        "Could not move the instruction to the sent folder: " + MessageOf(e);
    // A copy that did reach the sent folder is acknowledged again with the same text.
    try {
      if (FileFound(sent + name))
        SaveOutcome(sent, name, error_text.empty() ? failure : error_text);
    } catch (const std::exception&) {
    }
    return failure;
  }
}

void TXVMRemDist::AcknowledgeFailure(const std::string& name, const std::string& message) {
  SetJobStatus(jsError, message);
  try {
    ReportComplete(Instruction.Site, name, message);
  } catch (const std::exception& e) {
    const std::string ack_message = MessageOf(e);
    SetJobStatus(jsError, ack_message);
    if (ServerSaysErase(ack_message)) EraseAsTheServerSays(name);
  }
}

void TXVMRemDist::DownloadFiles(const std::string& site) {
  server_->DownloadFiles(site, JobCtrl().vStr("SERVERNAME"), SiteFolder, [](int taken, int listed) {
    ComLog().Info("", "Listing cut: " + IntToStr(taken) + " of " + IntToStr(listed) +
                          " files taken, the rest wait for the next cycle");
  });
}

void TXVMRemDist::ReportComplete(const std::string& site, const std::string& ini_name,
                                 const std::string& error_text) {
  server_->ReportComplete(site, ini_name, error_text);
}

}  // namespace velm
