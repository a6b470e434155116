// A throwaway PostgreSQL cluster for the tests: initdb into a temporary folder
// as an unprivileged account (the tests run as root in CI), a private socket
// folder and a loopback port; stopped and removed with the object.
//
// ctest runs every test case in a process of its own; a test runner that names
// a folder in VELM_TEST_PG_DIR gets one cluster for the whole run instead (the
// first process that needs it makes it there; the runner stops and removes it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace velm::test {

class PgCluster {
 public:
  PgCluster();  // initdb and start; throws std::runtime_error on failure
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // The run's cluster (above), else one per test program, made on first use
  // and removed at exit. Tests that stop the server make their own.
  static PgCluster& Shared();

  // Not for the run's cluster: other test processes use it.
  void Start();
  // `mode`: "fast", or "immediate" (as if the server crashed).
  void Stop(const std::string& mode = "fast");
  bool Running() const { return running_; }

  int port() const { return port_; }
  const std::string& socket_dir() const { return socket_dir_; }
  // A libpq connection string for a database of this cluster.
  std::string ConnInfo(const std::string& dbname = "postgres") const;
  // A fresh, empty database; answers its connection string.
  std::string NewDatabase();
  // Runs SQL through psql; answers what it printed (unaligned, tuples only).
  std::string Psql(const std::string& conninfo, const std::string& sql) const;

 private:
  // The run's cluster in `folder`: made there unless another process has.
  explicit PgCluster(const std::string& folder);
  // initdb and start in `folder`, owned by an unprivileged account.
  void Create(const std::string& folder);
  // Runs a PostgreSQL program as the cluster's owner; throws with its output.
  std::string RunAsOwner(const std::vector<std::string>& args) const;
  void StartServer();
  void CheckOwnServer() const;

  std::unique_ptr<TempDir> own_dir_;  // null for the run's cluster
  std::string log_file_;
  std::string data_dir_;
  std::string socket_dir_;
  std::string owner_;  // empty: the current user
  int port_ = 0;
  bool running_ = false;
  int databases_ = 0;
};

}  // namespace velm::test
