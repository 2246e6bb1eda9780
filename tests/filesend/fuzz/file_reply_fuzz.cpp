// libFuzzer target for the replies a student machine's file receiver gives while the console
// sends it files (TCP 8890): the answers to a file's description and to its bytes, and to a
// folder's "SEND_DIRECTORY", as the exchanges read them. The first byte chooses a lone file or
// a small folder tree; the rest, cut at every 0x1F byte, is what the receiver sends, one piece
// per read. Whatever it sends, the exchange ends (no hang, no crash), and its result is the one
// the receiver's words give when they are read as the console reads a reply: the pieces joined
// until the reply is whole, blanks and line ends around it no part of it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filesend/file_exchange.h"
#include "text/pytext.h"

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

// A loopback port that refuses every connection (bound, never listening): a folder send that
// opens a new connection after a failed entry is refused at once and reaches no other host.
struct RefusingPort {
  int fd = -1;
  int port = 0;
  RefusingPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd); }
};

std::vector<std::string> pieces_of(const std::string& input) {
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

// What the receiver's pieces say, read one reply after another by the console's rule: a reply
// is read (at most 1 KiB of it) until, without the blanks and line ends around it, it is the
// expected word, or it can no longer become it; a reply whose words are not examined ends at
// its first character that is not blank. Each piece is one read.
class Receiver {
 public:
  explicit Receiver(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  enum class Got { Word, Other, Nothing };  // Nothing: the receiver closed, or bytes not UTF-8
  struct Reply {
    Got got;
    std::string text;
  };

  Reply read(std::string_view expected) {
    constexpr std::size_t kLimit = 1024;
    std::string bytes;
    for (;;) {
      if (next_ == pieces_.size() || bytes.size() >= kLimit) {
        if (blank(bytes)) return {Got::Nothing, ""};
        return ended(bytes, Got::Other);
      }
      // A piece longer than what is still read of a reply loses its tail (one read takes one piece).
      bytes += pieces_[next_++].substr(0, kLimit - bytes.size());
      const std::string t = text::strip_chars(bytes, kBlanks);
      if (expected.empty()) {
        if (!t.empty()) return ended(bytes, Got::Other);
        continue;
      }
      if (t == expected) return {Got::Word, std::string(expected)};
      const std::size_t lead = std::min(bytes.find_first_not_of(kBlanks), bytes.size());
      const std::string_view rest = std::string_view(bytes).substr(lead);
      const bool may_grow = rest.empty() || (rest.size() < expected.size() && expected.starts_with(rest));
      if (!may_grow) return ended(bytes, Got::Other);
    }
  }

  // The exchange of one file of `size` bytes: its first reply, then "FILE_RECEIVED". An empty
  // file is confirmed as well by a first reply that ends with the word.
  bool file(std::uintmax_t size) {
    const Reply first = read("");
    if (first.got == Got::Nothing) return false;
    if (size == 0 && first.text.size() > 13 && first.text.ends_with("FILE_RECEIVED")) return true;
    return read("FILE_RECEIVED").got == Got::Word;
  }

  // A folder: "DIR_CREATED", then its entries in listing order. After a failed entry nothing
  // more succeeds (the new connection is refused).
  bool folder(const fs::path& dir) {
    if (read("DIR_CREATED").got != Got::Word) return false;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const bool ok = entry.is_directory() ? folder(entry.path()) : file(entry.file_size());
      if (!ok) return false;
    }
    return true;
  }

 private:
  static constexpr const char* kBlanks = " \t\r\n";
  static bool blank(const std::string& s) { return text::strip(s).empty(); }
  static Reply ended(const std::string& bytes, Got got) {
    if (!text::utf8_valid(bytes)) return {Got::Nothing, ""};
    return {got, text::strip(bytes)};
  }

  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Files files;
  static RefusingPort refusing;
  if (size == 0) return 0;
  const auto pieces = pieces_of(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // What the receiver sends: every piece but the empty ones (an empty packet is no read).
  std::vector<std::string> sent;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (::send(sv[1], p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
    sent.push_back(p);
  }
  ::shutdown(sv[1], SHUT_WR);
  // The receiver takes whatever the console sends.
  std::thread drain([fd = sv[1]] {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });

  filesend::SendContext ctx;
  ctx.port = refusing.port;
  // Short waits: every answer is there at once, or the receiver has gone.
  ctx.timings.connect_s = ctx.timings.first_reply_s = ctx.timings.final_reply_s = ctx.timings.folder_s = 0.5;
  ctx.timings.probe_connect_s = ctx.timings.probe_reply_s = 0.5;
  ctx.timings.retry_delay_s = ctx.timings.unreachable_note_s = ctx.timings.error_note_s = 0;
  const bool tree = data[0] & 1;
  bool ok;
  {
    filesend::Connection conn;
    conn.socket = net::Socket(sv[0]);
    conn.timeout_s = 0.5;
    if (tree)
      ok = filesend::send_subfolder_content(ctx, files.dir / "tree", "127.0.0.1", "D:\\作业\\tree", &conn);
    else
      ok = filesend::send_individual_file(ctx, files.dir / "a.txt", "127.0.0.1", "D:\\作业", &conn) ==
           filesend::SendResult::Confirmed;
  }  // the connection closes: the receiver's reads end
  drain.join();
  ::close(sv[1]);

  Receiver receiver(sent);
  const bool meant = tree ? receiver.folder(files.dir / "tree") : receiver.file(fs::file_size(files.dir / "a.txt"));
  if (ok != meant) std::abort();
  return 0;
}
