// The proxy engine alone, for the benchmark: runs one TeacherProxyServer until its standard
// input closes.  proxy_bench_engine PORT [RULES_FILE]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "net/socket.h"
#include "proxy/proxy_server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [RULES_FILE]\n", argv[0]);
    return 2;
  }
  net::ignore_sigpipe();
  std::string rules = argc > 2 ? argv[2] : "";
  proxy::TeacherProxyServer server([](const std::string& m) { std::fprintf(stderr, "[engine] %s\n", m.c_str()); },
                                   std::nullopt, rules);
  if (!server.start("127.0.0.1", argv[1])) return 4;
  std::printf("READY %d\n", server.listening_port());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.stop();
  std::_Exit(0);  // connections still open end with the process
}
