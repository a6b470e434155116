// vmremdist: the remote distribution service.
#include <memory>

#include "server/CentralServer.h"
#include "service/ServiceHost.h"
#include "service/uVMRemDist.h"

int main(int argc, char** argv) {
  // The factory builds the distribution job over an HTTP central server; ServiceMain's result is
  // the process exit status.
  return velm::ServiceMain(argc, argv, [](velm::EventLoop& loop) {
    // Converted to the base pointer so the lambda returns the type the host expects.
    return std::unique_ptr<velm::TXVelmoriaService>(
        std::make_unique<velm::TXVMRemDist>(loop, std::make_unique<velm::HTTPCentralServer>()));
  });
}
