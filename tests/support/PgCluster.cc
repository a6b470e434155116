/*
 * Manages a PostgreSQL cluster for tests through the server's command-line tools. Either the
 * object owns a cluster in a temporary folder, started at construction and stopped on destruction,
 * or it joins one shared between processes in a folder named by VELM_TEST_PG_DIR, created once
 * under a file lock and found again through its port file. Commands go through a shell with every
 * argument single-quoted, under an unprivileged account when running as root. ConnInfo points
 * clients at the socket folder and port, and NewDatabase makes a database per call.
 */
#include "support/PgCluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace velm::test {
namespace {

// Binding to port 0 lets the kernel pick a free loopback port; the socket is closed and only the
// number is passed on to the server.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free loopback port");
  close(fd);
  return ntohs(addr.sin_port);
}

// Each ' becomes '\'' (close, escaped quote, reopen): it's gives 'it'\''s'.
std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs a shell command line; answers its output, throws when it fails.
std::string Run(const std::string& command) {
  // stderr is merged into the output so a failure message carries it.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) output.append(buf.data(), n);
  const int status = pclose(pipe);
  // A nonzero exit or an end by signal throws, with the command's output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(command + " failed: " + output);
  return output;
}

// The server's programs, wherever this machine's version keeps them.
std::string BinDir() {
  // Asked once per process; trailing newlines are cut and "/" appended.
  static const std::string dir = [] {
    std::string out = Run("pg_config --bindir");
    out.erase(out.find_last_not_of("\n") + 1);
    return out + "/";
  }();
  return dir;
}

}  // namespace

PgCluster::PgCluster() : own_dir_(std::make_unique<TempDir>()) {
  Create(own_dir_->path());
}

PgCluster::PgCluster(const std::string& folder) {
  const std::string base = folder.back() == '/' ? folder : folder + "/";
  // One process makes the cluster; the others wait on the lock and find it.
  const int lock = open((base + "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0)
    throw std::runtime_error("cannot lock the test cluster folder " + base);
  try {
    const std::string port_file = base + "port";
    if (Exists(port_file)) {
      data_dir_ = base + "data";
      socket_dir_ = base + "sock";
      // Joining an existing cluster sets no log file and no owner.
      port_ = std::stoi(ReadFile(port_file));
    } else {
      Create(base);
      WriteFile(port_file, std::to_string(port_));
    }
  } catch (...) {
    close(lock);
    throw;
  }
  // Closing the descriptor releases the lock.
  close(lock);
  // The runner stops it: this object never does.
  running_ = false;
}

void PgCluster::Create(const std::string& folder) {
  data_dir_ = folder + "data";
  socket_dir_ = folder + "sock";
  log_file_ = folder + "server.log";
  // As root, the folder is handed to the "postgres" account, or "nobody" if there is none, and
  // every later command runs as that account.
  if (geteuid() == 0) {
    // The server refuses to run as root: the package's own account, else nobody.
    const passwd* pw = getpwnam("postgres");
    if (!pw) pw = getpwnam("nobody");
    if (!pw) throw std::runtime_error("no unprivileged account for the test cluster");
    owner_ = pw->pw_name;
    if (chown(folder.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      throw std::runtime_error("cannot hand the cluster folder over to " + owner_);
  }
  RunAsOwner({"mkdir", "-m", "700", socket_dir_});
  // Trust authentication with superuser velm, UTF8 and the C locale; --no-sync skips flushing to
  // disk.
  RunAsOwner({BinDir() + "initdb", "-D", data_dir_, "-A", "trust", "-U", "velm", "-E", "UTF8",
              "--locale=C", "--no-sync"});
  // The port is chosen after initdb, just before the server is started on it.
  port_ = FreeLoopbackPort();
  StartServer();
}

PgCluster::~PgCluster() {
  try {
    // Errors while stopping are swallowed so destruction never throws.
    if (running_) Stop("immediate");
  } catch (...) {
  }
}

PgCluster& PgCluster::Shared() {
  // Captured on the first call, so the exit handler deletes the cluster only in the process that
  // made it, not in forked children that exit.
  static const pid_t creator = getpid();
  static PgCluster* cluster = nullptr;
  if (!cluster) {
    const char* run_folder = getenv("VELM_TEST_PG_DIR");
    cluster = run_folder && *run_folder ? new PgCluster(std::string(run_folder)) : new PgCluster();
    std::atexit([] {
      if (getpid() == creator) delete cluster;
    });
  }
  return *cluster;
}

void PgCluster::CheckOwnServer() const {
  if (!own_dir_)
    throw std::logic_error("the run's test cluster is not stopped or started by a test");
}

std::string PgCluster::RunAsOwner(const std::vector<std::string>& args) const {
  std::string command;
  if (!owner_.empty()) command = "runuser -u " + Quote(owner_) + " --";
  for (const std::string& arg : args) command += " " + Quote(arg);
  return Run(command);
}

void PgCluster::Start() {
  CheckOwnServer();
  StartServer();
}

void PgCluster::StartServer() {
  RunAsOwner({BinDir() + "pg_ctl", "-D", data_dir_, "-l", log_file_, "-w", "-t", "60", "-o",
              "-k " + socket_dir_ + " -p " + std::to_string(port_) +
                  " -c listen_addresses=127.0.0.1 -c max_connections=200",
              "start"});
  running_ = true;
}

void PgCluster::Stop(const std::string& mode) {
  CheckOwnServer();
  // "immediate" skips the server's orderly shutdown; the campaign uses it to take the database
  // down mid-window.
  RunAsOwner({BinDir() + "pg_ctl", "-D", data_dir_, "-m", mode, "-w", "stop"});
  running_ = false;
}

std::string PgCluster::ConnInfo(const std::string& dbname) const {
  return "host=" + socket_dir_ + " port=" + std::to_string(port_) + " user=velm dbname=" + dbname;
}

std::string PgCluster::NewDatabase() {
  // The process id and a per-object counter give names that processes sharing one cluster do not
  // repeat: t4321_1, t4321_2.
  const std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
  Psql(ConnInfo(), "CREATE DATABASE " + name);
  return ConnInfo(name);
}

std::string PgCluster::Psql(const std::string& conninfo, const std::string& sql) const {
  // -X ignores any psqlrc; -q, -A and -t leave bare values; ON_ERROR_STOP makes a failing
  // statement exit nonzero, which Run turns into an exception.
  return Run("psql -X -q -A -t -v ON_ERROR_STOP=1 " + Quote(conninfo) + " -c " + Quote(sql));
}

}  // namespace velm::test
