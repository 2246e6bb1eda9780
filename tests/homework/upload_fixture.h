// A status server on 127.0.0.1 whose homework submissions go through the real queue and upload,
// with a roster of its own, and a fake student machine's side of the upload exchange.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "homework/settings.h"
#include "homework/stored_names.h"
#include "homework/submission_queue.h"
#include "homework/upload.h"
#include "net/socket.h"
#include "text/pyjson.h"
#include "studentlink/status_server.h"
#include "support/temp_dir.h"

namespace homeworktest {

// The student side of one submission, from its own loopback address.
class Submitter {
 public:
  // Binds the connection to `ip`, which the server then sees as the peer address; this is how one
  // test plays several machines. A failed connect is recorded as a test failure, but the
  // constructor still finishes.
  Submitter(const std::string& ip, int port) {
    net::IoError err;
    auto s = net::connect_tcp("127.0.0.1", port, 5, &err, ip);
    EXPECT_TRUE(s) << err.message;
    if (s) s_ = std::move(*s);
    s_.set_nodelay();
  }
  // send_all returns an error value that is true on failure, hence EXPECT_FALSE.
  void send(const std::string& bytes) { EXPECT_FALSE(s_.send_all(bytes, 10)) << "send failed"; }
  // Exactly `n` bytes (fewer when the teacher closed first).
  std::string read(std::size_t n, double timeout_s = 10) {
    std::string out;
    // The result is ignored on purpose: a time-out or early close gives a shorter string, which
    // then fails the caller's comparison.
    s_.recv_exact(out, n, timeout_s);
    return out;
  }
  // Reads the reply the test expects, of its length.
  std::string expect(const std::string& reply, double timeout_s = 10) { return read(reply.size(), timeout_s); }
  // What came until the teacher closed.
  std::string rest(double timeout_s = 10) {
    std::string out;
    s_.recv_until_close(out, 1 << 20, timeout_s);
    return out;
  }
  // The queue messages up to "GO": the places told, in order.
  std::vector<int> places(double timeout_s = 30) {
    // For "WAIT:2", "WAIT:0" and "GO", each ended by a newline, this returns {2, 0}.
    std::vector<int> out;
    std::string line;
    while (true) {
      std::string c;
      // Reads one byte at a time so that nothing after the newline of "GO" is consumed; a "READY"
      // right behind it is left for expect(). The time-out applies to each byte, not to the whole
      // wait.
      if (s_.recv_exact(c, 1, timeout_s)) {
        ADD_FAILURE() << "no GO after places " << out.size();
        return out;
      }
      if (c != "\n") {
        line += c;
        continue;
      }
      if (line == "GO") return out;
      EXPECT_EQ(line.rfind("WAIT:", 0), 0u) << line;
      out.push_back(std::stoi(line.substr(5)));
      line.clear();
    }
  }
  // Closes only the sending direction: the teacher sees the end of the stream, while its last
  // reply can still be read with rest().
  void end_writing() { s_.shutdown_write(); }
  net::Socket& socket() { return s_; }

 private:
  net::Socket s_;
};


// A test fills the roster and options, calls settings(), then start(). The settings file is read
// anew through a hook, so settings() may be called again between submissions; the timing values
// are copied by start() and later changes to them wait for the next start().
class UploadTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Writes the settings file (section plus the given lines) with the storage folder first.
  void settings(const std::string& lines = "");
  // Starts the queue and the status server (after the test set their options).
  void start();

  std::filesystem::path storage() const { return dir / "作业"; }
  std::vector<std::string> marked();
  std::vector<std::string> announced();

  testsupport::TempDir dir;
  // Looked up without a lock by the hooks while submissions are handled, so it is filled before
  // start().
  std::map<std::string, std::pair<std::string, std::string>> roster;  // ip -> (name, seat)
  homework::SubmissionQueue::Options queue_options;
  double io_timeout_s = 5;
  std::chrono::duration<double> pace_window = homework::kUploadPaceWindow;
  std::int64_t pace_min_bytes = homework::kUploadPaceMinBytes;
  std::chrono::duration<double> hold_base = homework::kQueueHoldBase;
  double hold_bytes_per_s = homework::kQueueHoldBytesPerSecond;
  std::chrono::duration<double> header_after_go = homework::kHeaderAfterGo;
  std::chrono::duration<double> hold_flow_window = homework::kQueueHoldFlowWindow;
  std::int64_t hold_flow_min_bytes = homework::kQueueHoldFlowMinBytes;
  std::unique_ptr<homework::SubmissionQueue> queue;
  std::unique_ptr<studentlink::StatusServer> server;
  int port = 0;

 private:
  // Guards both lists below: the hooks append to them during an upload while the test's thread
  // reads them.
  std::mutex mu_;
  std::vector<std::string> marked_, announced_;
};


// "len:{json}" as the student program writes an upload header.
inline std::string header(const std::string& json) { return std::to_string(json.size()) + ":" + json; }

// `size` is only what the header claims; tests pass a size that differs from the data they send to
// provoke short uploads. The name stays unescaped UTF-8, and the length prefix counts bytes, not
// characters.
inline std::string file_header(const std::string& name, std::size_t size) {
  return header("{\"type\": \"file\", \"name\": " + text::json_dumps(text::Json(name), {.ensure_ascii = false}) +
                ", \"size\": " + std::to_string(size) + "}");
}

// The server goes first because its on_submit handler uses the queue. Both must go here: mu_ and
// the lists are declared after them, so plain member destruction would destroy those first, while
// hooks could still use them.
inline void UploadTest::TearDown() {
  server.reset();
  queue.reset();
}

inline void UploadTest::settings(const std::string& lines) {
  std::filesystem::create_directories(dir / "config");
  // `lines` continue the same section, so they must not repeat storage_path: a repeated key makes
  // the whole file unreadable. The storage folder itself is not created here.
  testsupport::write_text(dir / "config" / homework::kSettingsFile,
                          "[HomeworkSubmitSettings]\nstorage_path = " + storage().string() + "\n" + lines);
}

// May be called again after server and queue are reset, which is how a test plays a restart; the
// stored files and recorded lists remain.
inline void UploadTest::start() {
  homework::UploadHooks hooks;
  const std::filesystem::path program = dir.path();
  hooks.settings = [program] { return homework::get_homework_submit_settings(program); };
  hooks.student_info_by_ip = [this](const std::string& ip) -> std::string {
    auto it = roster.find(ip);
    // An unknown machine gets this message in place of the "class|name|seat|ip" text, whereas
    // seat_by_ip below answers with an empty optional.
    if (it == roster.end()) return "未找到匹配信息";
    return "一班|" + it->second.first + "|" + it->second.second + "|" + ip;
  };
  hooks.seat_by_ip = [this](const std::string& ip) -> std::optional<std::string> {
    auto it = roster.find(ip);
    if (it == roster.end()) return std::nullopt;
    return it->second.second;
  };
  hooks.mark_submitted = [this](const std::string& seat) {
    std::lock_guard<std::mutex> lk(mu_);
    marked_.push_back(seat);
  };
  hooks.announce = [this](const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    announced_.push_back(name);
  };
  // A fixed time makes stored names that include it predictable.
  hooks.time_stamp = [] { return std::string("2025-03-14-0935"); };
  hooks.io_timeout_s = io_timeout_s;
  hooks.pace_window = pace_window;
  hooks.pace_min_bytes = pace_min_bytes;
  hooks.hold_base = hold_base;
  hooks.hold_bytes_per_s = hold_bytes_per_s;
  hooks.header_after_go = header_after_go;
  hooks.hold_flow_window = hold_flow_window;
  hooks.hold_flow_min_bytes = hold_flow_min_bytes;
  queue = std::make_unique<homework::SubmissionQueue>(queue_options, [hooks, this](net::Socket& s, const std::string& initial) {
    homework::UploadHooks turn_hooks = hooks;
    // The turn belongs to the queue, which does not exist yet when this lambda is built, so it is
    // filled into a copy of the hooks on each call. That is also why the worker is started only
    // after `queue` has been assigned.
    turn_hooks.turn = &queue->turn();
    homework::handle_homework_submit(s, initial, turn_hooks);
  });
  queue->_start_homework_worker();
  studentlink::StatusServer::Options o;
  o.bind_ip = "127.0.0.1";
  // Port 0 lets the system pick a free port; wait_listening below returns the real one for
  // Submitter to use.
  o.port = 0;
  studentlink::StatusServer::Handlers h;
  h.on_status = [](const std::string&, bool) {};
  h.settings_json = [program] { return homework::homework_settings_reply(program); };
  // Ownership of the connection moves to the queue, which later hands it to the upload handler
  // above.
  h.on_submit = [this](net::Socket conn, const std::string& initial) { queue->_enqueue_homework_submit(std::move(conn), initial); };
  server = std::make_unique<studentlink::StatusServer>(o, h);
  server->start();
  port = server->wait_listening(5);
  // A failed ASSERT leaves only start(), not the test that called it.
  ASSERT_GT(port, 0);
}

inline std::vector<std::string> UploadTest::marked() {
  // Returns a copy made under the lock, so the caller can compare it while uploads go on.
  std::lock_guard<std::mutex> lk(mu_);
  return marked_;
}

inline std::vector<std::string> UploadTest::announced() {
  std::lock_guard<std::mutex> lk(mu_);
  return announced_;
}

// Linux lists one entry here for each open descriptor of the process.
inline int open_descriptors() { return static_cast<int>(testsupport::count_entries("/proc/self/fd")); }

inline int threads() { return static_cast<int>(testsupport::count_entries("/proc/self/task")); }

}  // namespace homeworktest
