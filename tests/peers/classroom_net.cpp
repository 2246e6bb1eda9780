#include "peers/classroom_net.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/subprocess.h"

namespace peers {

namespace {

const char* ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "/usr/sbin/ip";
}

void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ip_tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::run_process(argv);
  if (r.exit_code != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw std::runtime_error("failed: " + cmd + r.err);
  }
}

}  // namespace

std::optional<int> run_benchmark_in_classroom(int argc, char** argv, double timeout_s,
                                              const std::map<std::string, std::string>& env) {
  if (in_classroom_namespace()) return std::nullopt;
  std::vector<std::string> self{std::filesystem::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) self.push_back(argv[i]);
  std::string out;
  const int rc = run_in_classroom_namespace(self, &out, timeout_s, env);
  if (rc < 0) {
    std::fprintf(stderr, "needs root for a private network namespace\n");
    return 1;
  }
  std::fputs(out.c_str(), stdout);
  return rc;
}

bool in_classroom_namespace() { return std::getenv(kClassroomMarker) != nullptr; }

int run_in_classroom_namespace(const std::vector<std::string>& argv, std::string* output, double timeout_s,
                               const std::map<std::string, std::string>& env) {
  if (::geteuid() != 0) return -1;
  testsupport::ProcOptions o;
  o.env[kClassroomMarker] = "1";
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
    o.env[v] = std::nullopt;
  for (auto& [k, v] : env) o.env[k] = v;
  o.timeout_s = timeout_s;
  std::vector<std::string> full{"/usr/bin/unshare", "--net", "--fork", "--kill-child", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  auto r = testsupport::run_process(full, o);
  if (output) *output = r.out + r.err + (r.timed_out ? "\n(timed out)\n" : "");
  return r.exit_code;
}

ClassroomNet::ClassroomNet() {
  if (!in_classroom_namespace()) throw std::runtime_error("not inside the private network namespace");
  const std::string self = std::to_string(::getpid());
  std::string err;
  // The student machine: a namespace made by a helper thread, which configures its side and
  // keeps it open through a descriptor (no process has to live in it).
  std::thread maker([&] {
    try {
      if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare of the student namespace failed");
      student_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (student_ns_ < 0) throw std::runtime_error("cannot keep the student namespace");
      ip({"link", "set", "lo", "up"});
      ip({"link", "add", "tv1", "type", "veth", "peer", "name", "tv0", "netns", self});
      ip({"addr", "add", "10.9.0.2/24", "brd", "+", "dev", "tv1"});
      ip({"addr", "add", "10.9.1.2/24", "brd", "+", "dev", "tv1"});
      ip({"link", "set", "tv1", "up"});
    } catch (const std::exception& e) {
      err = e.what();
    }
  });
  maker.join();
  if (!err.empty()) throw std::runtime_error(err);
  ip({"link", "set", "lo", "up"});
  ip({"addr", "add", "10.9.0.1/24", "brd", "+", "dev", "tv0"});
  ip({"addr", "add", "10.9.1.1/24", "brd", "+", "dev", "tv0"});
  ip({"link", "set", "tv0", "up"});
}

ClassroomNet::~ClassroomNet() {
  if (student_ns_ >= 0) ::close(student_ns_);
}

}  // namespace peers
