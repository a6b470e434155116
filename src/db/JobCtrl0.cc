/*
 * Declares the 53 fields of the job-control table and opens it. When the installation Source is
 * neither "1" nor "2", any open table is closed first and the table is opened from system/shared/
 * under the host root through the shared dictionary connection, with the server type forced to 2;
 * otherwise the caller's folder and server type are used. The CODE index PRIMARY is always
 * declared before OpenDB.
 */
#include "db/JobCtrl0.h"

#include "config/uGlobal.h"
#include "db/uDM.h"
#include "util/Paths.h"

namespace velm {

void JobCtrl_Table::DefineFields() {
  // Cleared first, so a repeated call rebuilds the list rather than appending to it.
  FieldDefList.clear();
  AddField("CODE", 'C', 25, 0);
  AddField("DESC", 'C', 30, 0);
  AddField("INACTIVE", 'L', 1, 0);
  AddField("MODE", 'C', 10, 0);
  AddField("SCHDOM", 'N', 3, 0);
  AddField("SCHDOW", 'C', 7, 0);
  AddField("SCHMINS", 'N', 4, 0);
  AddField("SCHTIME1", 'C', 5, 0);
  AddField("SCHTIME2", 'C', 5, 0);
  AddField("SCHTIME3", 'C', 5, 0);
  AddField("SCHTIME4", 'C', 5, 0);
  AddField("PROGPATH", 'C', 50, 0);
  AddField("PROGRAM", 'C', 20, 0);
  AddField("PARAMS", 'C', 120, 0);
  AddField("INIPARAMS", 'M', 10, 0);
  AddField("MAPPING", 'M', 10, 0);
  AddField("WINSTATE", 'C', 10, 0);
  AddField("STARTPW", 'C', 10, 0);
  AddField("STOPPW", 'C', 10, 0);
  AddField("APPTITLE", 'C', 25, 0);
  AddField("LOGPATH", 'C', 50, 0);
  AddField("RUNSECS", 'N', 5, 0);
  AddField("SOURCEPATH", 'C', 50, 0);
  AddField("SOURCEMASK", 'C', 12, 0);
  AddField("LOADED", 'L', 1, 0);
  AddField("RESPONDING", 'L', 1, 0);
  AddField("STOPFLAG", 'L', 1, 0);
  AddField("SRCFILES", 'N', 8, 0);
  AddField("STATUS", 'C', 10, 0);
  AddField("PROGRESS", 'C', 60, 0);
  AddField("STARTDATE", 'D', 8, 0);
  AddField("STARTTIME", 'C', 8, 0);
  AddField("STOPDATE", 'D', 8, 0);
  AddField("STOPTIME", 'C', 8, 0);
  AddField("ACTIVEDATE", 'D', 8, 0);
  AddField("ACTIVETIME", 'C', 8, 0);
  AddField("TRANDATE", 'D', 8, 0);
  AddField("TRANTIME", 'C', 8, 0);
  AddField("TRANDESC", 'C', 60, 0);
  AddField("TRANTOTAL", 'N', 8, 0);
  AddField("ERRORDATE", 'D', 8, 0);
  AddField("ERRORTIME", 'C', 8, 0);
  AddField("ERRORDESC", 'C', 80, 0);
  AddField("ERRORTOTAL", 'N', 6, 0);
  AddField("TOP", 'N', 5, 0);
  AddField("LEFT", 'N', 5, 0);
  AddField("RESTART", 'L', 1, 0);
  AddField("NOTSERVER", 'L', 1, 0);
  AddField("SERVERNAME", 'C', 20, 0);
  AddField("PID", 'C', 8, 0);
  AddField("WINSERVICE", 'L', 1, 0);
  AddField("DateLastModified", 'T', 8, 0);
  AddField("UserLastModified", 'C', 10, 0);
}

void JobCtrl_Table::OpenJobCtrl(int server_type, const std::string& folder) {
  const GlobalSettings& globals = Globals();
  std::string where = folder;
  if (globals.Source != "1" && globals.Source != "2") {
    // Other installation kinds reach the job table through the shared
    // dictionary connection, in the host root's shared folder.
    CloseTable();
    where = AddSlash(globals.gHostRoot_Path) + "system/shared/";
    SetConnection(AdsConnection());
    // Overrides whatever the caller passed, for the SetupTable call below only.
    server_type = 2;
  }
  SetupTable(server_type, 1, 512, "JobCtrl", where);
  // Source "2" opens from the caller's folder yet still verifies; only Source "1" skips
  // verification.
  if (globals.Source != "1") VerifyOnOpen = true;
  // Declared on every open, after SetupTable, so the index is in place when OpenDB runs.
  AddIndex("PRIMARY", "CODE", "", true);
  OpenDB();
}

}  // namespace velm
