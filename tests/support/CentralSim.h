// Runs the real central-sim program on an ephemeral loopback port with a
// throwaway certificate authority, for tests that talk HTTPS to "the server".
//
//   velm::test::CentralSim sim;             // started and answering
//   sim.PutFile("SITE1", "r1.ini", text);
//   Globals().HostURL = sim.HostURL();      // "https://127.0.0.1:PORT/"
//   Globals().CACertFile = sim.ca_file();
//   sim.SetFaults("ACK_FAIL=2\n");          // read by the simulator per request
//   auto acks = sim.Journal("request", "RemoteDistributionComplete");
//
// The keys the simulator uses are TestSimKeys(); code under test must use the
// same (Globals().Keys.scramble_key / file_key). `central-sim --help` explains
// the fault keys and the journal fields.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace velm::test {

// Throwaway keys for tests (never an installation's).
struct SimKeys {
  std::string scramble_key;          // 63 printable characters
  std::string file_key_hex;          // 32 hexadecimal digits
  std::string FileKeyBytes() const;  // the 16 key bytes
};
const SimKeys& TestSimKeys();

struct CentralSimOptions {
  std::string user = "VMSERVICE";        // expected scribe
  std::string password = "test-pass-1";  // expected password (sent scrambled)
  std::vector<std::string> cert_hosts;   // empty: 127.0.0.1 and localhost
  bool encrypt_all = false;
  std::vector<std::string> extra_args;  // more central-sim options
};

// One journal line: field name to value (texts unescaped; numbers, true,
// false and null as written).
using JournalEntry = std::map<std::string, std::string>;

class CentralSim {
 public:
  explicit CentralSim(CentralSimOptions options = {});
  ~CentralSim();  // stops the process
  CentralSim(const CentralSim&) = delete;
  CentralSim& operator=(const CentralSim&) = delete;

  // Starts the program and waits until it accepts connections; throws
  // std::runtime_error with its output when it does not. After Stop, starts
  // again on the same folders, authority and port.
  void Start();
  void Stop();            // SIGTERM, then waits for the exit
  void Kill(int signal);  // sends `signal` and waits for the exit
  bool Running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  int port() const { return port_; }
  std::string HostURL() const;  // "https://127.0.0.1:PORT/"
  const std::string& ca_file() const { return ca_file_; }
  const std::string& keys_file() const { return keys_file_; }
  const std::string& dir() const { return dir_; }  // pending files root, ends in "/"
  const CentralSimOptions& options() const { return options_; }

  std::string SiteFolder(const std::string& site) const;   // dir + site + "/"
  std::string AckedFolder(const std::string& site) const;  // dir + ".acked/" + site + "/"
  // A pending file; `encrypted` adds its ".encrypt" marker.
  void PutFile(const std::string& site, const std::string& name, const std::string& content,
               bool encrypted = false) const;
  // Replaces the fault control file whole ("KEY=VALUE" lines); "" clears it.
  void SetFaults(const std::string& lines) const;

  std::vector<JournalEntry> Journal() const;
  // Lines whose `field` equals `value`.
  std::vector<JournalEntry> Journal(const std::string& field, const std::string& value) const;
  std::string Output() const;  // what the program wrote to stdout/stderr

 private:
  CentralSimOptions options_;
  TempDir root_;
  std::string dir_, state_, ca_file_, keys_file_, port_file_, log_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Parses one journal line (a flat JSON object); throws std::runtime_error.
JournalEntry ParseJournalLine(const std::string& line);

}  // namespace velm::test
