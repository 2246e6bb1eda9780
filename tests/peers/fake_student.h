// A fake student machine on a loopback address of its own (127.0.0.2, 127.0.0.3 ...): it speaks
// the student side of every exchange with the console. As a client it connects from its own
// address to the console's sign-in server and status server; as a server it listens at its own
// address on the student command port and the student control port (and, for the
// connectivity probes, on a status port of its own; for screen monitoring, on the screenshot
// port), recording everything it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace peers {

// "127.0.0.<n>".
std::string loopback(int n);

struct Received {
  std::string bytes;
  std::chrono::steady_clock::time_point at;
};

class FakeStudent {
 public:
  explicit FakeStudent(std::string ip);
  ~FakeStudent();
  FakeStudent(const FakeStudent&) = delete;
  FakeStudent& operator=(const FakeStudent&) = delete;

  const std::string& ip() const { return ip_; }
  // Stops listening and lets held connections go (the destructor then only joins).
  void stop();

  // ---- the student's own ports ----
  // How the command port (6000) answers a command once it has come whole.
  enum class CommandMode {
    Reply,          // sends `command_reply()`, then closes
    CloseSilently,  // closes without a word
    Stall,          // keeps the connection open and says nothing until the console closes it
  };
  void set_command_mode(CommandMode m, std::string reply = "OK");
  // Listening starts with these; false when the port is taken at this address.
  bool listen_command(int port);
  bool listen_control(int port);
  // The student's status port, where the console's probes ask "CHECK_STATUS".
  bool listen_probe(int port, std::string reply = "CONNECTED");

  // The file receiver (TCP 8890): single files, folder trees over one connection, archives
  // (protocol versions 1 and 2) and the throughput probe. It keeps what it receives and
  // answers as its script says.
  struct FileScript {
    std::string probe_reply = "READY_TO_RECEIVE";  // to "CHECK_STATUS"
    std::string dir_reply = "DIR_CREATED";         // to "SEND_DIRECTORY"
    std::string first_reply = "READY";             // to a file's description
    std::string final_reply = "FILE_RECEIVED";     // after a file's bytes ("": say nothing)
    std::set<std::string> refuse_files;            // file names answered "ERROR" at the end
    std::set<std::string> refuse_dirs;             // folder names answered "ERROR"
    int archive_version = 2;                       // 2: "ARCHIVE_READY:v2\n", 1: "ARCHIVE_READY"
    std::string archive_ready;                     // sent instead of the ready reply when set
    std::string archive_final;                     // sent instead of the verdict when set
    int nack_chunk = -1;                           // version 1: this chunk is refused once
    int nack_forever = -1;                         // version 1: this chunk is refused every time (10 at most)
    bool hold_first_reply = false;                 // a file's first reply waits for release_first_replies()
    bool hang_up = false;                          // a file's description is answered by closing
    int split_reply_ms = 0;                        // >0: each reply goes out in two pieces this far apart
    int split_at = -1;                             // the first piece's length (-1: half of the reply)
    bool split_after_ack = false;                  // the second piece goes once the first is acknowledged
                                                   // (TCP holding back a small piece), split_reply_ms at most
    int archive_failures = 0;                      // this many archive exchanges end "ERROR busy"
    bool stall = false;                            // after the first request: silence
    std::string bandwidth_reply = "OK";
  };
  struct FileItem {
    int connection = 0;    // 1, 2 ... in the order the connections came
    std::string command;   // "SEND_FILE", "CHECK_STATUS", "SEND_DIRECTORY", "SEND_ARCHIVE", "BANDWIDTH_TEST"
    std::string meta;      // the description as it came (JSON text)
    std::string data;      // a file's or an archive's bytes, the probe's payload
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;  // version 1: (index, length) as sent
    std::string answer;    // the last thing this machine answered to it
  };
  void set_file_script(FileScript script);
  bool listen_file_transfer(int port);
  // With `hold_first_reply`: how many file descriptions wait unanswered; and letting them go
  // (stopping the student lets them go too).
  int first_replies_held();
  void release_first_replies();
  std::vector<FileItem> file_items();
  bool wait_file_items(std::size_t n, double timeout_s = 10);
  int file_connections();
  // ---- the screenshot port (8891) ----
  // How it answers a request line "SHOT <width> <quality> <interval_ms>".
  enum class ShotMode {
    Frames,         // interval 0: one frame of `shot_jpeg`; more: a frame every interval
    CloseSilently,  // reads the request and closes
    Stall,          // reads the request and says nothing until the console closes
    Raw,            // sends the raw bytes as they are, then ends its side
    Trickle,        // one frame of `shot_jpeg`, a byte every `trickle_ms`
  };
  void set_shot_mode(ShotMode m);
  // The payload of every frame (a JPEG the test made, or anything else).
  void set_shot_jpeg(std::string payload);
  void set_shot_raw(std::string bytes);
  // A stream closes after this many frames of a connection (0: never).
  void set_shot_stream_limit(int frames);
  void set_shot_trickle(int ms_per_byte);
  bool listen_shot(int port);
  // Request lines as they came (line end included), and the frames sent.
  std::vector<Received> shot_requests();
  bool wait_shot_requests(std::size_t n, double timeout_s = 10);
  int shot_frames_sent() const { return shot_frames_sent_; }
  bool wait_shot_frames(int n, double timeout_s = 10);
  // Connections on the screenshot port that are open now.
  int shot_connections_open() const { return shot_open_; }

  std::vector<Received> commands();
  std::vector<Received> controls();
  std::vector<Received> probes();
  bool wait_commands(std::size_t n, double timeout_s = 10);
  bool wait_controls(std::size_t n, double timeout_s = 10);
  bool wait_probes(std::size_t n, double timeout_s = 10);

  // ---- client side, from this machine's address ----
  // One request to the console's sign-in server: the reply, read until the console closes.
  // With `bytes` empty the student sends nothing and ends its side at once.
  std::string ask(const std::string& bytes, int port, const std::string& server = "127.0.0.1", double timeout_s = 40);
  std::string lookup(int port, const std::string& server = "127.0.0.1") { return ask(ip_, port, server); }
  std::string sign_in(const std::string& name, int port, const std::string& server = "127.0.0.1") {
    return ask("正常签到|" + name, port, server);
  }
  // A seat-change sign-in at this machine.
  std::string transfer(const std::string& name, const std::string& reason, int port,
                       const std::string& server = "127.0.0.1") {
    return ask("换座签到|" + name + "|" + reason + "|" + ip_, port, server);
  }
  // A status report ("STATUS:CONNECTED" ...) to the console's status server: its reply.
  std::string report(const std::string& text, int port, const std::string& server = "127.0.0.1") {
    return ask(text, port, server, 15);
  }
  // A connection from this address that sends nothing until the socket is dropped.
  net::Socket connect_silently(int port, const std::string& server = "127.0.0.1");

 private:
  enum class Kind { Command, Control, Probe, Shot, FileTransfer };
  bool listen(Kind kind, int port);
  void serve(Kind kind, net::Socket conn);
  void serve_shot(net::Socket& conn);
  void serve_files(net::Socket conn);

  std::string ip_;
  std::mutex mu_;
  std::condition_variable cv_;
  CommandMode mode_ = CommandMode::Reply;
  std::string reply_ = "OK";
  std::string probe_reply_ = "CONNECTED";
  FileScript file_script_;
  std::vector<FileItem> file_items_;
  int file_connections_ = 0;
  int first_replies_held_ = 0;
  bool first_replies_released_ = false;
  int archive_failures_done_ = 0;
  std::vector<Received> commands_, controls_, probes_, shot_requests_;
  ShotMode shot_mode_ = ShotMode::Frames;
  std::string shot_jpeg_, shot_raw_;
  int shot_stream_limit_ = 0;
  int shot_trickle_ms_ = 20;
  std::atomic<int> shot_frames_sent_{0}, shot_open_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> listeners_;  // added only by the owner's thread
  std::vector<std::thread> threads_;    // connection threads, under mu_
};

// A screenshot frame: "SHSH", the payload's length (big-endian, 32 bits), the payload.
std::string shot_frame(const std::string& payload);
// A JPEG image of w x h pixels: a left half of `left` and a right half of `right` (RGB).
std::string test_jpeg(int w, int h, std::uint32_t left = 0x3366cc, std::uint32_t right = 0xcc6633, int quality = 90);

// The JPEG with the frame size in its baseline header (SOF0) replaced: a few hundred bytes that
// announce any size (the rest decodes as grey). Unchanged when it has no such header.
std::string with_declared_size(std::string jpeg, int w, int h);

// A class of fake students on 127.0.0.<first> ... with the command and control ports open.
class FakeClass {
 public:
  explicit FakeClass(int count, int first = 2, bool listen = true);
  ~FakeClass();
  FakeStudent& operator[](std::size_t i) { return *students_[i]; }
  std::size_t size() const { return students_.size(); }
  int command_port() const { return command_port_; }
  int control_port() const { return control_port_; }
  // Opens the screenshot port on every student (one free port for all); 0 when none was free.
  int listen_shot();
  std::vector<std::string> ips() const;

 private:
  std::vector<std::unique_ptr<FakeStudent>> students_;
  int command_port_ = 0, control_port_ = 0;
};

}  // namespace peers
