// A student machine's archive receiver for bench_archive, in a process of its own so that its
// work is not counted as the console's. It listens at IP on two ports: on the first it answers
// as a version-2 machine (receives the archive and discards it), on the second as a version-1
// machine (receives each chunk, checks its SHA-256 and acknowledges it). It answers
// "ARCHIVE_OK" without checking the whole archive: the bench times the sender.
//   bench_archive_receiver IP PORT_V2 PORT_V1
// Prints "ready" once both ports listen; ends when its standard input closes.
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace {

std::atomic<bool> stopping{false};

bool read_exact(net::Socket& s, char* buf, std::size_t n, EVP_MD_CTX* md = nullptr) {
  while (n > 0) {
    std::size_t got = 0;
    if (s.recv_into(buf, n, got, 30)) return false;
    if (md) EVP_DigestUpdate(md, buf, got);
    buf += got;
    n -= got;
  }
  return true;
}

std::uint32_t be32(const char* p) {
  return (std::uint32_t(std::uint8_t(p[0])) << 24) | (std::uint32_t(std::uint8_t(p[1])) << 16) |
         (std::uint32_t(std::uint8_t(p[2])) << 8) | std::uint8_t(p[3]);
}

std::int64_t json_int(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\": ");
  return at == std::string::npos ? -1 : std::atoll(json.c_str() + at + key.size() + 4);
}

void serve(net::Socket conn, int version) {
  char head[16];
  if (!read_exact(conn, head, 16) || std::memcmp(head, "SEND_ARCHIVE", 12) != 0) return;
  std::string meta(be32(head + 12), '\0');
  if (!read_exact(conn, meta.data(), meta.size())) return;
  std::int64_t left = json_int(meta, "total_size");
  const std::int64_t chunk = json_int(meta, "chunk_size");
  if (left < 0 || chunk <= 0) return;
  if (conn.send_all(version == 2 ? "ARCHIVE_READY:v2\n" : "ARCHIVE_READY", 5)) return;
  std::vector<char> buf(static_cast<std::size_t>(version == 2 ? 1 << 20 : chunk));
  if (version == 2) {
    while (left > 0) {
      std::size_t got = 0;
      if (conn.recv_into(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 20)), got, 30))
        return;
      left -= static_cast<std::int64_t>(got);
    }
  } else {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    while (left > 0) {
      char h[8], digest[64];
      if (!read_exact(conn, h, 8)) break;
      const std::uint32_t index = be32(h), n = be32(h + 4);
      if (n > buf.size()) break;
      EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
      if (!read_exact(conn, buf.data(), n, md) || !read_exact(conn, digest, 64)) break;
      unsigned char out[32];
      unsigned len = 0;
      EVP_DigestFinal_ex(md, out, &len);
      char hex[65];
      for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", out[i]);
      const bool good = std::memcmp(hex, digest, 64) == 0;
      if (good) left -= n;
      if (conn.send_all((good ? "ACK " : "NACK ") + std::to_string(index) + "\n", 5)) break;
    }
    EVP_MD_CTX_free(md);
    if (left > 0) return;
  }
  conn.send_all("ARCHIVE_OK\n", 5);
  std::size_t got = 0;
  while (!conn.recv_into(buf.data(), buf.size(), got, 30)) {
  }
}

void listen_on(net::Socket listener, int version) {
  while (!stopping) {
    auto conn = net::accept_conn(listener, 0.2);
    if (conn) std::thread(serve, std::move(*conn), version).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IP PORT_V2 PORT_V1\n", argv[0]);
    return 2;
  }
  net::ignore_sigpipe();
  const std::string ip = argv[1];
  auto v2 = net::listen_tcp(ip, std::atoi(argv[2]), 128, true);
  auto v1 = net::listen_tcp(ip, std::atoi(argv[3]), 128, true);
  if (!v2 || !v1) {
    std::fprintf(stderr, "cannot listen at %s\n", ip.c_str());
    return 1;
  }
  std::thread(listen_on, std::move(*v2), 2).detach();
  std::thread(listen_on, std::move(*v1), 1).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  stopping = true;
  std::_Exit(0);
}
