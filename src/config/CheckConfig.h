// `vmremdist --check-config`: runs the real start-up step against the
// installation and prints what it resolved, with every secret masked.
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

// Returns 0 when the installation is usable; otherwise writes the start-up's
// message to `err` and returns 1. Like the service's own start-up it creates
// missing layout folders and saves a "/HostURL=" switch to the local settings.
int RunCheckConfig(const std::string& program_file, const std::vector<std::string>& params,
                   std::ostream& out, std::ostream& err,
                   const RemoteServerProbe& probe = RemoteServerProbe());

}  // namespace velm
