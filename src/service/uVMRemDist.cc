#include "service/uVMRemDist.h"

#include <cctype>
#include <exception>
#include <optional>

#include "config/uGlobal.h"
#include "db/JobCtrl0.h"
#include "distribution/uInstructionState.h"
#include "distribution/uPrintFile.h"
#include "distribution/uTokens.h"
#include "log/uAdminLog.h"
#include "log/uCommLog.h"
#include "platform/EventLoop.h"
#include "platform/Spooler.h"
#include "server/ServerAnswer.h"
#include "server/uHTTPClient.h"
#include "util/IniFile.h"
#include "util/VelmError.h"
#include "util/uFileLib.h"
#include "util/uLogFile.h"
#include "util/zFunc.h"

namespace velm {
namespace {

// The spooler's own ceiling for one job's copies (CUPS MaxCopies default).
constexpr int kMaxCopies = 9999;
constexpr const char* kMoveFailure = "Could not move the instruction to the sent folder: ";
constexpr auto kQuietPollEntryEvery = std::chrono::hours(1);

bool IsTrueText(const std::string& value) {
  const std::string v = UpperCase(Trim(value));
  return v == "1" || v == "TRUE" || v == "YES" || v == "ON";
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
  p.sites = ParseSiteList(sites);
  p.shares = TIniFile(Globals().AdsIniPath).ReadSectionValues("shares");
  return p;
}

void TXVMRemDist::InitJob() {
  Parameters p = ReadParameters();
  for (const std::string& problem : p.problems) FatalError(problem);
  quiet_idle_ = p.quiet_idle;
  IniFiles.clear();
  SiteList = std::move(p.sites);
  shares_ = std::move(p.shares);
}

// A reload whose parameters cannot be used changes nothing: the job goes on
// with the ones it has.
std::vector<std::string> TXVMRemDist::ReloadJob() {
  Parameters p = ReadParameters();
  if (!p.problems.empty()) throw EVelmError(p.problems.front());
  std::vector<std::string> changes = TXVelmoriaService::ReloadJob();
  auto joined = [](const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& item : list) text += (text.empty() ? "" : ",") + item;
    return text;
  };
  if (p.sites != SiteList)
    changes.push_back("sitelist " + joined(SiteList) + " -> " + joined(p.sites));
  if (p.quiet_idle != quiet_idle_)
    changes.push_back(std::string("quietidle ") + (p.quiet_idle ? "1" : "0"));
  if (p.shares != shares_) changes.push_back("shares of ads.ini changed");
  quiet_idle_ = p.quiet_idle;
  SiteList = std::move(p.sites);
  shares_ = std::move(p.shares);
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
    } catch (const EServerStop& e) {
      SetJobStatus(jsError, e.what());
      SetExitStatus(kExitServerStop);
      StopRequested = true;
      StopJob(true);
      stopped_by_server_ = true;
      return;
    } catch (const std::exception& e) {
      SetJobStatus(jsError, e.what());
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
  } catch (const EEraseInstruction& e) {
    AdminInstructionScope instruction(current);
    SetJobStatus(jsError, e.what());
    EraseFileEx(sent + current);
  } catch (const std::exception& e) {
    AdminInstructionScope instruction(current);
    SetJobStatus(jsError, e.what());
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

// Each step has one channel: what the instruction itself makes fail (a
// refused name or folder, a printer that cannot be opened, a move that does
// not succeed) comes back as the text the server is told; anything else is
// raised, and the handler acknowledges its message. The server's answers
// arrive as their own exception types.
void TXVMRemDist::CarryOut(const std::string& name) {
  AdminInstructionScope instruction(name);
  if (FileFound(web_sent_folder_ + "/" + name)) {
    DropWebSent(name);
    return;
  }
  Instruction.LoadFromFile(SiteFolder, name);
  if (DataFilesMissing()) {
    DropOrphan(name);
    return;
  }
  ComLog().Info("", "Processing file: " + name + " DevCode: " + Instruction.DevCode);

  try {
    const Output output = MakeOutput(name);
    if (output.kind == Output::kStopped)
      return;  // the copies still owed are printed after the restart
    if (output.kind == Output::kRetryLater) {
      // The spooler's state may pass: the instruction waits in the site
      // folder, unacknowledged, for the next cycle.
      ComLog().Error("", "Printing postponed: " + output.error_text);
      SetJobStatus(jsError, output.error_text);
      return;
    }
    const std::string move_error = MoveToSent(name, output.error_text);
    // An instruction that cannot leave the site folder would be carried out
    // again every cycle: it fails instead.
    const std::string& error_text = output.error_text.empty() ? move_error : output.error_text;
    if (!error_text.empty()) {
      FinishFailed(name, error_text);
      return;
    }
  } catch (const std::exception& e) {
    SetJobStatus(jsError, e.what());
    Acknowledge(name, e.what());
    return;
  }
  Acknowledge(name, "");
}

// Delivered by the web side already; a file that will not go is tried next cycle.
void TXVMRemDist::DropWebSent(const std::string& name) {
  try {
    EraseFileEx(SiteFolder + name);
    made_progress_ = true;
  } catch (const std::exception&) {
  }
}

// An instruction whose data files have not all arrived is dropped
// unacknowledged, so the server offers it again whole. Only names that may
// stand in the site folder are looked for; the others are refused later.
bool TXVMRemDist::DataFilesMissing() const {
  auto missing = [this](const std::string& file) {
    return IsSiteFileName(file) && !FileFound(SiteFolder + file);
  };
  const std::string& data = Instruction.DataFileName;
  const std::string& data2 = Instruction.DataFileName2;
  return data.empty() || missing(data) || (!data2.empty() && missing(data2));
}

TXVMRemDist::Output TXVMRemDist::MakeOutput(const std::string& name) {
  const std::string refusal = CheckInstructionNames();
  if (!refusal.empty()) return {Output::kFailed, refusal};
  if (Instruction.DevType == "P") return PrintCopies(name);
  if (Instruction.DevType == "O") return WriteInterfaceFiles();
  return {};
}

// The server that answers "erase" has heard the failure; acknowledging it
// again with the server's own words would misreport it. Any other failure to
// acknowledge is raised: the handler reports that failure instead.
void TXVMRemDist::FinishFailed(const std::string& name, const std::string& error_text) {
  std::optional<std::string> erase_answer;
  try {
    ReportComplete(Instruction.Site, name, error_text);
  } catch (const EEraseInstruction& e) {
    erase_answer = e.what();
  }
  if (erase_answer) {
    EraseAsTheServerSays(name);
  } else if (FileFound(SiteFolder + name)) {
    RenameExt(SiteFolder + name, ".BAD_INI");
  }
  ComLog().Error("", "Error:" + error_text);
  SetJobStatus(jsError, error_text);
  if (erase_answer) SetJobStatus(jsError, *erase_answer);
}

// An acknowledgement the server refuses or never gets is the job's error; the
// instruction in the sent folder is acknowledged again next cycle.
void TXVMRemDist::Acknowledge(const std::string& name, const std::string& error_text) {
  try {
    ReportComplete(Instruction.Site, name, error_text);
    if (error_text.empty()) SetJobStatus(jsTransaction, "Processing complete");
  } catch (const EEraseInstruction& e) {
    SetJobStatus(jsError, e.what());
    EraseAsTheServerSays(name);
  } catch (const std::exception& e) {
    SetJobStatus(jsError, e.what());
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
TXVMRemDist::Output TXVMRemDist::PrintCopies(const std::string& name) {
  if (Instruction.Copies < 0 || Instruction.Copies > kMaxCopies) {
    return {Output::kFailed, "Invalid number of copies: " + IntToStr(Instruction.Copies) +
                                 " (1 to " + IntToStr(kMaxCopies) + " can be printed)"};
  }
  const int copies = Instruction.Copies == 0 ? 1 : Instruction.Copies;
  for (int n = LoadCopiesPrinted(SiteFolder, name) + 1; n <= copies; ++n) {
    // Re-entrant: the heartbeat and a stop request may run here; the stop is
    // checked next, and the instruction is the job's own (nothing else runs it).
    PumpOnce();
    if (StopPending()) return {Output::kStopped, ""};
    bool retry_later = false;
    const std::string error =
        PrintFile(SiteFolder + Instruction.DataFileName, Instruction.RemotePrinterName,
                  SystemSpooler(), retry_later);
    if (!error.empty()) return {retry_later ? Output::kRetryLater : Output::kFailed, error};
    SaveCopiesPrinted(SiteFolder, name, n);
    ComLog().Info(
        "", "Report printed to: " + Instruction.RemotePrinterName + " (Copy " + IntToStr(n) + ")");
  }
  return {};
}

// A folder that has no meaning here fails the instruction; a copy that fails is raised.
TXVMRemDist::Output TXVMRemDist::WriteInterfaceFiles() {
  std::string folder_error;
  const std::string expanded = ExpandTokens(Instruction.RemotePath, "", true).substr(0, 255);
  const std::string folder = InterfaceFolder(expanded, Globals().RootFolder, shares_, folder_error);
  if (!folder_error.empty()) return {Output::kFailed, folder_error};
  Instruction.RemotePath = folder;
  const std::string& data2 = Instruction.DataFileName2;
  ForceDir(folder);
  CopyFileEx(SiteFolder + Instruction.DataFileName, folder + Instruction.RemoteFileName);
  if (!data2.empty()) CopyFileEx(SiteFolder + data2, folder + Instruction.RemoteFileName2);
  ComLog().Info("", "Interface file created: " + folder + Instruction.RemoteFileName);
  if (!data2.empty()) {
    ComLog().Info("", "Interface file created: " + folder + Instruction.RemoteFileName2);
  }
  return {};
}

// Empty when the instruction reached the sent folder, else why not.
std::string TXVMRemDist::MoveToSent(const std::string& name, const std::string& error_text) {
  const std::string sent = SiteFolder + "sent/";
  // Only names of the site folder are erased from it.
  auto own = [](const std::string& file) { return IsSiteFileName(file) ? file : std::string(); };
  const std::string data = own(Instruction.DataFileName);
  const std::string data2 = own(Instruction.DataFileName2);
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
    ComLog().LogSiteMessage(std::string("Error") + e.what(), kLogSourceNone, true);
    const std::string failure = std::string(kMoveFailure) + e.what();
    // A copy that did reach the sent folder is acknowledged again with the same text.
    try {
      if (FileFound(sent + name))
        SaveOutcome(sent, name, error_text.empty() ? failure : error_text);
    } catch (const std::exception&) {
    }
    return failure;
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
