/*
 * Checks and prints an installation's resolved settings without changing it. RunCheckConfig runs
 * the start-up step with side effects off, collects problems and notes in a ConfigFindings through
 * CheckSettings (which ends with CheckInterfaceFolders) and the caller's optional extra checks,
 * then prints each section through a SettingsPrinter. HostURLProblem and FolderWriteProblem return
 * a reason, or an empty string when there is none, so callers push only non-empty results. Globals
 * must stay initialised until the last check and the last printing step; FinalizeGlobals is then
 * called on both the failing and the passing path.
 */
#include "config/CheckConfig.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>

#include "config/InterfaceSettings.h"
#include "config/uGlobal.h"
#include "config/uVelmSystem.h"
#include "util/FolderPath.h"
#include "util/FolderWalk.h"
#include "util/IniFile.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace velm {

namespace {

// The exit code for an unusable installation, returned both when start-up fails and when any
// problem is found.
constexpr int kConfigUnusable = 78;  // EX_CONFIG

// Writes aligned "name value" lines under headings to one stream, held by reference, so the stream
// must outlive the printer.
class SettingsPrinter {
 public:
  explicit SettingsPrinter(std::ostream& out) : out_(out) {}

  void Heading(const std::string& title) { out_ << '\n' << title << ":\n"; }
  void Line(const std::string& name, const std::string& value) {
    // Names are left-aligned in a 22-character column; a longer name is not cut but pushes its
    // value to the right.
    out_ << "  " << std::left << std::setw(22) << name << ' ' << value << '\n';
  }
  // A secret is only ever shown as present or absent.
  void Secret(const std::string& name, const std::string& value) {
    Line(name, value.empty() ? "(not set)" : "(set)");
  }

 private:
  std::ostream& out_;
};

std::string OrEmpty(const std::string& text) {
  return text.empty() ? "(empty)" : text;
}

std::string FileState(const std::string& path) {
  return path + (FileFound(path) ? "" : " (missing)");
}

// Files taken from GlobalSettings or from the system object; each one that does not exist is
// marked " (missing)".
void PrintFiles(SettingsPrinter& p, const GlobalSettings& g, const TVelmoriaSystem& system) {
  p.Heading("Files");
  p.Line("ads.ini", g.AdsIniPath);
  p.Line("keys file", g.KeysFilePath);
  const std::string credentials = g.BinFolder + "Velmoria.dat";
  p.Line("Velmoria.dat", FileFound(credentials)
                             ? credentials
                             : credentials + " (missing: the keys file's defaults are used)");
  p.Line("version.ini", FileState(g.BinFolder + "version.ini"));
  p.Line("system.ini", FileState(g.SharedFolder + "system.ini"));
  std::string local_settings;
  // Finding the local settings file may throw; the exception's text is printed in its place so
  // that the rest of the report still appears.
  try {
    local_settings = FileState(system.LocalSettingsIniFilename());
  } catch (const std::exception& e) {
    local_settings = e.what();
  }
  p.Line("local settings", local_settings);
  p.Line("CACertFile",
         g.CACertFile.empty() ? "(not set: the system's trust store)" : FileState(g.CACertFile));
}

// ServerType 1 is labelled remote and every other value local; empty text values show as "(empty)"
// rather than a blank column.
void PrintSettings(SettingsPrinter& p, const GlobalSettings& g, const TVelmoriaSystem& system) {
  p.Heading("Installation");
  p.Line("program", g.ExeName + " (dated " + OrEmpty(g.ExeDate) + ")");
  p.Line("version", system.Version + (system.Build.empty() ? "" : " build " + system.Build));
  p.Line("SerialNo", system.SerialNo);
  p.Line("computer name", system.ComputerName);
  p.Line("ServerType",
         std::to_string(g.ServerType) + (g.ServerType == 1 ? " (remote)" : " (local)"));
  p.Line("Source", OrEmpty(g.Source));
  p.Line("SiteCode", OrEmpty(g.SiteCode));
  p.Line("HostURL", g.HostURL.empty()
                        ? "(empty: set it with vmremdist --set HostURL=URL --for-unit)"
                        : g.HostURL);
  p.Line("host root path", OrEmpty(g.gHostRoot_Path));
  p.Line("data dictionary", g.gDataDictionary);
  p.Line("HTTP compression", g.AllowHTTPCompression ? "allowed" : "off");
}

void PrintFolders(SettingsPrinter& p, const GlobalSettings& g) {
  p.Heading("Folders");
  p.Line("BinFolder", g.BinFolder);
  p.Line("RootFolder", g.RootFolder);
  p.Line("SharedFolder", g.SharedFolder);
  p.Line("UsersFolder", g.UsersFolder);
  p.Line("SitesFolder", g.SitesFolder);
  p.Line("WebFolder", g.WebFolder);
  p.Line("WebFilesFolder", g.WebFilesFolder);
  p.Line("FaxFilesFolder", g.FaxFilesFolder);
  p.Line("VoiceFolder", g.VoiceFolder);
  p.Line("LogsFolder", g.LogsFolder);
  p.Line("ErrorsFolder", g.ErrorsFolder);
  p.Line("PublicFolder", g.PublicFolder);
  p.Line("UserDataFolder", g.UserDataFolder);
  p.Line("TempFilesFolder", g.TempFilesFolder);
}

// Where an instruction's interface files may go, and where never.
void PrintInterfaceFolders(SettingsPrinter& p, const GlobalSettings& g) {
  p.Heading("Interface folders");
  p.Line("below the root", g.RootFolder);
  // Each listed folder gets its own "[interfaces]" line, and a note appears only when the list is
  // empty; the "never" lines are the folders from ServiceOwnFolders, which CheckInterfaceFolders
  // refuses.
  const std::vector<std::string> listed = ListedInterfaceFolders(g.AdsIniPath);
  if (listed.empty()) p.Line("[interfaces]", "(none: nothing outside the root)");
  for (const std::string& folder : listed) p.Line("[interfaces]", folder);
  for (const auto& [share, mount] : MappedShares(g.AdsIniPath)) {
    p.Line("[shares]", share + " -> " + mount);
  }
  for (const std::string& folder : ServiceOwnFolders()) p.Line("never", folder);
  p.Line("transfer floor", std::to_string(g.MinTransferRate) + " bytes/s over " +
                               std::to_string(g.SlowTransferSeconds) + " s");
}

// User IDs are printed in the clear, while passwords and every key go through Secret, so only
// whether they are set is shown.
void PrintSecrets(SettingsPrinter& p, const GlobalSettings& g) {
  p.Heading("Credentials");
  p.Line("WindowsUserID", OrEmpty(g.WindowsUserID));
  p.Secret("WindowsPassword", g.WindowsPassword);
  p.Line("ADSUserID", OrEmpty(g.ADSUserID));
  p.Secret("ADSPassword", g.ADSPassword);
  p.Line("VelmoriaUserID", OrEmpty(g.VelmoriaUserID));
  p.Secret("VelmoriaPassword", g.VelmoriaPassword);
  p.Heading("Keys");
  p.Secret("CredentialsKey", g.Keys.credentials_key);
  p.Secret("ScrambleKey", g.Keys.scramble_key);
  p.Secret("FileKey", g.Keys.file_key);
  p.Secret("LogTablePassword", g.Keys.log_table_password);
  p.Secret("RemoteServerPassword", g.Keys.remote_server_password);
}

}  // namespace

std::string HostURLProblem(const std::string& url) {
  if (Trim(url).empty()) return "HostURL is empty";
  const std::string upper = UpperCase(url);
  size_t host_start = 0;
  if (upper.rfind("HTTPS://", 0) == 0) {
    host_start = 8;
  } else if (upper.rfind("HTTP://", 0) == 0) {
    host_start = 7;
  } else {
    return "HostURL \"" + url + "\" does not begin with https:// or http://";
  }
  const std::string host = url.substr(host_start, url.find('/', host_start) - host_start);
  if (host.empty() || host[0] == ':') return "HostURL \"" + url + "\" names no host";
  // The whole URL is scanned, not just the host, so a space in the path is also refused.
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return "HostURL \"" + url + "\" holds a blank or control character";
  }
  return "";
}

// Walks up from the folder to the nearest folder that exists, so a folder the service would create
// is judged by the parent it would be created in. An empty name stands for the working directory.
// Something that exists but is not a directory stops the walk with "is not a folder", and reaching
// a path with no relative part (the root) stops it with no existing folder above.
std::string FolderWriteProblem(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path path(folder.empty() ? "." : folder);
  while (!std::filesystem::is_directory(path, ec)) {
    if (std::filesystem::exists(path, ec)) return folder + " is not a folder";
    if (!path.has_relative_path()) return folder + " has no existing folder above it";
    path = path.parent_path();
  }
  const std::string existing = AddSlash(path.string());
  // Both write and search permission are needed to create or replace entries in the folder; errno
  // from access gives the reason.
  if (access(existing.c_str(), W_OK | X_OK) != 0) {
    const std::string reason = std::strerror(errno);
    // The folder is named alone only when it exists itself and was given with its trailing slash;
    // otherwise the parent that was actually tested is named too.
    return (existing == folder ? folder : folder + " (its existing parent " + existing + ")") +
           " cannot be written by this account: " + reason;
  }
  return "";
}

// Every check adds to problems and none stops the others, so a single run reports all of them; the
// order of checks here is the order of the report.
void CheckSettings(ConfigFindings& findings) {
  const GlobalSettings& g = Globals();
  const std::string url_problem = HostURLProblem(g.HostURL);
  if (!url_problem.empty()) {
    findings.problems.push_back(url_problem +
                                ": set it with \"vmremdist --set HostURL=https://SERVER/ "
                                "--for-unit\" (or without --for-unit when run by hand)");
  }
  if (!g.CACertFile.empty()) {
    std::string text;
    std::ifstream file(g.CACertFile, std::ios::binary);
    // When the file cannot be opened, text stays empty, so the PEM check below is skipped and only
    // the read error is reported.
    if (!file) {
      findings.problems.push_back("CACertFile " + g.CACertFile + " cannot be read: " +
                                  std::strerror(errno) + " (ads.ini, section velmoria)");
    } else {
      text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      // An empty but readable file becomes a single blank, so it still fails the PEM check.
      if (text.empty()) text = " ";
    }
    if (!text.empty() && text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      findings.problems.push_back("CACertFile " + g.CACertFile +
                                  " holds no PEM certificate (-----BEGIN CERTIFICATE-----)");
    }
  }
  if (!TIniFile(g.AdsIniPath).SectionExists("velmoria")) {
    findings.problems.push_back("ads.ini " + g.AdsIniPath +
                                " has no [velmoria] section: is it the right file?");
  }
  // These four folders are written by the service itself; interface folders are checked
  // separately, with their own rules.
  for (const std::string* folder :
       {&g.RootFolder, &g.LogsFolder, &g.ErrorsFolder, &g.SitesFolder}) {
    const std::string problem = FolderWriteProblem(*folder);
    if (!problem.empty()) findings.problems.push_back(problem);
  }
  CheckInterfaceFolders(findings);
}

// Relative entries are reported and skipped. An entry is compared with each of the service's own
// folders using RealFolder on both sides, and every own folder that contains it adds a problem of
// its own. Only an entry that none contains is then tested for writing.
void CheckInterfaceFolders(ConfigFindings& findings) {
  const std::vector<std::string> own = ServiceOwnFolders();
  for (const std::string& folder : ListedInterfaceFolders(Globals().AdsIniPath)) {
    const std::string entry = "ads.ini [interfaces] " + folder;
    if (folder.empty() || folder[0] != '/') {
      findings.problems.push_back(entry + " is not an absolute folder: it is never used");
      continue;
    }
    bool refused = false;
    for (const std::string& mine : own) {
      if (FolderWithin(RealFolder(folder), RealFolder(mine), true)) {
        findings.problems.push_back(entry + " lies in the service's own folders (" + mine +
                                    "): no instruction may write there");
        refused = true;
      }
    }
    if (refused) continue;
    const std::string problem = FolderWriteProblem(folder);
    if (!problem.empty()) {
      findings.problems.push_back(entry + ": " + problem +
                                  " (under systemd it also needs ReadWritePaths=, see "
                                  "interface-folders.conf)");
    }
  }
}

int RunCheckConfig(const std::string& program_file, const std::vector<std::string>& params,
                   const CheckConfigOptions& options, std::ostream& out, std::ostream& err) {
  // With side effects off, start-up only resolves the settings; a failure is reported with its
  // message alone and no report is printed.
  const StartupResult result = InitializeGlobals(program_file, params, /*side_effects=*/false);
  if (!result.ok) {
    err << result.message << '\n';
    FinalizeGlobals();
    return kConfigUnusable;
  }
  const GlobalSettings& g = Globals();
  ConfigFindings findings;
  CheckSettings(findings);
  // The caller's checks run before anything is printed, so their problems decide the "(usable)" or
  // "(NOT usable)" shown in the first line.
  if (options.more_checks) options.more_checks(options.online, findings);

  SettingsPrinter printer(out);
  out << "Configuration of " << program_file
      << (findings.problems.empty() ? " (usable)\n" : " (NOT usable)\n");
  PrintSettings(printer, g, *VelmSystem());
  // The section is shown for the remote server type or whenever a RemoteServer is set; without a
  // probe, placeholders are printed and nothing is asked.
  if (g.ServerType == 1 || !g.RemoteServer.empty()) {
    printer.Heading("Remote server");
    const RemoteServerReport report = options.remote_server
                                          ? options.remote_server()
                                          : RemoteServerReport{"(not shown)", "(not asked)"};
    printer.Line("RemoteServer", report.server);
    printer.Line("answers", report.answer.empty() ? "(not asked)" : report.answer);
  }
  PrintFiles(printer, g, *VelmSystem());
  PrintFolders(printer, g);
  PrintInterfaceFolders(printer, g);
  PrintSecrets(printer, g);
  // Start-up warnings come first, then the notes from the checks; notes never make the
  // installation unusable.
  std::vector<std::string> notes = result.warnings;
  notes.insert(notes.end(), findings.notes.begin(), findings.notes.end());
  if (!notes.empty()) {
    printer.Heading("Warnings");
    for (const std::string& note : notes) out << "  " << note << '\n';
  }
  // Findings are plain strings, so they can still be written to err after the settings are torn
  // down.
  FinalizeGlobals();
  if (findings.problems.empty()) return 0;
  err << "The installation is not usable:\n";
  for (const std::string& problem : findings.problems) err << "  - " << problem << '\n';
  return kConfigUnusable;
}

}  // namespace velm
