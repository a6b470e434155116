/*
 * Runs the checks of --check-config that go beyond the settings, and stores a HostURL given with
 * --set. CheckJobAndServer reads the job's row through CheckJobRow, which opens the table engine
 * and a data module only for that read and closes them again. It then checks each listed site's
 * Distrib folder, asks the print spooler for its printers and, with --online, asks the central
 * server for the first site's file list. Each check only appends to the findings' problems or
 * notes and goes on. SetLocalSetting checks the assignment, can point AppData at the installed
 * unit's folder, then initializes the globals, saves the URL and finalizes them again.
 */
#include "service/Preflight.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "config/uGlobal.h"
#include "config/uVelmSystem.h"
#include "db/JobCtrl0.h"
#include "db/TableEngine.h"
#include "db/uDM.h"
#include "log/uAdminLog.h"
#include "platform/Spooler.h"
#include "server/CentralServer.h"
#include "server/ServerAnswer.h"
#include "server/uHTTPClient.h"
#include "service/ExitStatus.h"
#include "service/ServiceInstall.h"
#include "service/UnitFiles.h"
#include "service/XService.h"
#include "util/CommandLine.h"
#include "util/Environment.h"
#include "util/FileOps.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace velm {

namespace {

// Passed to SendRequest by CheckServer: how long the --online listing may take before the server
// counts as not answering.
constexpr int kOnlineTimeoutSeconds = 30;

// FolderWriteProblem gives "" for a usable folder, so only real problems are added, prefixed with
// the caller's label, e.g. "folder of site S1: ...".
void AddFolderProblem(const std::string& what, const std::string& folder, ConfigFindings& f) {
  const std::string problem = FolderWriteProblem(folder);
  if (!problem.empty()) f.problems.push_back(what + ": " + problem);
}

// The row of the job, read without creating anything; the site list, or
// nothing when the row cannot be used.
std::vector<std::string> CheckJobRow(ConfigFindings& f) {
  const GlobalSettings& g = Globals();
  const std::string code = g.ExeName;
  try {
    // A failure to open is reported as the only finding of the row check; the engine is closed on
    // this path as well as on the other returns below.
    OpenTableEngine();  // the remote server type reads the row on its server
  } catch (const std::exception& e) {
    f.problems.push_back(AdminText(e.what()));
    CloseTableEngine();
    return {};
  }
  // Only kinds other than "1" look for the table as a file in the shared folder; kind "1" opens
  // its connection below and reaches the table through it.
  if (g.Source != "1" && !TableEngine().TableExists(g.SharedFolder + "JOBCTRL.ADT")) {
    f.problems.push_back("No JobCtrl table in " + g.SharedFolder +
                         ": add the job's row with \"jobctl add " + code +
                         " --param sitelist=S1\"");
    CloseTableEngine();
    return {};
  }
  // The data module is registered globally only for this read; SetDM(nullptr) below runs before dm
  // is destroyed, also after a caught exception.
  TDM dm;
  SetDM(&dm);
  std::vector<std::string> sites;
  try {
    if (g.Source == "1") OpenAdsConnection();
    JobCtrl_Table& table = dm.JobCtrl();
    table.OpenJobCtrl(g.ServerType, g.SharedFolder);
    // The key is the program's ExeName; a missing row is a finding, not an exception, and the
    // table is still closed.
    if (!table.FindKey({code})) {
      f.problems.push_back("Job code not found in JobCtrl file- " + code +
                           ": add it with \"jobctl add " + code + " --param sitelist=S1\"");
    } else {
      // Loads the INIPARAMS memo so that MemoStr can read the sitelist parameter from it.
      table.SaveMemoToStrings("INIPARAMS");
      sites = ParseSiteList(table.MemoStr("sitelist", ""));
      // An empty list is returned as it is, so the caller skips the site folder checks and the
      // server check.
      if (sites.empty()) {
        f.problems.push_back("The row " + code + " has no sitelist parameter: \"jobctl set " +
                             code + " --param sitelist=S1,S2\"");
      }
      // The row's sourcepath is resolved against RootFolder; an empty result means there is
      // nothing to check.
      const std::string source = JobSourcePath(table.vStr("sourcepath"), g.RootFolder);
      if (!source.empty()) AddFolderProblem("sourcepath of the row", source, f);
    }
    table.CloseTable();
  } catch (const std::exception& e) {
    f.problems.push_back("The JobCtrl table cannot be read: " + AdminText(e.what()));
  }
  SetDM(nullptr);
  FreeAdsConnection();
  CloseTableEngine();
  return sites;
}

void CheckServer(const std::string& site, ConfigFindings& f) {
  const GlobalSettings& g = Globals();
  THTTPClient client;
  // The same listing request the service sends for this site, so a success here means the server
  // accepts this site's listing.
  PrepareJobRequest(client, kListingRequest, site);
  try {
    client.SendRequest(kOnlineTimeoutSeconds);
  } catch (const std::exception& e) {
    f.problems.push_back("The central server at " + g.HostURL +
                         " did not answer the file list of " + "site " + site + ": " +
                         AdminText(e.what()));
    return;
  }
  // Success is only a note, with the waiting file count the server reported.
  f.notes.push_back("The central server at " + g.HostURL + " answered the file list of site " +
                    site + " (" + std::to_string(client.Response.numfiles) + " file(s) waiting)");
}

// Where the installed unit keeps its local settings: its Environment=AppData=,
// read from the unit systemd would load (drop-ins included), or from the one
// in --unit-dir=DIR.
bool UnitAppData(const std::vector<std::string>& params, std::string& folder, std::string& error) {
  // The unit name comes from the program file, so the search looks for the unit of this very
  // program.
  const std::string unit_name = ServiceUnitNameFor(ProgramFile());
  bool named_folder = false;
  // Any --unit-dir= argument narrows the search to that single folder; without one the whole
  // systemd search path is used.
  for (const std::string& p : params) named_folder = named_folder || p.rfind("--unit-dir=", 0) == 0;
  const std::vector<std::string> search =
      named_folder ? std::vector<std::string>{UnitFolder(params)} : UnitSearchPath();
  const std::vector<std::string> files = UnitFiles(unit_name, search);
  if (files.empty()) {
    std::string folders;
    // Lists the searched folders for the message, joined with ", ".
    for (const std::string& f : search) folders += (folders.empty() ? "" : ", ") + f;
    error = "No unit " + unit_name + " in " + folders +
            ". The package installs it in /lib/systemd/system/ (reinstall the package); an "
            "installation without the package writes it with \"vmremdist /install\"";
    return false;
  }
  // A blank AppData counts as not set; the stored folder is the trimmed value.
  if (UnitEnvironmentValue(files, "AppData", folder) && !Trim(folder).empty()) {
    folder = Trim(folder);
    return true;
  }
  error = "The unit " + files.front() +
          " sets no AppData; the service reads its settings from its "
          "account's home folder. Run --set as that account instead of --for-unit";
  return false;
}

// Keeps only slash switches for InitializeGlobals: --set and the argument after it are dropped,
// and so are "--" options and a lone "/". Example: {"--set", "HostURL=u", "--for-unit",
// "/RootPath=/opt/v"} gives {"/RootPath=/opt/v"}.
std::vector<std::string> StartupParams(const std::vector<std::string>& params) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < params.size(); ++i) {
    if (SameText(params[i], "--set")) {
      ++i;
    } else if (params[i].size() > 1 && params[i][0] == '/') {
      rest.push_back(params[i]);
    }
  }
  return rest;
}

// A file root writes for the service belongs to the account that owns the
// service's folder, so the service can read (and later replace) it.
void GiveToFolderOwner(const std::string& file) {
  struct stat folder;
  // Only root changes owners; when not run as root, or when the folder cannot be read, the file
  // keeps its owner.
  if (geteuid() != 0 || stat(ExtractFolder(file).c_str(), &folder) != 0) return;
  if (chown(file.c_str(), folder.st_uid, folder.st_gid) != 0) {
    // The service account then cannot read it; --check-config as that account says so.
  }
}

}  // namespace

int SetLocalSetting(const std::vector<std::string>& params, std::ostream& out, std::ostream& err) {
  std::string assignment;
  bool for_unit = false;
  for (size_t i = 0; i < params.size(); ++i) {
    // A later --set overwrites an earlier one; a --set with no argument after it leaves the
    // assignment empty, which fails the check below.
    if (SameText(params[i], "--set") && i + 1 < params.size()) assignment = params[i + 1];
    if (SameText(params[i], "--for-unit")) for_unit = true;
  }
  const size_t eq = assignment.find('=');
  if (eq == std::string::npos || !SameText(assignment.substr(0, eq), "HostURL")) {
    err << "vmremdist: --set takes HostURL=URL, not \"" << assignment << "\"\n";
    return kExitUsage;
  }
  const std::string url = assignment.substr(eq + 1);
  const std::string problem = HostURLProblem(url);
  if (!problem.empty()) {
    err << "vmremdist: " << problem << "\n";
    return kExitUsage;
  }
  // With --for-unit, AppData is replaced in this process before the globals are read, so the
  // settings file that follows is the unit's rather than the caller's.
  if (for_unit) {
    std::string folder, error;
    if (!UnitAppData(params, folder, error)) {
      err << error << "\n";
      return kExitUnusable;
    }
    setenv("AppData", folder.c_str(), 1);
  }
  // From here every return first calls FinalizeGlobals, as InitializeGlobals was reached.
  const StartupResult started = InitializeGlobals(ProgramFile(), StartupParams(params), false);
  if (!started.ok) {
    err << started.message << "\n";
    FinalizeGlobals();
    return kExitUnusable;
  }
  std::string file;
  try {
    TVelmoriaSystem& system = *VelmSystem();
    file = system.LocalSettingsIniFilename();
    // The settings folder may not exist yet on a fresh installation, so it is created before
    // saving.
    ForceDir(ExtractFolder(file));
    system.SetHostURL(url);
    system.SaveSettings();
    // Runs after SaveSettings, so the file handed to the folder's owner is the one just written.
    if (for_unit) GiveToFolderOwner(file);
  } catch (const std::exception& e) {
    err << "Cannot store HostURL: " << AdminText(e.what()) << "\n";
    FinalizeGlobals();
    return kExitUnusable;
  }
  FinalizeGlobals();
  out << "HostURL=" << AddFwdSlash(url) << " stored in " << file << "\n";
  if (for_unit) {
    out << "Reload the service to use it: systemctl reload " << ServiceUnitNameFor(ProgramFile())
        << "\n";
  }
  return kExitOk;
}

// The order matters: the site folder checks and the server check both depend on the site list the
// row gave.
void CheckJobAndServer(bool online, ConfigFindings& findings) {
  const GlobalSettings& g = Globals();
  const std::vector<std::string> sites = CheckJobRow(findings);
  for (const std::string& site : sites) {
    AddFolderProblem("folder of site " + site, g.SitesFolder + site + "/Distrib/", findings);
  }
  bool asked = false;
  try {
    // An exception from the spooler counts the same as no scheduler answering; this is a note, not
    // a problem.
    SystemSpooler().Printers(asked);
  } catch (const std::exception&) {
    asked = false;
  }
  if (!asked) {
    findings.notes.push_back("No CUPS scheduler answers (" + SystemSpooler().LastError() +
                             "): print instructions will fail until it runs");
  }
  // The server is asked only with --online, at least one site, and a HostURL that HostURLProblem
  // accepts; only the first site is asked.
  if (online && !sites.empty() && HostURLProblem(g.HostURL).empty())
    CheckServer(sites[0], findings);
}

}  // namespace velm
