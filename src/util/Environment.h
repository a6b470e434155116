// Program, temporary and settings folders, environment values (was uFileLib).
//
// Also the program file, the computer name and the current folder.
//
// Not on a live path: the system's library defines these, tests pin them, but
// neither the service nor jobctl calls them: SaveCurrentDir,
// RestoreCurrentDir, WindowsFolder, GetFontDpi.
#pragma once

#include <string>

namespace velm {

bool ChangeDir(const std::string& folder);  // created when missing
std::string CurrentDir();                   // without a trailing "/" (except the root "/")
void SaveCurrentDir();
void RestoreCurrentDir();

// Program folder, current folder, /etc/velmoria/, then each folder of PATH.
std::string FindOnPath(const std::string& file_name);
std::string ProgramFile();    // full path of the running program
std::string ProgramFolder();  // its folder, with "/"
std::string TempFolder();     // $TMPDIR or "/tmp/", with "/"
// Created with ForceDir unless `create` is false.
std::string AppDataFolder(const std::string& sub_folder, bool create = true);
std::string ComputerName();
std::string GetEnvVar(const std::string& name);  // at most 255 chars, else empty
std::string WindowsFolder();                     // "/" here
int GetFontDpi();

}  // namespace velm
