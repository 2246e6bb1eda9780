// libFuzzer target for the replies a student machine's file receiver gives while the console
// sends it files (TCP 8890): the answers to a file's description and to its bytes, and to a
// folder's "SEND_DIRECTORY", as the exchanges read them. The first byte chooses a lone file or
// a small folder tree; the rest, cut at every 0x1F byte, is what the receiver answers, one
// answer per read. Whatever it answers, the exchange ends (no hang, no crash), and it reports
// success (a confirmed file, a created folder) only for the answers that mean it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "filesend/file_exchange.h"

namespace fs = std::filesystem;

namespace {

// The files sent: a.txt, and the folder "tree" with a file, an empty file and a subfolder.
struct Files {
  fs::path dir;
  Files() {
    char tmpl[] = "/tmp/tavrel-file-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "a.txt") << "ten bytes!";
    fs::create_directories(dir / "tree" / "sub");
    std::ofstream(dir / "tree" / "b.bin") << std::string(5000, 'b');
    std::ofstream(dir / "tree" / "sub" / "c");
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::vector<std::string> answers_of(const std::string& input) {
  std::vector<std::string> out(1);
  for (char c : input) {
    if (c == '\x1f') {
      if (out.size() == 64) break;  // many more would fill the socket's buffer
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Files files;
  if (size == 0) return 0;
  const auto answers = answers_of(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  for (const auto& a : answers)
    if (!a.empty() && ::send(sv[1], a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
  ::shutdown(sv[1], SHUT_WR);
  // The receiver takes whatever the console sends.
  std::thread drain([fd = sv[1]] {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });

  filesend::SendContext ctx;
  // Short waits: every answer is there at once, or the receiver has gone.
  ctx.timings.connect_s = ctx.timings.first_reply_s = ctx.timings.final_reply_s = ctx.timings.folder_s = 0.5;
  ctx.timings.retry_delay_s = ctx.timings.unreachable_note_s = ctx.timings.error_note_s = 0;
  bool ok;
  {
    filesend::Connection conn;
    conn.socket = net::Socket(sv[0]);
    conn.timeout_s = 0.5;
    if (data[0] & 1)
      ok = filesend::send_subfolder_content(ctx, files.dir / "tree", "10.1.0.11", "D:\\作业\\tree", &conn);
    else
      ok = filesend::send_individual_file(ctx, files.dir / "a.txt", "10.1.0.11", "D:\\作业", &conn) ==
           filesend::SendResult::Confirmed;
  }  // the connection closes: the receiver's reads end
  drain.join();
  ::close(sv[1]);

  if (data[0] & 1) {
    if (ok && answers[0] != "DIR_CREATED") std::abort();
  } else {
    bool received = false;
    for (const auto& a : answers) received = received || a == "FILE_RECEIVED";
    if (ok && !received) std::abort();
    if (answers.size() >= 2 && answers[0] == "READY" && answers[1] == "FILE_RECEIVED" && !ok) std::abort();
  }
  return 0;
}
