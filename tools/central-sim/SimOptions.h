// Command line of the central server simulator.
#pragma once

#include <string>
#include <vector>

namespace velm::sim {

struct SimOptions {
  std::string dir;    // pending files, <dir>/<site>/<name>; ends in "/"
  std::string state;  // certificates; ends in "/"
  int port = 0;       // 0: any free port
  std::string port_file;
  std::string ca_out;
  std::vector<std::string> cert_hosts{"127.0.0.1", "localhost"};
  std::string url_host = "127.0.0.1";
  std::string keys_file;
  std::string user, password;
  bool user_given = false, password_given = false;
  bool encrypt_all = false;
  int keep_alive_seconds = 5;               // an idle connection is closed after this
  std::string journal;                      // default <dir>/.journal.jsonl
  std::string faults_file;                  // default <dir>/.faults
  std::vector<std::string> initial_faults;  // KEY=VALUE
};

enum class ParseOutcome { kRun, kHelp, kError };

// Fills `options`; on kError `error` says what is wrong.
ParseOutcome ParseOptions(int argc, char** argv, SimOptions& options, std::string& error);

// The --help text.
std::string HelpText();

}  // namespace velm::sim
