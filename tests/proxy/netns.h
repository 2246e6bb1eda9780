// A private network for the proxy tests that need hosts other than the loopback ones. The
// test process runs itself again inside new network, mount and PID namespaces (unshare, as
// root), where it sets up:
//   lo up, 10.9.0.2 (a private host that always passes), 100.64.0.2 (a public host that the
//   site rules restrict), names from a bind-mounted hosts file only (nsswitch "hosts: files"),
//   and nginx as the origin on both hosts, serving a world-readable folder.
// The child is PID 1 of its namespace, so nginx and everything else end with it; no packet
// ever leaves the namespace (it has no other interface).
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "net/socket.h"
#include "support/subprocess.h"

namespace netns {

inline constexpr const char* kMarker = "TAVREL_PROXY_NETNS";
inline constexpr const char* kPrivateHost = "10.9.0.2";
inline constexpr const char* kPublicHost = "100.64.0.2";

inline bool inside() { return std::getenv(kMarker) != nullptr; }

// Runs the current test again inside the namespaces and reports its result here.
inline void rerun_inside() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testsupport::ProcOptions o;
  o.env[kMarker] = "1";
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
    o.env[v] = std::nullopt;
  o.timeout_s = 240;
  auto r = testsupport::run_process(
      {"/usr/bin/unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", "--", self,
       "--gtest_filter=" + name, "--gtest_color=no"},
      o);
  bool passed = r.exit_code == 0 && r.out.find("[  PASSED  ] 1 test") != std::string::npos;
  EXPECT_TRUE(passed) << "inside the namespace (exit " << r.exit_code << (r.timed_out ? ", timed out" : "")
                      << "):\n"
                      << r.out << r.err;
}

inline void sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc != 0) throw std::runtime_error("failed: " + cmd);
}

inline void bind_file(const std::string& content, const std::string& target, const std::filesystem::path& dir) {
  std::filesystem::path src = dir / std::filesystem::path(target).filename();
  std::ofstream(src) << content;
  if (::mount(src.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("bind mount over " + target + " failed");
}

// The namespace's set-up, once per process: addresses, names, and the nginx origin.
class Network {
 public:
  std::filesystem::path dir;  // world-readable; www/ is nginx's root
  std::filesystem::path www;

  static Network& get() {
    static Network n;
    return n;
  }

  std::string file(const std::string& name) { return (www / name).string(); }

  ~Network() {
    nginx_.reset();  // killed and reaped
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

 private:
  std::unique_ptr<testsupport::Process> nginx_;

  Network() {
    if (!inside()) throw std::runtime_error("not inside the private network namespace");
    sh("ip link set lo up");
    sh(std::string("ip addr add ") + kPrivateHost + "/32 dev lo");
    sh(std::string("ip addr add ") + kPublicHost + "/32 dev lo");
    char tmpl[] = "/tmp/tavrel-proxy-net-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    www = dir / "www";
    std::filesystem::create_directory(www);
    std::filesystem::permissions(www, std::filesystem::perms(0755));
    bind_file("127.0.0.1 localhost\n::1 localhost ip6-localhost\n10.9.0.2 origin.test intranet.test\n"
              "100.64.0.2 public.test www.public.test\n",
              "/etc/hosts", dir);
    bind_file("hosts: files\n", "/etc/nsswitch.conf", dir);
    if (std::filesystem::exists("/etc/resolv.conf")) bind_file("", "/etc/resolv.conf", dir);

    std::ofstream(www / "index.html") << "<html>hello from the origin</html>\n";
    {
      std::ofstream big(www / "big.bin", std::ios::binary);
      std::string block(65536, '\0');
      unsigned x = 12345;
      for (int i = 0; i < 64; ++i) {  // 4 MiB of noise
        for (auto& c : block) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
        big << block;
      }
    }
    for (const char* f : {"index.html", "big.bin"})
      std::filesystem::permissions(www / f, std::filesystem::perms(0644));
    std::string d = dir.string();
    std::ofstream(dir / "nginx.conf")
        << "worker_processes 2;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << d << "/t1;\n  proxy_temp_path " << d
        << "/t2;\n  fastcgi_temp_path " << d << "/t3;\n  uwsgi_temp_path " << d << "/t4;\n  scgi_temp_path " << d
        << "/t5;\n  types { text/html html; application/octet-stream bin; }\n"
        << "  server {\n    listen 10.9.0.2:8080;\n    listen 100.64.0.2:8080;\n    listen 100.64.0.2:443;\n"
        << "    listen 100.64.0.2:8443;\n    root " << www.string() << ";\n  }\n}\n";
    nginx_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
        "/usr/sbin/nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"});
    for (int i = 0; i < 500; ++i) {
      if (net::connect_tcp(kPrivateHost, 8080, 1) && net::connect_tcp(kPublicHost, 443, 1)) return;
      usleep(10000);
    }
    throw std::runtime_error("nginx did not start: " + nginx_->err());
  }
};

}  // namespace netns

// The first line of every test that needs the private network.
#define PROXY_NET_TEST()    \
  if (!netns::inside()) {   \
    netns::rerun_inside();  \
    return;                 \
  }                         \
  netns::Network& net_ = netns::Network::get();  \
  (void)net_
