// The command line of jobctl: global options, the command and its arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velm::jobctl {

// Where the installation is; resolved like the service resolves its own.
struct InstallationOptions {
  std::string root;    // --root DIR: the "/RootPath=" switch
  std::string bin;     // --bin DIR: the installation's program folder
  std::string source;  // --source K: the "/Source=" switch
};

struct Invocation {
  std::string command;  // list, show, add, set, stop, log, serve, reindex, help
  InstallationOptions installation;
  bool help = false;       // help on `help_topic` (empty: the overview)
  std::string help_topic;  // a command, or "fields"

  std::string code;                      // upper-cased job code
  std::vector<std::string> assignments;  // FIELD=VALUE (add, set)
  std::vector<std::string> params;       // NAME=VALUE for the INIPARAMS lines (add, set)

  bool show_all = false;  // show --all

  bool wait = false;  // stop --wait [SECONDS]
  std::optional<int> wait_secs;

  std::string date;  // log --date MM/DD/YYYY (empty: today)
  std::optional<char> level;
  bool follow = false;

  bool json = false;       // list, show --json
  std::string listen;      // serve --listen HOST:PORT (empty: the default)
  std::string token_file;  // serve --token FILE
};

// Parses argv without the program name. Raises UsageError.
Invocation ParseArguments(const std::vector<std::string>& args);

}  // namespace velm::jobctl
