/*
 * Declares the log table's 28 fields in order and opens a log table by name in a folder. When the
 * program is one of two named executables and the table name is LOG in any case, verification on
 * open is turned on, an index PRIMARY on DATE then TIME is declared and the log table password is
 * taken from the keys, all after SetupTable and before OpenDB.
 */
#include "db/CommLog0.h"

#include "config/uGlobal.h"
#include "util/Text.h"

namespace velm {

void CommLog_Table::DefineFields() {
  // Cleared first, so a repeated call starts from an empty list instead of appending a second copy
  // of every field.
  FieldDefList.clear();
  AddField("DOMAIN", 'C', 5, 0);
  AddField("SERVERNAME", 'C', 20, 0);
  AddField("TIMESTAMP", 'N', 11, 0);
  AddField("DATE", 'D', 8, 0);
  AddField("TIME", 'C', 10, 0);
  AddField("ROUTINE", 'C', 25, 0);
  AddField("LEVEL", 'C', 1, 0);
  AddField("MSG", 'C', 200, 0);
  AddField("USER", 'C', 10, 0);
  AddField("SOURCE", 'C', 10, 0);
  AddField("SITE", 'C', 6, 0);
  AddField("STATUSDESC", 'C', 15, 0);
  AddField("REVQUEUE", 'C', 20, 0);
  AddField("SCRIBE", 'C', 10, 0);
  AddField("TRANS_DATE", 'D', 8, 0);
  AddField("TRANS_TIME", 'C', 8, 0);
  AddField("DOCTOR", 'C', 10, 0);
  AddField("REPT_TYPE", 'C', 15, 0);
  AddField("NAME", 'C', 40, 0);
  AddField("ACCTNO", 'C', 20, 0);
  AddField("MRUN", 'C', 20, 0);
  AddField("VELMJOB", 'C', 12, 0);
  AddField("ORIGJOB", 'C', 12, 0);
  AddField("ORDERNO", 'C', 20, 0);
  AddField("REPORTKEY", 'C', 30, 0);
  AddField("OTHER1", 'C', 25, 0);
  AddField("OTHER2", 'C', 25, 0);
  AddField("BAD", 'L', 1, 0);
}

void CommLog_Table::OpenCommLog(int server_type, const std::string& folder,
                                const std::string& table_name) {
  const GlobalSettings& globals = Globals();
  SetupTable(server_type, 1, 512, table_name, folder);
  if ((globals.ExeName == "RIZEVEDO" || globals.ExeName == "RIVADU") &&
      UpperCase(table_name) == "LOG") {
    VerifyOnOpen = true;
    AddIndex("PRIMARY", "DATE;TIME", "", false);
    TablePassword = globals.Keys.log_table_password;
  }
  OpenDB();
}

}  // namespace velm
