/*
 * Runs the process start-up. It resets the one settings object and fills it from the program's
 * path, the keys file, the stored credentials, ads.ini, the command line and the system object's
 * ini files, creating the installation's folders only when side effects are allowed. Every failure
 * is thrown through Stop and caught at the public entry points, which turn it into a
 * StartupResult. A re-read runs the same steps without side effects while GlobalsReread holds the
 * previous settings and system object for Rollback. FinalizeGlobals removes the temp files, frees
 * the system object, wipes the secrets and restores the log settings saved before the first
 * start-up.
 */
#include "config/uGlobal.h"

#include <langinfo.h>
#include <locale.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "config/KeysFile.h"
#include "config/uVelmSystem.h"
#include "platform/Spooler.h"
#include "util/CommandLine.h"
#include "util/Environment.h"
#include "util/FileOps.h"
#include "util/FolderWalk.h"
#include "util/IniFile.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/VelmError.h"
#include "util/uLogFile.h"
#include "util/zXmlRead.h"

namespace velm {

namespace {

// VelmSystem hands out this raw pointer; it dangles after the next RunStartup, Rollback or
// FinalizeGlobals, each of which replaces or resets the object.
std::unique_ptr<TVelmoriaSystem> g_system;

// The util log settings as they were before the start-up changed them.
struct SavedLogSettings {
  std::string error_log_folder;
  std::string trace_file;
};
// Filled only by the first InitializeGlobals and cleared by FinalizeGlobals, so a second start-up
// does not save the values the first one set.
std::optional<SavedLogSettings> g_saved_log_settings;

// Every start-up failure goes through here; InitializeGlobals and GlobalsReread catch it into
// their result.
[[noreturn]] void Stop(const std::string& message) {
  throw EVelmError(message);
}

// Programs of the suite that skip the printer check or the maintenance check.
bool IsOneOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// Asks without changing the process's locale.
bool LocaleDayFirst() {
  // newlocale with "" builds a separate LC_TIME object from the environment, so the process's
  // setlocale state stays untouched; a failure counts as month first.
  locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return false;
  const std::string form = nl_langinfo_l(D_FMT, locale);
  freelocale(locale);
  return DayFirstDateForm(form);
}

// Each secret is overwritten before the reset to defaults releases its buffer.
void WipeSettings(GlobalSettings& g) {
  WipeSecret(g.Keys.credentials_key);
  WipeSecret(g.Keys.scramble_key);
  WipeSecret(g.Keys.file_key);
  WipeSecret(g.Keys.log_table_password);
  WipeSecret(g.Keys.remote_server_password);
  WipeSecret(g.WindowsPassword);
  WipeSecret(g.ADSPassword);
  WipeSecret(g.VelmoriaPassword);
  WipeSecret(g.CurrentUserPassword);
  g = GlobalSettings{};
}

// Each warning goes to standard error, the system log and the caller's result.
void Warn(const std::string& warning, StartupResult& result) {
  std::cerr << warning << '\n';
  SystemLog(LOG_WARNING, warning);
  result.warnings.push_back(warning);
}

std::string AbsoluteProgramFile(const std::string& program_file) {
  // An empty or already absolute path is returned as is; if std::filesystem::absolute fails, the
  // relative path is kept rather than ending the start-up.
  if (program_file.empty() || program_file[0] == '/') return program_file;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(program_file, ec);
  return ec ? program_file : absolute.string();
}

// ads.ini and the keys file: the program's folder first, then the search order.
std::string LocateOnSearchOrder(const std::string& bin_folder, const std::string& name) {
  const std::string beside_program = bin_folder + name;
  // A path over 127 characters is not checked beside the program and goes straight to the search
  // order.
  if (beside_program.size() <= 127 && FileFound(beside_program)) return beside_program;
  return FindOnPath(name);
}

// A re-read takes the keys from the file the credential was copied from,
// when this account may read it.
std::string KeysFileToReread(StartupResult& result) {
  const std::string source = KeysSourceFile();
  // With the variable unset there is no warning; the caller then locates the file as at start.
  if (source.empty()) return "";
  // An unreadable source is warned about and skipped, so the re-read falls back to LocateKeysFile.
  if (access(source.c_str(), R_OK) == 0) return source;
  Warn("The keys were not read again: " + source + " cannot be read by this account (" +
           std::strerror(errno) + "); restart the service to apply new keys",
       result);
  return "";
}

void ReadKeysAndCredentials(GlobalSettings& g, StartupResult& result, bool reread) {
  // RunStartup has already reset the settings, so KeysFilePath is empty here unless the re-read
  // found the source file; an empty path is located anew.
  if (reread) g.KeysFilePath = KeysFileToReread(result);
  if (g.KeysFilePath.empty()) g.KeysFilePath = LocateKeysFile(g.BinFolder);
  if (g.KeysFilePath.empty()) {
    Stop("uGlobal.Initialization: Cannot locate the " + std::string(kKeysFileName) + " file");
  }
  // Throws on a missing or malformed key, so nothing below runs with partial keys.
  KeysFileContent keys = ReadKeysFile(g.KeysFilePath);
  for (const std::string& warning : keys.warnings) Warn(warning, result);
  // The keys are stored before the credentials are read, because unscrambling Velmoria.dat needs
  // CredentialsKey.
  g.Keys = std::move(keys.keys);

  std::string plain = XorFileText(g.BinFolder + "Velmoria.dat", g.Keys.credentials_key);
  const CredentialDefaults& d = keys.defaults;
  // Each credential comes from the unscrambled Velmoria.dat and falls back to the keys file's
  // [defaults] value when XmlGetStr finds none there.
  g.WindowsUserID = XmlGetStr("WindowsUserID", plain, d.WindowsUserID);
  g.WindowsPassword = XmlGetStr("WindowsPassword", plain, d.WindowsPassword);
  g.ADSUserID = XmlGetStr("ADSUserID", plain, d.ADSUserID);
  g.ADSPassword = XmlGetStr("ADSPassword", plain, d.ADSPassword);
  g.VelmoriaUserID = XmlGetStr("VelmoriaUserID", plain, d.VelmoriaUserID);
  g.VelmoriaPassword = XmlGetStr("VelmoriaPassword", plain, d.VelmoriaPassword);
  // The plain text holds every stored password, so it is overwritten once all six fields are
  // copied.
  WipeSecret(plain);
  WipeSecret(keys.defaults.WindowsPassword);
  WipeSecret(keys.defaults.ADSPassword);
  WipeSecret(keys.defaults.VelmoriaPassword);
}

void ReadAdsIni(GlobalSettings& g) {
  g.AdsIniPath = LocateOnSearchOrder(g.BinFolder, "ads.ini");
  if (g.AdsIniPath.empty()) Stop("uGlobal.Initialization: Cannot locate the ADS.INI file");
  const TIniFile ads(g.AdsIniPath);
  // ads.ini's RootPath only becomes gHostRoot_Path; RootFolder keeps the value derived from the
  // program's folder unless the /RootPath= switch replaces it.
  g.gHostRoot_Path = AddSlash(ToLocalPath(ads.ReadString("velmoria", "RootPath", "")));
  g.gDataDictionary = ads.ReadString("velmoria", "DataDictionaryName", "velmoriashared.add");
  // A name whose second '.'-separated field is not "ADD" in any case gets ".add" appended:
  // "shared" becomes "shared.add", while "Shared.ADD" is kept.
  if (UpperCase(GetField(g.gDataDictionary, 2, '.')) != "ADD") g.gDataDictionary += ".add";
  g.AllowHTTPCompression = ads.ReadBool("velmoria", "AllowHTTPCompression", true);
  g.CACertFile = ToLocalPath(ads.ReadString("velmoria", "CACertFile", ""));
  const GlobalSettings defaults;
  const long long rate = ads.ReadInteger("velmoria", "MinTransferRate", defaults.MinTransferRate);
  // A negative rate falls back to the default of a fresh GlobalSettings (1024); 0 is accepted.
  g.MinTransferRate = rate >= 0 ? rate : defaults.MinTransferRate;
  const long long window =
      ads.ReadInteger("velmoria", "SlowTransferSeconds", defaults.SlowTransferSeconds);
  // The window must lie in 1..86400 seconds: 0 or 90000 gives the default 120.
  g.SlowTransferSeconds =
      window > 0 && window <= 24 * 3600 ? static_cast<int>(window) : defaults.SlowTransferSeconds;
  g.RemoteServer = Trim(ads.ReadString("velmoria", "RemoteServer", ""));
}

void DeriveAndCreateFolders(GlobalSettings& g, bool create) {
  // Every folder is derived from the final RootFolder, so this must run after the /RootPath=
  // switch.
  const std::string& root = g.RootFolder;
  g.SharedFolder = root + "system/shared/";
  g.UsersFolder = root + "system/users/";
  g.SitesFolder = root + "system/sites/";
  g.WebFolder = root + "system/web/";
  g.WebFilesFolder = root + "system/web/files/";
  g.FaxFilesFolder = root + "system/web/FaxFiles/";
  g.VoiceFolder = root + "system/voice/";
  g.LogsFolder = root + "system/logs/";
  g.ErrorsFolder = root + "system/logs/errors/";
  g.PublicFolder = root + "public/";
  g.TempFilesFolder = TempFolder();
  g.UserDataFolder = AppDataFolder("velmoria", create);
  // Only these folders are created, and only when `create` is true, so a check of the installation
  // creates none of them.
  for (const std::string* folder :
       {&g.SharedFolder, &g.UsersFolder, &g.SitesFolder, &g.WebFilesFolder, &g.VoiceFolder,
        &g.PublicFolder, &g.FaxFilesFolder}) {
    if (create) ForceDir(*folder);
  }
  // Set even without side effects, so the error logs of this run go below the derived root.
  SetErrorLogFolder(g.ErrorsFolder);
}

void InstallPendingUpdate(const GlobalSettings& g) {
  const std::string update = g.BinFolder + "dazaze.new";
  if (!FileFound(update)) return;
  // The update file is erased only after a successful copy, so a failed copy is tried again at the
  // next start.
  if (CopyFileOk(update, g.BinFolder + "dazaze.exe")) EraseFiles(update);
}

void CheckDefaultPrinter(const GlobalSettings& g) {
  if (g.ExeName == "RVREQSVR") return;
  bool asked = false;
  std::string name;
  try {
    // A spooler that throws counts as not asked, so a missing print system never stops the
    // start-up.
    name = SystemSpooler().DefaultPrinter(asked);
  } catch (const std::exception&) {
    asked = false;
  }
  if (!asked) return;
  const size_t on = UpperCase(name).find(" ON ");
  // Everything from " ON " on, found ignoring case, is cut: "Print to Fax on FAX01:" becomes
  // "Print to Fax", which stops the start-up.
  if (on != std::string::npos) name.resize(on);
  if (UpperCase(name) == "PRINT TO FAX") {
    Stop("Cannot have \"Print to Fax\" as your default printer");
  }
}

void ApplySwitches(GlobalSettings& g, TVelmoriaSystem& system, bool save) {
  std::string value;
  if (ParamValue("/HostURL=", value)) {
    // The global gets the URL with a trailing slash, and SetHostURL adds one for the system
    // object; the value is saved only with side effects.
    g.HostURL = AddFwdSlash(value);
    system.SetHostURL(value);
    if (save) system.SaveSettings();
  }
  // An empty value gives "3"; otherwise only the first character counts, so "/Source=12" gives
  // "1".
  if (ParamValue("/Source=", value)) g.Source = value.empty() ? "3" : value.substr(0, 1);
}

void RunStartup(const std::string& program_file_in, const std::vector<std::string>& params,
                bool side_effects, bool reread, StartupResult& result) {
  // The previous system object is released before the settings it was made from are wiped.
  g_system.reset();
  GlobalSettings& g = Globals();
  WipeSettings(g);
  // Must precede the first ParamValue, which examines these parameters.
  SetCommandLine(params);
  const std::string program_file = AbsoluteProgramFile(program_file_in);

  // 1-3: formats and first values (the platform's formats are fixed by the
  // date library; a service has no exception window).
  g.DayFirstDates = LocaleDayFirst();
  g.ExeName = UpperCase(StripExt(FileNameOf(program_file)));
  g.ProcessIdText = IntToStr(getpid());
  g.ExeDate = FileDateStr(program_file);

  // 4: program and root folders.
  g.BinFolder = ExtractFolder(program_file);
  // The first guess at the root, from the program's folder; only the /RootPath= switch below
  // replaces it.
  g.RootFolder = BinRootFolder(g.BinFolder);
  SetTraceFileName(g.BinFolder + "debug.log");

  // 5-7: keys, stored credentials, ads.ini.
  ReadKeysAndCredentials(g, result, reread);
  ReadAdsIni(g);

  // 8: the root switch.
  std::string value;
  if (ParamValue("/RootPath=", value)) g.RootFolder = AddSlash(ToLocalPath(value));
  if (g.RootFolder.empty())
    Stop("uGlobal.Initialization: No RootPath specified in the ADS.INI file");

  // 9-11: layout, server type, pending update of the suite's updater.
  DeriveAndCreateFolders(g, side_effects);
  // The RemoteADS marker in the root's system folder selects the remote server (1); otherwise the
  // type is local (0), replacing the default 3.
  g.ServerType = FlagFileFound(g.RootFolder + "system/", "RemoteADS") ? 1 : 0;
  if (side_effects) InstallPendingUpdate(g);

  // 12-14: the video-resolution check needs a screen; a service has none.
  CheckDefaultPrinter(g);
  // The maintenance flags are looked up in SharedFolder, so this check must follow the folder
  // step; the listed utilities start even while the system is down.
  if (!IsOneOf(g.ExeName, {"RVUTILS", "RUZARAV", "RVPURGE", "RVREQSVR", "RVSTARTSTOP", "RVSTRUCT",
                           "RVBUILDUPDATE", "JOBCTL"}) &&
      TVelmoriaSystem::CheckSystemDown()) {
    Stop(kMaintenanceMessage);
  }

  // 15-17: system object, system.ini, local settings, then the switches.
  g_system = std::make_unique<TVelmoriaSystem>(side_effects);
  g_system->ReadSystemIni();
  g_system->LoadSettings();
  ApplySwitches(g, *g_system, side_effects);
}

}  // namespace

bool DayFirstDateForm(const std::string& date_form) {
  // Only the first '%' conversion is examined, skipping flag and modifier characters: "%d/%m/%Y"
  // and "%-e.%m" give true, "%m/%d/%y" gives false, and a trailing lone '%' is ignored.
  for (size_t i = 0; i + 1 < date_form.size(); ++i) {
    if (date_form[i] != '%') continue;
    size_t j = i + 1;
    while (j < date_form.size() && std::string("-_0^#EO").find(date_form[j]) != std::string::npos) {
      ++j;
    }
    return j < date_form.size() && (date_form[j] == 'd' || date_form[j] == 'e');
  }
  return false;
}

// A function-local static, constructed on the first call and shared by the whole process.
GlobalSettings& Globals() {
  static GlobalSettings settings;
  return settings;
}

TVelmoriaSystem* VelmSystem() {
  return g_system.get();
}

StartupResult InitializeGlobals(const std::string& program_file,
                                const std::vector<std::string>& params, bool side_effects) {
  if (!g_saved_log_settings) {
    // Saved once, before the first start-up changes them, so FinalizeGlobals can put back what the
    // util log had before.
    g_saved_log_settings = SavedLogSettings{ErrorLogFolder(), TraceFileName()};
  }
  StartupResult result;
  try {
    RunStartup(program_file, params, side_effects, false, result);
  } catch (const std::exception& e) {
    result.ok = false;
    result.message = e.what();
    // The exception is kept so a caller can rethrow it with its type; the process is not ended
    // here.
    result.failure = std::current_exception();
  }
  return result;
}

GlobalsReread::GlobalsReread(const std::string& program_file,
                             const std::vector<std::string>& params)
    : before_(Globals()), system_before_(std::move(g_system)) {
  try {
    RunStartup(program_file, params, false, true, result_);
  } catch (const std::exception& e) {
    result_.ok = false;
    result_.message = e.what();
    result_.failure = std::current_exception();
  }
}

GlobalsReread::~GlobalsReread() {
  // The copy holds the old secrets, and they are overwritten when the object ends, whether or not
  // it was rolled back.
  WipeSettings(before_);
}

void GlobalsReread::Rollback() {
  // A second call does nothing, since system_before_ has already been moved back.
  if (rolled_back_) return;
  rolled_back_ = true;
  GlobalSettings& g = Globals();
  // The re-read's secrets are wiped before the copy is restored; the util log is then pointed back
  // at the restored folders, because the re-read redirected it.
  WipeSettings(g);
  g = before_;
  g_system = std::move(system_before_);
  SetErrorLogFolder(g.ErrorsFolder);
  SetTraceFileName(g.BinFolder + "debug.log");
}

void FinalizeGlobals() {
  GlobalSettings& g = Globals();
  try {
    // Removes only this process's temp files, such as "RVUTILS_1234_*.tmp"; this is skipped when
    // the start-up never set all three parts.
    if (!g.TempFilesFolder.empty() && !g.ExeName.empty() && !g.ProcessIdText.empty()) {
      EraseFolderFiles(g.TempFilesFolder, g.ExeName + "_" + g.ProcessIdText + "_*.tmp");
    }
  } catch (const std::exception&) {
    // Left for the next purge; the rest of the clean-up still runs.
  }
  // The system object goes before the settings it reads are wiped.
  g_system.reset();
  WipeSettings(g);
  if (g_saved_log_settings) {
    SetErrorLogFolder(g_saved_log_settings->error_log_folder);
    SetTraceFileName(g_saved_log_settings->trace_file);
    // Cleared so the next InitializeGlobals saves the log settings again.
    g_saved_log_settings.reset();
  }
}

}  // namespace velm
