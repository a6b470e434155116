// vmremdist: the remote distribution service.
#include <memory>

#include "service/ServiceHost.h"
#include "service/XService.h"

int main(int argc, char** argv) {
  return velm::ServiceMain(argc, argv, [](velm::EventLoop& loop) {
    return std::unique_ptr<velm::TXVelmoriaService>(
        std::make_unique<velm::TXVelmoriaService>(loop));  // the job class of this program
  });
}
