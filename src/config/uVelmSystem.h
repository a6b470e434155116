// The system object: the installation's small settings files (version.ini,
// system.ini, the per-user local settings) and the maintenance flags.
#pragma once

#include <string>

namespace velm {

inline constexpr char kMaintenanceMessage[] =
    "Velmoria Transcription is temporarily down for maintenance.";

class TVelmoriaSystem {
 public:
  // Reads the computer name, version.ini (Version, Build, SerialNo) and the
  // local settings; an error while reading the local settings is ignored.
  // `create_folders` false: nothing is created on disk (a check of the
  // installation must change nothing).
  explicit TVelmoriaSystem(bool create_folders = true);

  // AppDataFolder("velmoria") + "LocalSettings_" + SerialNo + ".ini" (the
  // folder is created). Raises EVelmError when SerialNo is empty.
  std::string LocalSettingsIniFilename() const;
  // Reads section "settings"; sets the process-wide HostURL.
  void LoadSettings();
  // Writes LastUserCode, HostURL and ComponentsRegistered; the file is
  // replaced whole, so a crash never leaves half a file.
  void SaveSettings();
  // Reads SharedFolder + "system.ini"; sets the process-wide Source, SiteCode
  // and SiteDup.
  void ReadSystemIni();

  // A maintenance flag file ("system.down" or ExeName + ".down") exists in
  // SharedFolder.
  static bool IsSystemDown();
  // When the system is down: pauses 50 ticks of 55 ms (2.75 s) and returns
  // true; the caller then ends the start-up with kMaintenanceMessage.
  static bool CheckSystemDown();

  // Short texts hold at most 255 characters; longer values are cut.
  void SetHostURL(const std::string& url);

  std::string ComputerName;

 private:
  bool create_folders_ = true;

 public:
  std::string Version;
  std::string Build;
  std::string LastUserCode;
  std::string HostURL;
  bool ComponentsRegistered = false;
  std::string SerialNo;
  std::string Source;
  std::string sitecode;
  std::string SiteDup;
  bool NewRepts = true;
};

// Whether an ordinary file `name` is in `folder`, the name matched ignoring
// case as on the original platform (maintenance flags, the RemoteADS marker).
bool FlagFileFound(const std::string& folder, const std::string& name);

// A short text: at most 255 characters.
std::string ShortText(const std::string& text);

}  // namespace velm
