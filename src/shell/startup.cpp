#include "shell/startup.h"

#include <cstdio>
#include <exception>

#include "proxyworker/worker_main.h"

namespace shell {

bool is_worker_mode(const std::vector<std::string>& argv) {
  for (const auto& a : argv)
    if (a == WORKER_SWITCH) return true;
  return false;
}

std::vector<std::string> worker_arguments(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i] != WORKER_SWITCH) out.push_back(argv[i]);
  return out;
}

std::string console_title(bool show_console, const std::string& host) {
  std::string t = "教师端后台服务";
  if (show_console) t += "（日志输出）";
  if (!host.empty()) t += " - " + host;
  return t;
}

int run_worker_mode(const std::vector<std::string>& argv) {
  try {
    proxyworker::setup_engine();
  } catch (const std::exception& e) {
    std::fprintf(stdout, "B28-FAIL import proxy_worker failed: %s\n", e.what());
    std::fflush(stdout);
    return 9;
  }
  int code = 0;
  try {
    code = proxyworker::main(worker_arguments(argv));
  } catch (const proxyworker::ExitRequest& req) {
    std::fflush(stdout);
    return req.code;
  } catch (const std::exception& e) {
    std::fprintf(stdout, "B28-FAIL worker crashed: %s\n", e.what());
    std::fflush(stdout);
    return 10;
  } catch (...) {
    std::fprintf(stdout, "B28-FAIL worker crashed: unknown error\n");
    std::fflush(stdout);
    return 10;
  }
  std::fflush(stdout);
  return code;
}

}  // namespace shell
