#include "proxyworker/worker_main.h"

namespace proxyworker {

void setup_engine() {
  // The worker engine is not part of this build yet: the run mode reports that and ends.
  throw std::runtime_error("the proxy worker engine is not available in this build");
}

int main(const std::vector<std::string>&) { return 0; }

}  // namespace proxyworker
