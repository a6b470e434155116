// The installation jobctl works on, found as the service finds its own: the
// start-up step of the service (ads.ini, keys file, root folder, installation
// kind), then the job-control table opened as the service opens it.
#pragma once

#include <memory>
#include <string>

#include "JobctlArgs.h"

namespace velm {
class JobCtrl_Table;
}

namespace velm::jobctl {

// The program file the start-up resolves from: "jobctl" in --bin, else in
// $JOBCTL_BIN, else jobctl's own file. Its folder is searched first for
// ads.ini and the keys file, and the folder above its "bin" is the root.
std::string ProgramFileFor(const InstallationOptions& options);

class Session {
 public:
  // Runs the start-up step; raises CommandFailure (kExitError) with the
  // start-up's message when the installation is unusable.
  explicit Session(const InstallationOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The job-control table, opened on first use.
  JobCtrl_Table& Jobs();
  // A job-control table of its own, opened now, for a caller that closes it
  // again at once (the status server, between requests).
  std::unique_ptr<JobCtrl_Table> OpenJobs() const;
  // Positions Jobs() on the row of `code`; raises NotFound.
  void FindJob(const std::string& code);

 private:
  std::unique_ptr<JobCtrl_Table> jobs_;
};

}  // namespace velm::jobctl
