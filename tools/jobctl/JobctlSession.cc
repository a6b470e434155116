#include "JobctlSession.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "JobctlErrors.h"
#include "config/uGlobal.h"
#include "db/JobCtrl0.h"
#include "db/uDM.h"
#include "util/Environment.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace velm::jobctl {
namespace {

// How long an edit waits for a record lock the service holds.
constexpr int kLockWaitSecs = 15;

std::string UserNameOf(uid_t uid) {
  const struct passwd* pw = getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

// Tables, lock files and journals that root creates would shut out a service
// that runs under its own account.
void RefuseRootOnForeignInstallation(const std::string& shared_folder) {
  if (geteuid() != 0) return;
  struct stat st;
  if (stat(shared_folder.c_str(), &st) != 0 || st.st_uid == 0) return;
  const std::string owner = UserNameOf(st.st_uid);
  throw CommandFailure(kExitError, "jobctl runs as root, but " + shared_folder + " belongs to " +
                                       owner + "; run it as that account (runuser -u " + owner +
                                       " -- jobctl ...) so that the service can still use the "
                                       "files jobctl touches");
}

}  // namespace

std::string ProgramFileFor(const InstallationOptions& options) {
  if (!options.bin.empty()) return AddSlash(options.bin) + "jobctl";
  const std::string from_env = GetEnvVar("JOBCTL_BIN");
  if (!IsBlank(from_env)) return AddSlash(from_env) + "jobctl";
  return ProgramFile();
}

Session::Session(const InstallationOptions& options) {
  // Only the switches jobctl builds itself: the start-up looks for a switch
  // anywhere inside a parameter, so no operator text may reach it.
  std::vector<std::string> params;
  if (!options.root.empty()) params.push_back("/RootPath=" + options.root);
  if (!options.source.empty()) params.push_back("/Source=" + options.source);
  const StartupResult started = InitializeGlobals(ProgramFileFor(options), params);
  if (!started.ok) {
    FinalizeGlobals();
    throw CommandFailure(kExitError, started.message);
  }
  try {
    RefuseRootOnForeignInstallation(Globals().SharedFolder);
    OpenTableEngine();
    if (Globals().Source == "1") OpenAdsConnection();
  } catch (...) {
    FreeAdsConnection();
    CloseTableEngine();
    FinalizeGlobals();
    throw;
  }
}

Session::~Session() {
  jobs_.reset();
  FreeAdsConnection();
  CloseTableEngine();
  FinalizeGlobals();
}

JobCtrl_Table& Session::Jobs() {
  if (!jobs_) jobs_ = OpenJobs();
  return *jobs_;
}

std::unique_ptr<JobCtrl_Table> Session::OpenJobs() const {
  auto table = std::make_unique<JobCtrl_Table>();
  table->OpenJobCtrl(Globals().ServerType, Globals().SharedFolder);
  table->LockTimeout = kLockWaitSecs;
  return table;
}

void Session::FindJob(const std::string& code) {
  JobCtrl_Table& table = Jobs();
  if (!table.FindKey({code}))
    throw NotFound("No job row " + code + " in " + table.DatabaseName() + table.TableName());
}

}  // namespace velm::jobctl
