// Process-wide settings, fixed by the start-up step and read everywhere; the
// start-up and end-of-process steps.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace velm {

class TVelmoriaSystem;

// The installation's keys and secrets (keys file "velmoria.keys"). Never logged.
struct InstallationKeys {
  std::string credentials_key;         // CredentialsKey: 9 characters
  std::string scramble_key;            // ScrambleKey: 63 printable characters
  std::string file_key;                // FileKey: the 16 key bytes (from 32 hex digits)
  std::string log_table_password;      // LogTablePassword
  std::string remote_server_password;  // RemoteServerPassword: the database server's
};

struct GlobalSettings {
  std::string ExeName;        // program file name, no folder/extension, upper case
  std::string ProcessIdText;  // process id, decimal
  std::string ExeDate;        // last-write date of the program file
  std::string BinFolder;      // the program's bin folder, ends in "/" (case kept): "%HOME%"
  std::string RootFolder;     // root of the local layout, ends in "/"
  std::string gHostRoot_Path;
  std::string gDataDictionary = "VelmoriaShared.add";
  int ServerType = 3;        // 0 local, 1 remote, 3 undecided
  std::string Source = "4";  // installation kind "1", "2", "3"; "4" before system.ini
  std::string HostURL;
  bool AllowHTTPCompression = true;
  std::string CACertFile;  // ads.ini [velmoria] CACertFile: PEM bundle to trust
  // ads.ini [velmoria] MinTransferRate (bytes a second) and SlowTransferSeconds:
  // a transfer that stays slower than the rate for that long is cut, so a
  // server that trickles cannot hold the job. Rate 0: only a stalled one is.
  int64_t MinTransferRate = 1024;
  int SlowTransferSeconds = 120;
  // ads.ini [velmoria] RemoteServer: the libpq connection string of the
  // database server that holds the tables when ServerType is 1.
  std::string RemoteServer;

  // Stored credentials.
  std::string WindowsUserID, WindowsPassword;
  std::string ADSUserID, ADSPassword;
  std::string VelmoriaUserID, VelmoriaPassword;

  std::string CurrentUserCode, CurrentUserPassword;
  bool Unattended = false;
  bool DayFirstDates = false;
  std::string SiteCode, SiteDup;

  // Folders, all ending in "/".
  std::string TempFilesFolder;
  std::string UserDataFolder;
  std::string SharedFolder;    // system/shared/
  std::string UsersFolder;     // system/users/
  std::string SitesFolder;     // system/sites/
  std::string WebFolder;       // system/web/
  std::string WebFilesFolder;  // system/web/files/
  std::string FaxFilesFolder;  // system/web/FaxFiles/
  std::string VoiceFolder;     // system/voice/
  std::string LogsFolder;      // system/logs/
  std::string ErrorsFolder;    // system/logs/errors/
  std::string PublicFolder;    // public/

  InstallationKeys Keys;

  // Where the start-up found its files (for messages and --check-config).
  std::string AdsIniPath;
  std::string KeysFilePath;
};

// The one settings object of the process.
GlobalSettings& Globals();

// The system object made by the start-up step (nullptr before/after).
TVelmoriaSystem* VelmSystem();

// Outcome of the start-up step. `ok` false: the installation is unusable and
// `message` is the text to show; the caller ends the process with exit code 0.
struct StartupResult {
  bool ok = true;
  std::string message;
  // Problems that do not stop the start-up; already written to standard
  // error and the system log.
  std::vector<std::string> warnings;
  // What ended the start-up, with its type and code (`ok` false).
  std::exception_ptr failure;
};

// Runs the start-up step once, in the documented order. `program_file` is the
// running program's full path (tests pass a path inside a temp installation);
// `params` are the command-line parameters without the program (they also
// become the ones ParamValue examines). A later call starts again from the
// defaults. When the system is down for maintenance the call returns, after
// a pause of 2.75 s, with ok false and the maintenance message.
// `side_effects` false: the same checks and settings, but no folder is
// created, no pending update installed and no "/HostURL=" saved.
StartupResult InitializeGlobals(const std::string& program_file,
                                const std::vector<std::string>& params, bool side_effects = true);
// Reads the settings of a running process again, in place: the start-up step
// without side effects, the keys from the file the unit names (KeysFile.h)
// rather than the copy made at start. What was in use is kept until this
// object ends; Rollback puts it back (also after a re-read that failed).
class GlobalsReread {
 public:
  GlobalsReread(const std::string& program_file, const std::vector<std::string>& params);
  ~GlobalsReread();
  GlobalsReread(const GlobalsReread&) = delete;
  GlobalsReread& operator=(const GlobalsReread&) = delete;

  const StartupResult& result() const { return result_; }
  // The settings in use before the re-read.
  const GlobalSettings& before() const { return before_; }
  void Rollback();

 private:
  GlobalSettings before_;
  std::unique_ptr<TVelmoriaSystem> system_before_;
  StartupResult result_;
  bool rolled_back_ = false;
};

// Whether a C-library date form (nl_langinfo D_FMT, e.g. "%d/%m/%Y") puts
// the day first; the start-up sets DayFirstDates from the machine's form.
bool DayFirstDateForm(const std::string& date_form);

// End of process: this process's temp files, freeing, clearing (secrets are
// overwritten). The database connection belongs to the data module and is
// freed by its owner (FreeAdsConnection) before this runs.
void FinalizeGlobals();

}  // namespace velm
