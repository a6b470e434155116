// `vmremdist --check-config`: runs the real start-up step against the
// installation without changing anything, prints what it resolved (every
// secret masked) and every reason the service could not work.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace velm {

// What --check-config shows of the database server (remote server type):
// the connection string with any password masked, and whether it answers.
struct RemoteServerReport {
  std::string server;
  std::string answer;
};
using RemoteServerProbe = std::function<RemoteServerReport()>;

// What is wrong with an installation: `problems` make it unusable, `notes`
// are worth knowing. Each names the setting and, where it helps, what to do.
struct ConfigFindings {
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

struct CheckConfigOptions {
  bool online = false;  // --online: the caller's checks also talk to the server
  // Checks that need more than the settings (the job row, the spooler, the
  // server); run after the start-up step while its settings are in place.
  std::function<void(bool online, ConfigFindings& findings)> more_checks;
  // The remote server type's database server, shown when it is used.
  RemoteServerProbe remote_server;
};

// The problems of the settings themselves: HostURL, CACertFile, ads.ini, the
// folders the service writes and the interface folders it may write.
void CheckSettings(ConfigFindings& findings);
// The problems of ads.ini [interfaces]: a folder that is not absolute, lies
// in the service's own folders, or cannot be written by this account.
void CheckInterfaceFolders(ConfigFindings& findings);
// Why `url` cannot be the central server's address; empty when it can.
std::string HostURLProblem(const std::string& url);
// Why the service could not create or write `folder` (it or the nearest
// folder above it that exists); empty when it could.
std::string FolderWriteProblem(const std::string& folder);

// Returns 0 when the installation is usable; otherwise writes every problem
// to `err` and returns 78 (EX_CONFIG). Nothing is created or saved.
int RunCheckConfig(const std::string& program_file, const std::vector<std::string>& params,
                   const CheckConfigOptions& options, std::ostream& out, std::ostream& err);

}  // namespace velm
