#include "config/CheckConfig.h"

#include <exception>
#include <iomanip>

#include "config/uGlobal.h"
#include "config/uVelmSystem.h"
#include "util/uFileLib.h"

namespace velm {

namespace {

class SettingsPrinter {
 public:
  explicit SettingsPrinter(std::ostream& out) : out_(out) {}

  void Heading(const std::string& title) { out_ << '\n' << title << ":\n"; }
  void Line(const std::string& name, const std::string& value) {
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
  try {
    local_settings = FileState(system.LocalSettingsIniFilename());
  } catch (const std::exception& e) {
    local_settings = e.what();
  }
  p.Line("local settings", local_settings);
  p.Line("CACertFile",
         g.CACertFile.empty() ? "(not set: the system's trust store)" : FileState(g.CACertFile));
}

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
  p.Line("HostURL", g.HostURL.empty() ? "(empty: the job stops until one is given with /HostURL=)"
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

int RunCheckConfig(const std::string& program_file, const std::vector<std::string>& params,
                   std::ostream& out, std::ostream& err, const RemoteServerProbe& probe) {
  const StartupResult result = InitializeGlobals(program_file, params);
  if (!result.ok) {
    err << result.message << '\n';
    FinalizeGlobals();
    return 1;
  }
  const GlobalSettings& g = Globals();
  SettingsPrinter printer(out);
  out << "Configuration of " << program_file << " (usable)\n";
  PrintSettings(printer, g, *VelmSystem());
  if (g.ServerType == 1 || !g.RemoteServer.empty()) {
    printer.Heading("Remote server");
    const RemoteServerReport report =
        probe ? probe() : RemoteServerReport{"(not shown)", "(not asked)"};
    printer.Line("RemoteServer", report.server);
    printer.Line("answers", report.answer.empty() ? "(not asked)" : report.answer);
  }
  PrintFiles(printer, g, *VelmSystem());
  PrintFolders(printer, g);
  PrintSecrets(printer, g);
  if (!result.warnings.empty()) {
    printer.Heading("Warnings");
    for (const std::string& warning : result.warnings) out << "  " << warning << '\n';
  }
  FinalizeGlobals();
  return 0;
}

}  // namespace velm
