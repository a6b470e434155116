/*
 * Compares two settings snapshots and puts their differences into words for the journal, then
 * writes back into the newer one the fields a running process must keep. Ordinary settings come
 * from a table of member pointers and show their old and new value. Secrets come from a table of
 * getters and are only named. The start-only fields that KeepStartOnlySettings reverts are in
 * neither table, so each setting is reported by exactly one of the two functions.
 */
#include "config/SettingsChanges.h"

#include <functional>

namespace velm {

namespace {

// A setting that is a direct string field of GlobalSettings, reached through a data-member pointer
// so that one loop can compare and print every entry.
struct Shown {
  const char* name;
  std::string GlobalSettings::*field;
};

// Settings shown with their old and new value.
const Shown kShown[] = {
    {"HostURL", &GlobalSettings::HostURL},     {"CACertFile", &GlobalSettings::CACertFile},
    {"ads.ini", &GlobalSettings::AdsIniPath},  {"VelmoriaUserID", &GlobalSettings::VelmoriaUserID},
    {"ADSUserID", &GlobalSettings::ADSUserID}, {"WindowsUserID", &GlobalSettings::WindowsUserID},
    {"sitecode", &GlobalSettings::SiteCode},
};

// The keys live in the nested Keys struct, which a pointer to a GlobalSettings member cannot
// reach, so secrets are read through getters that return a reference.
struct Secret {
  const char* name;
  std::function<const std::string&(const GlobalSettings&)> get;
};

// Settings only named when they change.
const Secret kSecrets[] = {
    {"CredentialsKey",
     [](const GlobalSettings& g) -> const std::string& { return g.Keys.credentials_key; }},
    {"ScrambleKey",
     [](const GlobalSettings& g) -> const std::string& { return g.Keys.scramble_key; }},
    {"FileKey", [](const GlobalSettings& g) -> const std::string& { return g.Keys.file_key; }},
    {"LogTablePassword",
     [](const GlobalSettings& g) -> const std::string& { return g.Keys.log_table_password; }},
    {"RemoteServerPassword",
     [](const GlobalSettings& g) -> const std::string& { return g.Keys.remote_server_password; }},
    {"VelmoriaPassword",
     [](const GlobalSettings& g) -> const std::string& { return g.VelmoriaPassword; }},
    {"ADSPassword", [](const GlobalSettings& g) -> const std::string& { return g.ADSPassword; }},
    {"WindowsPassword",
     [](const GlobalSettings& g) -> const std::string& { return g.WindowsPassword; }},
};

// An empty value prints as "(none)", so a cleared CACertFile reads "CACertFile /etc/x.pem ->
// (none)".
std::string Value(const std::string& text) {
  return text.empty() ? "(none)" : text;
}

std::string Change(const char* name, const std::string& before, const std::string& after) {
  return std::string(name) + " " + Value(before) + " -> " + Value(after);
}

}  // namespace

std::vector<std::string> DescribeSettingsChanges(const GlobalSettings& before,
                                                 const GlobalSettings& after) {
  std::vector<std::string> changes;
  for (const Shown& s : kShown) {
    if (before.*s.field != after.*s.field)
      changes.push_back(Change(s.name, before.*s.field, after.*s.field));
  }
  // Only the new state is printed, "on" or "off", since a bool has just the one other value.
  if (before.AllowHTTPCompression != after.AllowHTTPCompression) {
    changes.push_back(std::string("AllowHTTPCompression ") +
                      (after.AllowHTTPCompression ? "on" : "off"));
  }
  // Rate and window form one rule, so a change to either prints both new values as one entry, e.g.
  // "transfer floor 2048 bytes/s over 60 s".
  if (before.MinTransferRate != after.MinTransferRate ||
      before.SlowTransferSeconds != after.SlowTransferSeconds) {
    changes.push_back("transfer floor " + std::to_string(after.MinTransferRate) + " bytes/s over " +
                      std::to_string(after.SlowTransferSeconds) + " s");
  }
  // The secret values are compared, but only the name is written, so no part of a key reaches the
  // journal.
  for (const Secret& s : kSecrets) {
    if (s.get(before) != s.get(after)) changes.push_back(std::string(s.name) + " changed");
  }
  return changes;
}

std::vector<std::string> KeepStartOnlySettings(const GlobalSettings& before,
                                               GlobalSettings& after) {
  std::vector<std::string> kept;
  // Reverts one field when it differs and records the entry. The text is built by the caller
  // before the comparison, so an unchanged field costs the string building but adds nothing.
  // `auto` lets one lambda take string and int fields alike.
  auto keep = [&](const std::string& change, auto GlobalSettings::*field) {
    if (before.*field == after.*field) return;
    kept.push_back(change + " applies at the next start");
    after.*field = before.*field;
  };
  // Source "2" before and "1" after gives "Source 2 -> 1 applies at the next start", and
  // `after.Source` becomes "2" again.
  keep(Change("Source", before.Source, after.Source), &GlobalSettings::Source);
  keep(Change("ServerType", std::to_string(before.ServerType), std::to_string(after.ServerType)),
       &GlobalSettings::ServerType);
  // The connection string may name a user; it is not shown.
  keep("RemoteServer changed,", &GlobalSettings::RemoteServer);
  keep(Change("RootPath", before.gHostRoot_Path, after.gHostRoot_Path),
       &GlobalSettings::gHostRoot_Path);
  keep(Change("DataDictionaryName", before.gDataDictionary, after.gDataDictionary),
       &GlobalSettings::gDataDictionary);
  return kept;
}

// Copied unconditionally and without an entry: the re-read resets these to defaults, and they
// belong to the running job's login and command line, not to the files.
void KeepProcessState(const GlobalSettings& before, GlobalSettings& after) {
  after.Unattended = before.Unattended;
  after.CurrentUserCode = before.CurrentUserCode;
  after.CurrentUserPassword = before.CurrentUserPassword;
  after.ProcessIdText = before.ProcessIdText;
}

}  // namespace velm
