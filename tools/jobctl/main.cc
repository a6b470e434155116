// jobctl: the operator's tool for job rows and daily logs of the background
// jobs of an installation.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"
#include "JobctlArgs.h"
#include "JobctlErrors.h"
#include "JobctlHelp.h"
#include "JobctlSession.h"

namespace velm::jobctl {
namespace {

int Usage(const UsageError& e) {
  std::cerr << "jobctl: " << e.what() << "\n";
  // When the error names a topic, the hint includes it, as in "Try 'jobctl help list'.".
  std::cerr << "Try 'jobctl help" << (e.topic().empty() ? "" : " " + e.topic()) << "'.\n";
  return kExitUsage;
}

int Dispatch(const Invocation& inv, Session& session) {
  if (inv.command == "list") return RunList(inv, session, std::cout);
  if (inv.command == "show") return RunShow(inv, session, std::cout);
  if (inv.command == "add") return RunAdd(inv, session, std::cout);
  if (inv.command == "set") return RunSet(inv, session, std::cout);
  if (inv.command == "stop") return RunStop(inv, session, std::cout);
  if (inv.command == "serve") return RunServe(inv, session, std::cout);
  if (inv.command == "reindex") return RunReindex(inv, session, std::cout);
  // Every command name not matched above goes to RunLog.
  return RunLog(inv, session, std::cout);
}

int Main(const std::vector<std::string>& args) {
  try {
    const Invocation inv = ParseArguments(args);
    if (inv.help) {
      const std::string text = HelpText(inv.help_topic);
      // An unknown topic becomes a UsageError, which is caught below and exits with kExitUsage.
      if (text.empty()) throw UsageError("No help on \"" + inv.help_topic + "\"");
      std::cout << text;
      return kExitOk;
    }
    // Help has already been answered, so it is given before any Session is built.
    Session session(inv.installation);
    const int code = Dispatch(inv, session);
    std::cout.flush();
    return code;
  } catch (const UsageError& e) {
    return Usage(e);
  } catch (const CommandFailure& e) {
    std::cerr << "jobctl: " << e.what() << "\n";
    return e.code();
  } catch (const std::exception& e) {
    std::cerr << "jobctl: " << e.what() << "\n";
    return kExitError;
  }
}

}  // namespace
}  // namespace velm::jobctl

int main(int argc, char** argv) {
  // argv[0], the program name, is left out of the arguments.
  return velm::jobctl::Main(std::vector<std::string>(argv + 1, argv + argc));
}
