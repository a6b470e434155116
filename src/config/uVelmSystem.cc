/*
 * Gathers the installation's small ini files in one object. The constructor reads version.ini from
 * the bin folder and the local settings file named after the serial number. ReadSystemIni reads
 * system.ini from the shared folder, and each read copies the values the rest of the process uses
 * into Globals. Text values are cut to 255 characters. The static maintenance checks look for flag
 * files in SharedFolder, so they depend on the start-up having set it.
 */
#include "config/uVelmSystem.h"

#include <vector>

#include "config/uGlobal.h"
#include "util/Environment.h"
#include "util/FolderWalk.h"
#include "util/IniFile.h"
#include "util/Paths.h"
#include "util/VelmError.h"
#include "util/zDate.h"

namespace velm {

namespace {

constexpr size_t kShortTextLength = 255;

}  // namespace

bool FlagFileFound(const std::string& folder, const std::string& name) {
  // An empty folder finds nothing, without a listing.
  if (folder.empty()) return false;
  std::vector<std::string> found;
  ListFiles(folder, name, "NAME", false, found);
  return !found.empty();
}

std::string ShortText(const std::string& text) {
  return text.substr(0, kShortTextLength);
}

TVelmoriaSystem::TVelmoriaSystem(bool create_folders) : create_folders_(create_folders) {
  ComputerName = ::velm::ComputerName();
  const TIniFile version_ini(Globals().BinFolder + "version.ini");
  Version = version_ini.ReadString("velmoria", "Version", "");
  Build = version_ini.ReadString("velmoria", "Build", "");
  SerialNo = ShortText(version_ini.ReadString("velmoria", "SerialNo", ""));
  // A version.ini without Version reports "6.00".
  if (Version.empty()) Version = "6.00";
  try {
    // Throws when SerialNo is empty; the error is ignored here.
    LoadSettings();
  } catch (const std::exception&) {
    // Read again by the start-up once the serial number is known.
  }
}

std::string TVelmoriaSystem::LocalSettingsIniFilename() const {
  if (SerialNo.empty()) {
    throw EVelmError(
        "LocalSettingsIniFilename: no installation serial number (key SerialNo of section "
        "\"velmoria\" in " +
        Globals().BinFolder + "version.ini)");
  }
  // With create_folders_ false the folder is only named, not created.
  return AppDataFolder("velmoria", create_folders_) + "LocalSettings_" + SerialNo + ".ini";
}

void TVelmoriaSystem::LoadSettings() {
  const TIniFile ini(LocalSettingsIniFilename());
  LastUserCode = ShortText(ini.ReadString("settings", "LastUserCode", ""));
  SetHostURL(ini.ReadString("settings", "HostURL", ""));
  ComponentsRegistered = ini.ReadBool("settings", "ComponentsRegistered", false);
  // The global gets the object's already cut URL with a trailing slash.
  Globals().HostURL = AddFwdSlash(HostURL);
}

void TVelmoriaSystem::SaveSettings() {
  TIniFile ini(LocalSettingsIniFilename());
  ini.WriteString("settings", "LastUserCode", LastUserCode);
  ini.WriteString("settings", "HostURL", HostURL);
  ini.WriteBool("settings", "ComponentsRegistered", ComponentsRegistered);
  ini.UpdateFile();
}

void TVelmoriaSystem::ReadSystemIni() {
  const TIniFile ini(Globals().SharedFolder + "system.ini");
  Source = ShortText(ini.ReadString("system", "Source", "3"));
  NewRepts = ini.ReadBool("system", "NewRepts", true);
  sitecode = ShortText(ini.ReadString("system", "sitecode", ""));
  SiteDup = ShortText(ini.ReadString("system", "SiteDup", ""));
  GlobalSettings& g = Globals();
  // A missing Source reads "3"; the global keeps only its first character, so "12" gives "1".
  g.Source = Source.substr(0, 1);
  g.SiteCode = sitecode;
  g.SiteDup = SiteDup;
}

void TVelmoriaSystem::SetHostURL(const std::string& url) {
  // The slash is added before the cut, so the stored value never exceeds 255 characters.
  HostURL = ShortText(AddFwdSlash(url));
}

bool TVelmoriaSystem::IsSystemDown() {
  const GlobalSettings& g = Globals();
  return FlagFileFound(g.SharedFolder, "system.down") ||
         FlagFileFound(g.SharedFolder, g.ExeName + ".down");
}

bool TVelmoriaSystem::CheckSystemDown() {
  if (!IsSystemDown()) return false;
  // 50 ticks of 55 ms make the 2.75 s pause before the caller stops.
  WaitTimerTicks(50, true);
  return true;
}

}  // namespace velm
