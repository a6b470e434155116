// central-sim: the central web server simulated over HTTPS on loopback, for
// tests and the demo. See --help.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>

#include "SimOptions.h"
#include "SimServer.h"

namespace {

void WritePortFile(const std::string& path, int port) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + temp);
  }
  std::filesystem::rename(temp, path);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velm::sim;
  SimOptions options;
  std::string error;
  switch (ParseOptions(argc, argv, options, error)) {
    case ParseOutcome::kHelp:
      std::fputs(HelpText().c_str(), stdout);
      return 0;
    case ParseOutcome::kError:
      std::fprintf(stderr, "central-sim: %s\nTry central-sim --help\n", error.c_str());
      return 2;
    case ParseOutcome::kRun:
      break;
  }

  // Stop requests are taken by one thread with sigwait; the server's threads
  // inherit the blocked mask. A peer closing mid-write must not kill us.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<SimServer> server;
  try {
    std::filesystem::create_directories(options.dir);
    server = std::make_unique<SimServer>(options, LoadSecrets(options));
    const int port = server->Bind();
    if (!options.port_file.empty()) WritePortFile(options.port_file, port);
    std::printf("central-sim: listening on https://127.0.0.1:%d/ (pending files in %s)\n", port,
                options.dir.c_str());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "central-sim: %s\n", e.what());
    return 2;
  }

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server->Stop();
    // Idle keep-alive connections may still hold the server's threads; no
    // answer is under way and the journal is written, so end here.
    std::fflush(nullptr);
    std::_Exit(0);
  });
  server->Serve();
  // Serve can also end on its own; wake the waiter so it can be joined.
  kill(getpid(), SIGTERM);
  waiter.join();
  return 0;
}
