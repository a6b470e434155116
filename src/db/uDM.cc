/*
 * Builds the data module: one object per table class of the shared database, each replaceable
 * through a caller's factory, plus ten keyed variant arrays, found by class name or index. It also
 * holds the process-wide data module pointer and dictionary connection, and picks the table engine
 * at startup: SQLite files unless ServerType is 1, when a PostgreSQL engine is built from
 * RemoteServer or, if that fails, a refusing engine. ProbeRemoteServer reports whether that server
 * answers without touching the engine.
 */
#include "db/uDM.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/uGlobal.h"
#include "db/AdsEngine.h"
#include "db/AdsPgEngine.h"
#include "db/OtherTables.h"
#include "db/TableEngine.h"
#include "util/Environment.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace velm {
namespace {

// Not owned here: SetDM stores whatever pointer it gets and DM hands it back.
TDM* g_dm = nullptr;
// Owned here; OpenAdsConnection replaces it and FreeAdsConnection destroys it, after which
// AdsConnection returns null.
std::unique_ptr<TAdsConnection> g_connection;

// One factory per class lets the table list below be a constant array of plain function pointers.
template <typename T>
std::unique_ptr<TOrbAdsTable> Make() {
  return std::make_unique<T>();
}

// Every table class of the shared database, in the order of creation.
constexpr std::unique_ptr<TOrbAdsTable> (*kTableClasses[])() = {
    Make<Address_Table>,     Make<Alerts_Table>,          Make<Audits_Table>,
    Make<Authors_Table>,     Make<Batch_Table>,           Make<BatchPrt_Table>,
    Make<BatchQue_Table>,    Make<BCHMPI_Table>,          Make<Calcs_Table>,
    Make<VMFiles_Table>,     Make<CommLog_Table>,         Make<CrossRef_Table>,
    Make<Device_Table>,      Make<DistLog_Table>,         Make<Distribute_Table>,
    Make<Doctors_Table>,     Make<Events_Table>,          Make<FaxDtl_Table>,
    Make<FaxQ_Table>,        Make<Fields_Table>,          Make<Forms_Table>,
    Make<GenDict_Table>,     Make<JobCtrl_Table>,         Make<MiscData_Table>,
    Make<MPI_Table>,         Make<NetMon_Table>,          Make<Orders_Table>,
    Make<ORStats_Table>,     Make<QAProfiles_Table>,      Make<QASamples_Table>,
    Make<RepComp_Table>,     Make<RepIndex_Table>,        Make<Reports_Table>,
    Make<ReptCat_Table>,     Make<Servers_Table>,         Make<Sites_Table>,
    Make<Speed_Table>,       Make<Stats_Table>,           Make<StatsSum_Table>,
    Make<Sys_Table>,         Make<Template_Table>,        Make<UserGrp_Table>,
    Make<UserLog_Table>,     Make<Users_Table>,           Make<Voice_Table>,
    Make<VoiceImport_Table>, Make<VRAuthors_Table>,       Make<VRVendor_Table>,
    Make<WorkFlow_Table>,    Make<WorkPool_Table>,        Make<RSDEFormats_Table>,
    Make<Schedule_Table>,    Make<CurrentUsers_Table>,    Make<Rates_Table>,
    Make<Commitment_Table>,  Make<DocumentHistory_Table>,
};
// Ties the list's length to a fixed count, so adding or dropping an entry fails the build until
// the count changes with it.
static_assert(std::size(kTableClasses) == 56, "one object per table class");

// Array accepts indexes 0 to 9.
constexpr int kArrayCount = 10;

}  // namespace

// Only checks that the dictionary path is a regular file this process can open for reading;
// nothing is read, and connected_ stays false when any step fails.
void TAdsConnection::Connect() {
  connected_ = false;
  struct stat st;
  if (stat(ConnectPath.c_str(), &st) != 0) {
    const int err = errno;
    AdsFail(AdsCodeForErrno(err),
            "Cannot connect to the data dictionary " + ConnectPath + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode))
    AdsFail(ads_code::kCannotOpen, "The data dictionary is not a file: " + ConnectPath);
  const int fd = open(ConnectPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    AdsFail(AdsCodeForErrno(err),
            "Cannot read the data dictionary " + ConnectPath + ": " + std::strerror(err));
  }
  close(fd);
  connected_ = true;
}

TDM::TDM() : TDM(TableFactory()) {}

// A substitute that returns null for a class name keeps the default object; creation order is kept
// either way.
TDM::TDM(const TableFactory& substitute) {
  for (auto make : kTableClasses) {
    std::unique_ptr<TOrbAdsTable> table = make();
    if (substitute) {
      if (std::unique_ptr<TOrbAdsTable> other = substitute(table->ClassName()))
        table = std::move(other);
    }
    tables_.push_back(std::move(table));
  }
  for (int i = 0; i < kArrayCount; ++i) {
    auto array = std::make_unique<STDynArray>(VarType::kVariant, false);
    array->Grow(25);
    array->SetAllocGrowthRate(5.0f);
    arrays_.push_back(std::move(array));
  }
}

TDM::~TDM() {
  // Each table is closed and freed on its own, so one failure never keeps
  // the others open.
  for (std::unique_ptr<TOrbAdsTable>& table : tables_) {
    try {
      if (table && table->Active()) table->CloseTable();
    } catch (...) {
    }
    // Reset runs even when CloseTable threw, so every table object is freed.
    table.reset();
  }
  for (std::unique_ptr<STDynArray>& array : arrays_) array.reset();
}

TOrbAdsTable& TDM::Table(const std::string& class_name) {
  for (const std::unique_ptr<TOrbAdsTable>& table : tables_) {
    // The first match in creation order wins; no match throws.
    if (SameText(table->ClassName(), class_name)) return *table;
  }
  throw EVelmError("TDM: no table class named " + class_name);
}

JobCtrl_Table& TDM::JobCtrl() {
  // A reference dynamic_cast throws std::bad_cast if a substitute answered to this class name with
  // an object of another type.
  return dynamic_cast<JobCtrl_Table&>(Table("JobCtrl_Table"));
}

CommLog_Table& TDM::CommLog() {
  return dynamic_cast<CommLog_Table&>(Table("CommLog_Table"));
}

STDynArray& TDM::Array(int index) {
  // Example: with ten arrays, Array(10) or Array(-1) throws instead of indexing past the vector.
  if (index < 0 || index >= static_cast<int>(arrays_.size()))
    throw EVelmError("TDM: no keyed array " + std::to_string(index));
  return *arrays_[static_cast<size_t>(index)];
}

TDM* DM() {
  return g_dm;
}
void SetDM(TDM* dm) {
  g_dm = dm;
}

TAdsConnection* AdsConnection() {
  return g_connection.get();
}

void OpenAdsConnection() {
  const GlobalSettings& globals = Globals();
  // Both settings are checked before anything is replaced, so a blank one leaves any earlier
  // connection in place.
  if (IsBlank(globals.gHostRoot_Path))
    throw EVelmError("OpenAdsConnection: gHostRoot_Path is blank");
  if (IsBlank(globals.gDataDictionary))
    throw EVelmError("OpenAdsConnection: gDataDictionary is blank");
  // Any earlier connection is destroyed when this one is assigned.
  g_connection = std::make_unique<TAdsConnection>();
  TAdsConnection& connection = *g_connection;
  connection.Name = "Velmoria";
  connection.ConnectPath =
      AddSlash(globals.gHostRoot_Path) + "system/shared/" + globals.gDataDictionary;
  connection.UserName = globals.ADSUserID;
  connection.Password = globals.ADSPassword;
  // Remote access is allowed only for ServerType 1, the value that makes OpenTableEngine choose
  // the remote engine.
  connection.AllowRemote = globals.ServerType == 1;
  // When Connect fails it raises the engine error, but g_connection still holds the unconnected
  // object.
  connection.Connect();
}

void OpenTableEngine() {
  const GlobalSettings& g = Globals();
  // Any other ServerType puts the process back on SQLite files.
  if (g.ServerType != 1) {
    SetTableEngine(nullptr);
    return;
  }
  const std::string ini = g.AdsIniPath.empty() ? "ads.ini" : g.AdsIniPath;
  // Whatever fails here, the tables stay on the server that cannot be used:
  // nothing may fall back to files under the root.
  try {
    // Each failure below is thrown so that one of the handlers installs the refusing engine before
    // the error goes on.
    if (IsBlank(g.RemoteServer))
      throw EVelmError("The remote server type is set (" + g.RootFolder +
                       "system/RemoteADS exists) but " + ini +
                       " gives no database server: add RemoteServer= with a connection string "
                       "to section [velmoria]");
    // A password inside the connection string is refused; the separate key from the keys file is
    // passed to the engine instead.
    if (AdsPgEngine::ConnInfoHasPassword(g.RemoteServer))
      throw EVelmError("RemoteServer in " + ini +
                       " holds a password: put it in the keys file as RemoteServerPassword "
                       "or in libpq's password file");
    PgSessionSettings session;
    // As the server shows whoever holds a lock.
    session.client_name = g.ExeName + " pid " + g.ProcessIdText + " on " + ComputerName();
    SetTableEngine(std::make_unique<AdsPgEngine>(g.RemoteServer, g.Keys.remote_server_password,
                                                 g.RootFolder, session));
  } catch (const EAdsDatabaseError& e) {
    // Database errors keep their engine code and are raised again with the same text the refusing
    // engine will give on every later table operation.
    const std::string why = std::string("The remote server type cannot start: ") + e.what();
    SetTableEngine(UnusableEngine(e.code(), why));
    AdsFail(e.code(), why);
  } catch (const std::exception& e) {
    // Other failures, such as the missing setting above, are rethrown unchanged, while later table
    // operations report kBadDefinition with the same text.
    SetTableEngine(UnusableEngine(ads_code::kBadDefinition, e.what()));
    throw;
  }
}

RemoteServerReport ProbeRemoteServer() {
  const GlobalSettings& g = Globals();
  RemoteServerReport report;
  // Nothing is contacted when RemoteServer is blank; the answer depends only on ServerType.
  if (IsBlank(g.RemoteServer)) {
    report.server = "(not set)";
    report.answer = g.ServerType == 1 ? "no: the remote server type needs RemoteServer in ads.ini"
                                      : "(not used: ServerType is 0)";
    return report;
  }
  try {
    // Set first, so when it throws the server stays empty and the catch reports an invalid string,
    // while a failed connection keeps this text.
    report.server = AdsPgEngine::MaskedConnInfo(g.RemoteServer);
    // A connection of its own, apart from the table engine, used only for this one query.
    PgConn conn(g.RemoteServer, g.Keys.remote_server_password);
    report.answer = "yes (PostgreSQL " + conn.Exec("SHOW server_version").Text(0, 0) + " at " +
                    conn.Where() + ")";
  } catch (const std::exception& e) {
    if (report.server.empty()) report.server = "(not a valid connection string)";
    report.answer = std::string("no: ") + e.what();
  }
  // Appended after either answer, so even a server that answers is reported as unused when
  // ServerType is not 1.
  if (g.ServerType != 1) report.answer += "; not used: ServerType is 0";
  return report;
}

// Assigning a fresh SQLite engine destroys any remote or refusing engine held before.
void CloseTableEngine() {
  SetTableEngine(nullptr);
}

void FreeAdsConnection() {
  g_connection.reset();
}

}  // namespace velm
