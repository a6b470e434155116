// A throwaway PostgreSQL cluster for the tests: initdb into a temporary folder
// as an unprivileged account (the tests run as root in CI), a private socket
// folder and a loopback port; stopped and removed with the object.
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

  // One cluster per test program, made on first use and removed at exit.
  static PgCluster& Shared();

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
  // Runs a PostgreSQL program as the cluster's owner; throws with its output.
  std::string RunAsOwner(const std::vector<std::string>& args) const;

  TempDir dir_;
  std::string data_dir_;
  std::string socket_dir_;
  std::string owner_;  // empty: the current user
  int port_ = 0;
  bool running_ = false;
  int databases_ = 0;
};

}  // namespace velm::test
