/*
 * Turns the command-line words into an Invocation. One pass separates options from positional
 * words and checks each option's value as it is applied. Then the first positional word becomes
 * the command, every option used must apply to it, and the rest are read by command: a job code,
 * then FIELD=VALUE assignments for add and set. --runsecs, --sourcepath, --sourcemask and
 * --servername become assignments and go through the same checks in ParseAssignments. Errors are
 * raised as UsageError, naming the command where one is known.
 */
#include "JobctlArgs.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "JobctlErrors.h"
#include "db/AdsFieldValue.h"
#include "util/Text.h"

namespace velm::jobctl {
namespace {

// ParseArguments accepts only these words as the first positional argument.
const char* const kCommands[] = {"list", "show",  "add",     "set", "stop",
                                 "log",  "serve", "reindex", "help"};

struct OptionSpec {
  const char* name;
  bool takes_value;
  // The list is matched as whole blank-separated words by AppliesTo.
  const char* commands;  // commands it applies to, blank-separated; empty: every command
};

// clang-format off
const OptionSpec kOptions[] = {
    {"--root", true, ""},          {"--bin", true, ""},           {"--source", true, ""},
    {"--help", false, ""},         {"--all", false, "show"},      {"--runsecs", true, "add"},
    {"--sourcepath", true, "add"}, {"--sourcemask", true, "add"}, {"--servername", true, "add"},
    {"--param", true, "add set"},  {"--wait", false, "stop"},  // with an optional number of seconds
    {"--date", true, "log"},       {"--level", true, "log"},      {"--follow", false, "log"},
    {"--json", false, "list show"}, {"--listen", true, "serve"}, {"--token", true, "serve"},
    {"--host", true, "serve"},
};
// clang-format on

const OptionSpec* FindOption(const std::string& name) {
  // Options are matched whole and case-sensitively; no unique prefix is accepted.
  for (const OptionSpec& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

bool IsCommand(const std::string& word) {
  return std::find(std::begin(kCommands), std::end(kCommands), word) != std::end(kCommands);
}

bool AllDigits(const std::string& text) {
  // An empty word is not all digits, so a missing --wait value is never taken as a number.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

bool AppliesTo(const OptionSpec& option, const std::string& command) {
  const std::string commands = option.commands;
  if (commands.empty()) return true;
  // Blanks are padded on both sides so only whole words match. Example: " add set " contains " set
  // ", and "se" would not match.
  const std::string padded = " " + commands + " ";
  return padded.find(" " + command + " ") != std::string::npos;
}

// Job codes are upper-cased keys of at most 25 characters.
std::string CheckedCode(const std::string& text, const std::string& command) {
  // Example: "  job1 " becomes "JOB1". The 25-character limit applies after trimming.
  const std::string code = UpperCase(Trim(text));
  if (code.empty()) throw UsageError("The job code is empty", command);
  if (code.size() > 25)
    throw UsageError("A job code has at most 25 characters: \"" + code + "\"", command);
  // The code also names the job's log folder.
  for (char c : code) {
    if (static_cast<unsigned char>(c) < 32 || c == 127 || c == '/' || c == '\\' || c == '*' ||
        c == '?')
      throw UsageError("A job code cannot hold control characters, \"/\", \"\\\", \"*\" or \"?\"",
                       command);
  }
  // These two would name the current folder or its parent as the log folder.
  if (code == "." || code == "..") throw UsageError("\"" + code + "\" is not a job code", command);
  return code;
}

std::string CheckedDate(const std::string& text) {
  int year, month, day;
  if (!ParseDate(text, "MM/DD/YYYY", year, month, day))
    throw UsageError("--date takes a date MM/DD/YYYY, not \"" + text + "\"", "log");
  // The stored date is FormatDate's rendering of the parsed parts, not the typed text.
  return FormatDate(year, month, day, "MM/DD/YYYY");
}

void ApplyOption(const std::string& name, const std::string& value, bool has_value,
                 Invocation& inv) {
  // A repeated single-valued option overwrites the earlier value, while --param, --host and the
  // field options add to their lists.
  if (name == "--root") {
    // The service reads at most 99 characters of a switch; a longer root
    // would name a different folder there than here.
    if (value.empty() || value.size() > 99)
      throw UsageError("--root takes a folder of 1 to 99 characters");
    inv.installation.root = value;
  } else if (name == "--bin") {
    if (value.empty()) throw UsageError("--bin takes a folder");
    inv.installation.bin = value;
  } else if (name == "--source") {
    if (value.size() != 1) throw UsageError("--source takes one character (1, 2 or 3)");
    inv.installation.source = value;
  } else if (name == "--help") {
    inv.help = true;
  } else if (name == "--all") {
    inv.show_all = true;
  } else if (name == "--runsecs") {
    inv.assignments.push_back("RUNSECS=" + value);
  } else if (name == "--sourcepath") {
    inv.assignments.push_back("SOURCEPATH=" + value);
  } else if (name == "--sourcemask") {
    inv.assignments.push_back("SOURCEMASK=" + value);
  } else if (name == "--servername") {
    inv.assignments.push_back("SERVERNAME=" + value);
  } else if (name == "--param") {
    inv.params.push_back(value);
  } else if (name == "--wait") {
    inv.wait = true;
    if (has_value) {
      // Six digits at most keeps stoi within range: 999999 fits in any int.
      if (!AllDigits(value) || value.size() > 6)
        throw UsageError("--wait takes a number of seconds, not \"" + value + "\"", "stop");
      inv.wait_secs = std::stoi(value);
    }
  } else if (name == "--date") {
    inv.date = CheckedDate(value);
  } else if (name == "--level") {
    if (value.size() != 1 || value[0] < '0' || value[0] > '2')
      throw UsageError(
          "--level takes 0 (information), 1 (warning) or 2 (error), not \"" + value + "\"", "log");
    // The level is kept as its digit character, '0' to '2'.
    inv.level = value[0];
  } else if (name == "--follow") {
    inv.follow = true;
  } else if (name == "--json") {
    inv.json = true;
  } else if (name == "--listen") {
    if (value.empty()) throw UsageError("--listen takes HOST:PORT", "serve");
    inv.listen = value;
  } else if (name == "--token") {
    if (value.empty()) throw UsageError("--token takes a file", "serve");
    inv.token_file = value;
  } else if (name == "--host") {
    // Only a bare host name is accepted: no port, path, user part or blank.
    if (value.empty() || value.find_first_of(" /\\@:") != std::string::npos)
      throw UsageError("--host takes a host name, not \"" + value + "\"", "serve");
    inv.hosts.push_back(LowerCase(value));
  }
}

}  // namespace

Invocation ParseArguments(const std::vector<std::string>& args) {
  Invocation inv;
  std::vector<std::string> positional;
  std::set<std::string> seen;
  bool options_ended = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--", and for "-", an empty word or any word not starting with '-', the word is
    // positional.
    if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // -h is taken on its own and is not in kOptions.
    if (arg == "-h") {
      inv.help = true;
      continue;
    }
    // "--name=value" is split at the first '='. --wait alone of the no-value options may carry one
    // this way, as "--wait=30".
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const OptionSpec* option = FindOption(name);
    if (!option) throw UsageError("Unknown option " + name);
    std::string value;
    bool has_value = eq != std::string::npos;
    if (has_value) {
      value = arg.substr(eq + 1);
      if (!option->takes_value && name != "--wait")
        throw UsageError("Option " + name + " takes no value");
    } else if (option->takes_value) {
      if (i + 1 >= args.size()) throw UsageError("Option " + name + " needs a value");
      value = args[++i];
      has_value = true;
    } else if (name == "--wait" && i + 1 < args.size() && AllDigits(args[i + 1])) {
      value = args[++i];
      has_value = true;
    }
    // Applicability is checked after the loop, because the command may come after its options.
    seen.insert(name);
    ApplyOption(name, value, has_value, inv);
  }

  if (positional.empty()) {
    // A bare --help or -h returns help with no command and no topic.
    if (inv.help) return inv;
    throw UsageError("No command given");
  }
  inv.command = positional[0];
  if (!IsCommand(inv.command)) throw UsageError("Unknown command \"" + inv.command + "\"");
  for (const std::string& name : seen) {
    // Every name in `seen` came from FindOption, so the lookup cannot fail here.
    if (!AppliesTo(*FindOption(name), inv.command))
      throw UsageError("Option " + name + " does not apply to " + inv.command, inv.command);
  }

  if (inv.command == "help") {
    if (positional.size() > 2) throw UsageError("help takes at most one topic", "help");
    inv.help = true;
    inv.help_topic = positional.size() == 2 ? positional[1] : "";
    return inv;
  }
  // An option help for a command becomes help on that command, after its options have passed the
  // checks above.
  if (inv.help) {
    inv.help_topic = inv.command;
    return inv;
  }

  if (inv.command == "list" || inv.command == "serve" || inv.command == "reindex") {
    if (positional.size() > 1)
      throw UsageError(inv.command + " takes no argument, not \"" + positional[1] + "\"",
                       inv.command);
    return inv;
  }
  if (positional.size() < 2) throw UsageError(inv.command + " needs a job code", inv.command);
  // The code is checked and upper-cased; the words after it are kept as raw assignments for
  // ParseAssignments to check later.
  inv.code = CheckedCode(positional[1], inv.command);
  const bool takes_assignments = inv.command == "add" || inv.command == "set";
  for (size_t i = 2; i < positional.size(); ++i) {
    if (!takes_assignments)
      throw UsageError("Unexpected argument \"" + positional[i] + "\"", inv.command);
    inv.assignments.push_back(positional[i]);
  }
  // set must change something, while add may create a row from its code alone.
  if (inv.command == "set" && inv.assignments.empty() && inv.params.empty())
    throw UsageError("set needs at least one FIELD=VALUE or --param NAME=VALUE", "set");
  return inv;
}

}  // namespace velm::jobctl
