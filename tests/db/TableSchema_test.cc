// The created schema of the two tables the service opens, field by field:
// name, type, length and decimals as declared, against a real file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/CommLog0.h"
#include "db/DbTestUtil.h"
#include "db/JobCtrl0.h"

namespace velm {
namespace {

using test::RawDb;

// One expected column: its name, type letter as FieldType reports it, length and decimals; every
// entry here has 0 decimals.
struct FieldSpec {
  const char* name;
  char type;
  int length;
  int decimals;
};

// Turns a type letter into the name the _fielddefs catalogue stores, e.g. 'T' gives "TimeStamp".
// An unknown letter gives "?", which matches no catalogue row, so the test fails instead of
// passing silently.
std::string TypeName(char letter) {
  switch (letter) {
    case 'C':
      return "Char";
    case 'D':
      return "Date";
    case 'L':
      return "Logical";
    case 'M':
      return "Memo";
    case 'N':
      return "Numeric";
    case 'T':
      return "TimeStamp";
  }
  return "?";
}

// Declared order matters: the lists are compared whole and in order, so a missing, extra or moved
// field fails, as does a wrong length such as PARAMS at other than 120.
const std::vector<FieldSpec> kJobCtrlFields = {{"CODE", 'C', 25, 0},
                                               {"DESC", 'C', 30, 0},
                                               {"INACTIVE", 'L', 1, 0},
                                               {"MODE", 'C', 10, 0},
                                               {"SCHDOM", 'N', 3, 0},
                                               {"SCHDOW", 'C', 7, 0},
                                               {"SCHMINS", 'N', 4, 0},
                                               {"SCHTIME1", 'C', 5, 0},
                                               {"SCHTIME2", 'C', 5, 0},
                                               {"SCHTIME3", 'C', 5, 0},
                                               {"SCHTIME4", 'C', 5, 0},
                                               {"PROGPATH", 'C', 50, 0},
                                               {"PROGRAM", 'C', 20, 0},
                                               {"PARAMS", 'C', 120, 0},
                                               {"INIPARAMS", 'M', 10, 0},
                                               {"MAPPING", 'M', 10, 0},
                                               {"WINSTATE", 'C', 10, 0},
                                               {"STARTPW", 'C', 10, 0},
                                               {"STOPPW", 'C', 10, 0},
                                               {"APPTITLE", 'C', 25, 0},
                                               {"LOGPATH", 'C', 50, 0},
                                               {"RUNSECS", 'N', 5, 0},
                                               {"SOURCEPATH", 'C', 50, 0},
                                               {"SOURCEMASK", 'C', 12, 0},
                                               {"LOADED", 'L', 1, 0},
                                               {"RESPONDING", 'L', 1, 0},
                                               {"STOPFLAG", 'L', 1, 0},
                                               {"SRCFILES", 'N', 8, 0},
                                               {"STATUS", 'C', 10, 0},
                                               {"PROGRESS", 'C', 60, 0},
                                               {"STARTDATE", 'D', 8, 0},
                                               {"STARTTIME", 'C', 8, 0},
                                               {"STOPDATE", 'D', 8, 0},
                                               {"STOPTIME", 'C', 8, 0},
                                               {"ACTIVEDATE", 'D', 8, 0},
                                               {"ACTIVETIME", 'C', 8, 0},
                                               {"TRANDATE", 'D', 8, 0},
                                               {"TRANTIME", 'C', 8, 0},
                                               {"TRANDESC", 'C', 60, 0},
                                               {"TRANTOTAL", 'N', 8, 0},
                                               {"ERRORDATE", 'D', 8, 0},
                                               {"ERRORTIME", 'C', 8, 0},
                                               {"ERRORDESC", 'C', 80, 0},
                                               {"ERRORTOTAL", 'N', 6, 0},
                                               {"TOP", 'N', 5, 0},
                                               {"LEFT", 'N', 5, 0},
                                               {"RESTART", 'L', 1, 0},
                                               {"NOTSERVER", 'L', 1, 0},
                                               {"SERVERNAME", 'C', 20, 0},
                                               {"PID", 'C', 8, 0},
                                               {"WINSERVICE", 'L', 1, 0},
                                               {"DATELASTMODIFIED", 'T', 8, 0},
                                               {"USERLASTMODIFIED", 'C', 10, 0}};

// 28 fields, Char apart from TIMESTAMP (Numeric 11), DATE and TRANS_DATE (Date) and BAD (Logical).
const std::vector<FieldSpec> kLogFields = {
    {"DOMAIN", 'C', 5, 0},     {"SERVERNAME", 'C', 20, 0}, {"TIMESTAMP", 'N', 11, 0},
    {"DATE", 'D', 8, 0},       {"TIME", 'C', 10, 0},       {"ROUTINE", 'C', 25, 0},
    {"LEVEL", 'C', 1, 0},      {"MSG", 'C', 200, 0},       {"USER", 'C', 10, 0},
    {"SOURCE", 'C', 10, 0},    {"SITE", 'C', 6, 0},        {"STATUSDESC", 'C', 15, 0},
    {"REVQUEUE", 'C', 20, 0},  {"SCRIBE", 'C', 10, 0},     {"TRANS_DATE", 'D', 8, 0},
    {"TRANS_TIME", 'C', 8, 0}, {"DOCTOR", 'C', 10, 0},     {"REPT_TYPE", 'C', 15, 0},
    {"NAME", 'C', 40, 0},      {"ACCTNO", 'C', 20, 0},     {"MRUN", 'C', 20, 0},
    {"VELMJOB", 'C', 12, 0},   {"ORIGJOB", 'C', 12, 0},    {"ORDERNO", 'C', 20, 0},
    {"REPORTKEY", 'C', 30, 0}, {"OTHER1", 'C', 25, 0},     {"OTHER2", 'C', 25, 0},
    {"BAD", 'L', 1, 0}};

class TableSchemaTest : public test::DbTest {};

// Both tables are created by opening them in the test folder; the log goes in the logs/ subfolder,
// and the name passed as the third argument becomes its SQL table name, as the tables array below
// expects.
TEST_F(TableSchemaTest, CreatedTablesHoldExactlyTheDeclaredFields) {
  JobCtrl_Table jobs;
  jobs.OpenJobCtrl(0, dir.path());
  CommLog_Table log;
  log.OpenCommLog(0, dir.path() + "logs/", "261216");
  // Pairs each opened table with the SQL name its columns are listed under and the fields it must
  // hold.
  const struct {
    TOrbAdsTable* table;
    std::string sql_table;
    const std::vector<FieldSpec>* fields;
  } tables[] = {{&jobs, "JOBCTRL", &kJobCtrlFields}, {&log, "261216", &kLogFields}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.sql_table);
    // The path is built before CloseTable, since it comes from the open table; the raw reader then
    // opens that file on its own.
    const std::string file = t.table->TablePath + t.table->TableName();
    t.table->CloseTable();
    RawDb raw(file);
    std::vector<std::string> expected_catalogue, expected_columns;
    // Builds the catalogue rows as name|type|length|decimals, e.g. CODE gives "CODE|Char|25|0" and
    // INIPARAMS gives "INIPARAMS|Memo|10|0", plus the bare column names.
    for (const FieldSpec& f : *t.fields) {
      expected_catalogue.push_back(std::string(f.name) + "|" + TypeName(f.type) + "|" +
                                   std::to_string(f.length) + "|" + std::to_string(f.decimals));
      expected_columns.push_back(f.name);
    }
    // ORDER BY ord puts the catalogue in its stored order, so it must equal the declared order.
    EXPECT_EQ(raw.Rows("SELECT name, type, length, decimals FROM _fielddefs ORDER BY ord"),
              expected_catalogue);
    // The file's real columns, in table order; upper() makes the comparison ignore the case the
    // names were stored in.
    EXPECT_EQ(raw.Rows("SELECT upper(name) FROM pragma_table_info('" + t.sql_table + "')"),
              expected_columns);
  }
  // Pins the lists' own sizes: a field dropped from both the table and its list would still pass
  // the comparisons above.
  EXPECT_EQ(kJobCtrlFields.size(), 53u);
  EXPECT_EQ(kLogFields.size(), 28u);
}

}  // namespace
}  // namespace velm
