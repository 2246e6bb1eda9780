// A private network for the proxy tests that need hosts other than the loopback ones. The
// test process runs itself again inside new network, mount and PID namespaces (unshare, as
// root; /proc is that PID namespace's own). That namespace is the teacher's machine: the
// classroom network of peers::ClassroomNet (lo, and tv0 with 10.9.0.1/24 and 10.9.1.1/24 at one
// end of a veth pair) with 100.64.0.1/24 and fd09::1/64 added on tv0. The other end lies in a
// second network namespace, the hosts that are not the teacher's machine: 10.9.0.2 (a private
// host that always passes) and 100.64.0.2 (a public host that the site rules restrict), with
// nginx as the origin on both, serving a world-readable folder. Names come from a bind-mounted
// hosts file only (nsswitch "hosts: files"). The child is PID 1 of its namespaces, so nginx and
// everything else end with it; no packet ever leaves the two namespaces.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/socket.h"
#include "peers/classroom_net.h"
#include "support/subprocess.h"

namespace netns {

inline constexpr const char* kMarker = "TAVREL_PROXY_NETNS";
inline constexpr const char* kPrivateHost = peers::ClassroomNet::kStudent;  // 10.9.0.2
inline constexpr const char* kPublicHost = "100.64.0.2";
// Addresses of the teacher's machine (this namespace) besides loopback.
inline constexpr const char* kTeacherHost = peers::ClassroomNet::kTeacher;  // 10.9.0.1
inline constexpr const char* kTeacherPublicLooking = "100.64.0.1";
inline constexpr const char* kTeacherV6 = "fd09::1";

inline bool inside() { return std::getenv(kMarker) != nullptr; }

// Runs the current test again inside the namespaces and reports its result here.
inline void rerun_inside() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testsupport::ProcOptions o;
  o.env[kMarker] = "1";
  o.env[peers::kClassroomMarker] = "1";
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
    o.env[v] = std::nullopt;
  o.timeout_s = 240;
  auto r = testsupport::run_process(
      {"/usr/bin/unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "--", self,
       "--gtest_filter=" + name, "--gtest_color=no"},
      o);
  // Where "/" is not a mount point (a chroot), unshare cannot make the mount namespace.
  const std::string no_mounts = "unshare: cannot change root filesystem propagation";
  if (const auto at = r.err.find(no_mounts); r.exit_code != 0 && at != std::string::npos)
    GTEST_SKIP() << r.err.substr(at, r.err.find('\n', at) - at) << " (\"/\" is not a mount point, as in a chroot)";
  bool passed = r.exit_code == 0 && r.out.find("[  PASSED  ] 1 test") != std::string::npos;
  EXPECT_TRUE(passed) << "inside the namespace (exit " << r.exit_code << (r.timed_out ? ", timed out" : "")
                      << "):\n"
                      << r.out << r.err;
}

inline void sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc != 0) throw std::runtime_error("failed: " + cmd);
}

// Where /etc lacks a file that the tests replace (a minimal system, a container), this mount
// namespace gets a copy of /etc on a tmpfs of its own in its place, and the file is made in
// the copy; the real /etc stays as it is.
inline void own_etc(const std::filesystem::path& dir) {
  static bool done = false;
  if (done) return;
  const auto copy = dir / "etc";
  std::filesystem::create_directory(copy);
  if (::mount("tmpfs", copy.c_str(), "tmpfs", 0, "mode=0755") != 0) throw std::runtime_error("cannot mount a tmpfs");
  sh("cp -a /etc/. '" + copy.string() + "'");
  if (::mount(copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) throw std::runtime_error("cannot bind a copy of /etc");
  done = true;
}

inline void release_etc(const std::filesystem::path& dir) {
  if (::umount2("/etc", MNT_DETACH) == 0) ::umount2((dir / "etc").c_str(), MNT_DETACH);
}

inline void bind_file(const std::string& content, const std::string& target, const std::filesystem::path& dir) {
  if (!std::filesystem::exists(target)) {
    own_etc(dir);
    std::ofstream(target) << content;
    return;
  }
  std::filesystem::path src = dir / std::filesystem::path(target).filename();
  std::ofstream(src) << content;
  if (::mount(src.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("bind mount over " + target + " failed");
}

// The namespaces' set-up, once per process: the second namespace and the veth pair, names,
// and the nginx origin.
class Network {
 public:
  std::filesystem::path dir;  // world-readable; www/ is nginx's root
  std::filesystem::path www;

  static Network& get() {
    static Network n;
    return n;
  }

  std::string file(const std::string& name) { return (www / name).string(); }

  // A listening socket at `ip` (port 0: a free one): in the hosts' namespace for kPrivateHost
  // and kPublicHost, here otherwise.
  net::Socket listen(const std::string& ip, int port = 0) {
    std::optional<net::Socket> l;
    if (ip == kPrivateHost || ip == kPublicHost)
      in_hosts([&] { l = net::listen_tcp(ip, port, 64, true); });
    else
      l = net::listen_tcp(ip, port, 64, true);
    if (!l) throw std::runtime_error("cannot listen at " + ip);
    return std::move(*l);
  }

  ~Network() {
    nginx_.reset();  // killed and reaped
    if (std::filesystem::exists(dir / "etc")) release_etc(dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

 private:
  std::unique_ptr<peers::ClassroomNet> classroom_;
  std::unique_ptr<testsupport::Process> nginx_;

  // Runs `fn` on a thread inside the hosts' namespace: sockets it makes and processes it
  // starts belong there.
  void in_hosts(const std::function<void()>& fn) {
    std::string err;
    std::thread([&] {
      if (::setns(classroom_->student_netns(), CLONE_NEWNET) != 0) {
        err = "cannot enter the hosts' namespace";
        return;
      }
      try {
        fn();
      } catch (const std::exception& e) {
        err = e.what();
      }
    }).join();
    if (!err.empty()) throw std::runtime_error(err);
  }

  Network() {
    if (!inside()) throw std::runtime_error("not inside the private network namespace");
    classroom_ = std::make_unique<peers::ClassroomNet>();
    sh(std::string("ip addr add ") + kTeacherPublicLooking + "/24 dev tv0");
    sh(std::string("ip -6 addr add ") + kTeacherV6 + "/64 dev tv0 nodad");
    in_hosts([] {
      sh(std::string("ip addr add ") + kPublicHost + "/24 dev tv1");
      sh("ip -6 addr add fd09::2/64 dev tv1 nodad");
    });
    char tmpl[] = "/tmp/tavrel-proxy-net-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    www = dir / "www";
    std::filesystem::create_directory(www);
    std::filesystem::permissions(www, std::filesystem::perms(0755));
    bind_file("127.0.0.1 localhost\n::1 localhost ip6-localhost\n10.9.0.2 origin.test intranet.test\n"
              "100.64.0.2 public.test www.public.test\n10.9.0.1 teacher.test\n",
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
    in_hosts([&] {
      nginx_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
          "/usr/sbin/nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"});
    });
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
