// The submission queue under a class that submits at once: places in order, one upload at a
// time, every file whole; its bounds; nothing left open afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "homework/sender_index.h"
#include "homework/upload_fixture.h"

namespace fs = std::filesystem;
using homeworktest::file_header;
using homeworktest::Submitter;
using testsupport::read_text;

namespace {

class Queue : public homeworktest::UploadTest {};

std::string payload(int n) { return std::string(50000 + n * 997, static_cast<char>('A' + n % 26)); }

}  // namespace

TEST_F(Queue, FortyStudentsAtOnceEachGetTheirPlacesInOrderAndTheirFileStoredWhole) {
  const int fds_before = homeworktest::open_descriptors();
  const int threads_before = homeworktest::threads();
  settings();
  for (int n = 0; n < 40; ++n) {
    char seat[8];
    std::snprintf(seat, sizeof seat, "%02d", n + 1);
    roster["127.0.0." + std::to_string(n + 2)] = {"学生" + std::to_string(n + 1), seat};
  }
  start();
  std::vector<std::vector<int>> places(40);
  std::vector<std::string> replies(40);
  std::atomic<int> active{0}, most_active{0};
  {
    std::vector<std::thread> students;
    for (int n = 0; n < 40; ++n)
      students.emplace_back([&, n] {
        Submitter s("127.0.0." + std::to_string(n + 2), port);
        s.send("SUBMIT_HOMEWORK");
        places[n] = s.places();
        const int now = ++active;
        for (int m = most_active; now > m && !most_active.compare_exchange_weak(m, now);) {
        }
        const std::string data = payload(n);
        s.send(file_header("hw.docx", data.size()));
        std::string ready = s.expect("READY");
        s.send(data);
        replies[n] = ready + s.rest();
        --active;
      });
    for (auto& t : students) t.join();
  }
  EXPECT_EQ(most_active.load(), 1);  // strictly one upload at a time
  int told_zero = 0;
  for (int n = 0; n < 40; ++n) {
    EXPECT_EQ(replies[n], "READYSUCCESS") << n;
    char name[64];
    std::snprintf(name, sizeof name, "%02d_学生%d.docx", n + 1, n + 1);
    EXPECT_TRUE(read_text(storage() / name) == payload(n)) << n;
    const auto& p = places[n];
    ASSERT_FALSE(p.empty()) << n;
    // Each new place is the last one or one less, down to 1 (or 0 for the first to go).
    for (std::size_t i = 1; i < p.size(); ++i) EXPECT_TRUE(p[i] == p[i - 1] || p[i] == p[i - 1] - 1) << n;
    EXPECT_LE(p.back(), 1) << n;
    if (p.front() == 0) ++told_zero;
  }
  EXPECT_GE(told_zero, 1);
  EXPECT_EQ(marked().size(), 40u);
  server.reset();
  queue.reset();
  EXPECT_EQ(homeworktest::open_descriptors(), fds_before);
  EXPECT_EQ(homeworktest::threads(), threads_before);
}

TEST_F(Queue, OneWaitingSubmissionPerMachineAndABoundedTotal) {
  settings();
  queue_options.max_waiting = 3;
  start();
  // A submission that holds the worker: its header is not sent yet.
  Submitter busy("127.0.0.2", port);
  busy.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(busy.places(), std::vector<int>{0});
  Submitter first("127.0.0.3", port);
  first.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(first.read(7), "WAIT:1\n");
  Submitter other("127.0.0.4", port);
  other.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(other.read(7), "WAIT:2\n");
  // The same machine asks again: the new connection takes the old one's place, the old one ends.
  Submitter again("127.0.0.3", port);
  again.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(again.read(7), "WAIT:1\n");
  EXPECT_EQ(first.rest(5), "");
  Submitter third("127.0.0.5", port);
  third.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(third.read(7), "WAIT:3\n");
  // Over the total: closed without a word.
  Submitter refused("127.0.0.6", port);
  refused.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(refused.rest(5), "");
  EXPECT_EQ(queue->waiting(), 3u);

  // A waiter that has gone is taken like any other and the next one is served.
  other.socket().close();
  busy.send(file_header("a.txt", 1));
  EXPECT_EQ(busy.expect("READY"), "READY");
  busy.send("1");
  EXPECT_EQ(busy.rest(), "SUCCESS");
  EXPECT_TRUE(again.places().empty());
  again.send(file_header("b.txt", 1));
  EXPECT_EQ(again.expect("READY"), "READY");
  again.send("2");
  EXPECT_EQ(again.rest(), "SUCCESS");
  // The one behind the gone waiter was told 2, then 1, then "GO".
  EXPECT_EQ(third.places(), (std::vector<int>{2, 1}));
  third.send(file_header("c.txt", 1));
  EXPECT_EQ(third.expect("READY"), "READY");
  third.send("3");
  EXPECT_EQ(third.rest(), "SUCCESS");
  EXPECT_FALSE(queue->processing());
  EXPECT_EQ(read_text(storage() / "00_未知学生_127.0.0.5.txt"), "3");
}

TEST_F(Queue, ATricklingUploadIsEndedAsTimedOutAndTheNextSubmissionGoesOn) {
  settings();
  // The pace rule at a test's scale: at least 64 bytes in any 3 s. One byte every half second
  // never reaches it, however slowly the machine runs; each read alone would wait 5 s.
  pace_window = std::chrono::seconds(3);
  pace_min_bytes = 64;
  start();
  Submitter slow("127.0.0.2", port);
  slow.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(slow.places(), std::vector<int>{0});
  Submitter next("127.0.0.3", port);
  next.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(next.read(7), "WAIT:1\n");

  slow.send(file_header("slow.docx", 1000));
  EXPECT_EQ(slow.expect("READY"), "READY");
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    for (int i = 0; i < 1000 && !answered; ++i) {
      if (slow.socket().send_all("x", 1)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  const std::string reply = slow.rest(60);
  answered = true;
  trickle.join();
  EXPECT_EQ(reply, "ERROR:连接超时，请重新提交");

  EXPECT_TRUE(next.places(60).empty());
  const std::string data(50000, 'n');
  next.send(file_header("next.docx", data.size()));
  EXPECT_EQ(next.expect("READY"), "READY");
  next.send(data);
  EXPECT_EQ(next.rest(), "SUCCESS");
  EXPECT_EQ(read_text(storage() / "00_未知学生_127.0.0.3.docx"), data);
  EXPECT_FALSE(std::filesystem::exists(storage() / "00_未知学生_127.0.0.2.docx"));
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sends `piece` bytes every 100 ms (320 B/s for 32) until told to stop or the teacher closes.
class Trickle {
 public:
  Trickle(Submitter& s, std::size_t piece = 32)
      : t_([this, &s, piece] {
          while (!stop_) {
            if (s.socket().send_all(std::string(piece, 't'), 1)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~Trickle() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// One small file after "GO", stored.
void submit_small(Submitter& s, const std::string& name) {
  s.send(file_header(name, 5));
  EXPECT_EQ(s.expect("READY"), "READY");
  s.send("small");
  EXPECT_EQ(s.rest(), "SUCCESS");
}

// A holder's upload, with the reply its phase gets when the turn is ended.
struct HolderCase {
  const char* what;
  bool folder;
  const char* reply;
};
constexpr HolderCase kHolderCases[] = {{"single file", false, "ERROR:连接超时，请重新提交"}, {"folder", true, "ERROR"}};

// `slow` takes its turn and announces one file of `size` bytes ("慢.docx", or "大.bin" as the
// only item of the folder "慢"); then the machine at `next_ip` asks and waits behind it.
std::unique_ptr<Submitter> hold_then_wait(Submitter& slow, const std::string& next_ip, int port, bool folder,
                                          std::size_t size) {
  slow.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(slow.places(), std::vector<int>{0});
  if (!folder) {
    slow.send(file_header("慢.docx", size));
    EXPECT_EQ(slow.expect("READY"), "READY");
  } else {
    slow.send(homeworktest::header("{\"type\": \"folder\", \"name\": \"慢\"}"));
    EXPECT_EQ(slow.expect("READY"), "READY");
    slow.send("{\"file_count\": 1, \"dir_count\": 0}\n");
    EXPECT_EQ(slow.expect("READY"), "READY");
    slow.send("大.bin:" + std::to_string(size) + "\n");
    EXPECT_EQ(slow.expect("READY"), "READY");
  }
  auto next = std::make_unique<Submitter>(next_ip, port);
  next->send("SUBMIT_HOMEWORK");
  EXPECT_EQ(next->read(7), "WAIT:1\n");
  return next;
}

// What `slow` is told while it trickles, until the teacher closes.
std::string trickled_reply(Submitter& slow) {
  Trickle trickle(slow);
  return slow.rest(60);
}

}  // namespace

TEST_F(Queue, ASenderTricklingPastItsTurnIsEndedOnceAnotherWaitsAndTheOtherGetsGo) {
  settings();
  // The turn at a test's scale: 1 s plus the declared 50,000 bytes at 25,000 B/s, 3 s in all.
  // 320 B/s keeps the pace (16 KiB a minute) and would take 156 s.
  hold_base = std::chrono::seconds(1);
  hold_bytes_per_s = 25000;
  start();
  int n = 2;
  for (const HolderCase& c : kHolderCases) {
    const std::string slow_ip = "127.0.0." + std::to_string(n++), next_ip = "127.0.0." + std::to_string(n++);
    testing::internal::CaptureStdout();
    const auto asked = Clock::now();
    Submitter slow(slow_ip, port);
    const auto next = hold_then_wait(slow, next_ip, port, c.folder, 50000);
    const std::string reply = trickled_reply(slow);
    const double held = seconds_since(asked);
    EXPECT_EQ(reply, c.reply) << c.what;
    EXPECT_GE(held, 3.0) << c.what;  // never before its turn is over
    EXPECT_TRUE(next->places(60).empty()) << c.what;
    submit_small(*next, "next.txt");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[教师端调试] 作业提交占用过久，已结束以便其他学生提交: " + slow_ip + "（限时 3 秒）"), std::string::npos)
        << c.what << "\n" << out;
  }
  EXPECT_FALSE(fs::exists(storage() / "00_未知学生_127.0.0.2.docx"));
  EXPECT_EQ(read_text(storage() / "00_未知学生_127.0.0.3.txt"), "small");
}

TEST_F(Queue, WithNobodyWaitingATurnLastsAndTheFirstToArriveEndsIt) {
  settings();
  hold_base = std::chrono::milliseconds(500);
  hold_bytes_per_s = 1e12;  // the turn: half a second
  start();
  const auto asked = Clock::now();
  Submitter slow("127.0.0.2", port);
  slow.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(slow.places(), std::vector<int>{0});
  slow.send(file_header("慢.docx", 50000));
  EXPECT_EQ(slow.expect("READY"), "READY");
  testing::internal::CaptureStdout();
  std::string reply;
  {
    Trickle trickle(slow);
    // Well past its turn with nobody behind it: the upload goes on.
    while (seconds_since(asked) < 2.0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string early;
    EXPECT_EQ(slow.socket().recv_some(early, 64, 0).status, net::Status::Timeout) << early;
    Submitter next("127.0.0.3", port);
    next.send("SUBMIT_HOMEWORK");
    EXPECT_EQ(next.read(7), "WAIT:1\n");
    reply = slow.rest(60);
    EXPECT_TRUE(next.places(60).empty());
    submit_small(next, "next.txt");
  }
  EXPECT_EQ(reply, "ERROR:连接超时，请重新提交");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("作业提交占用过久，已结束以便其他学生提交: 127.0.0.2（限时 0.5 秒）"), std::string::npos) << out;
}

TEST_F(Queue, MachinesSilentAfterGoAreEndedOneAfterAnotherWhileOthersWait) {
  settings();
  io_timeout_s = 30;  // each read alone would wait the console's own 30 s
  header_after_go = std::chrono::milliseconds(500);
  start();
  testing::internal::CaptureStdout();
  const auto asked = Clock::now();
  Submitter first("127.0.0.2", port);
  first.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(first.places(), std::vector<int>{0});
  Submitter second("127.0.0.3", port);
  second.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(second.read(7), "WAIT:1\n");
  Submitter honest("127.0.0.4", port);
  honest.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(honest.read(7), "WAIT:2\n");
  // Neither silent machine sends its upload header.
  EXPECT_EQ(first.rest(60), "ERROR:连接超时，请重新提交");
  EXPECT_GE(seconds_since(asked), 0.5);
  EXPECT_TRUE(second.places(60).empty());
  EXPECT_EQ(second.rest(60), "ERROR:连接超时，请重新提交");
  EXPECT_LT(seconds_since(asked), 30.0);  // not the 30 s of a read
  EXPECT_EQ(honest.places(60), std::vector<int>{1});
  submit_small(honest, "honest.txt");
  EXPECT_EQ(read_text(storage() / "00_未知学生_127.0.0.4.txt"), "small");
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* ip : {"127.0.0.2", "127.0.0.3"})
    EXPECT_NE(out.find(std::string("[教师端调试] 作业提交占用过久，已结束以便其他学生提交: ") + ip + "（GO 后 0.5 秒未收到文件信息）"),
              std::string::npos)
        << ip << "\n" << out;
}

namespace {

// Hidden entries below `root` other than the index of senders: temporaries of uploads.
std::vector<std::string> temporaries(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.' && name != homework::kSenderIndexName) out.push_back(e.path().string());
  }
  return out;
}

}  // namespace

TEST_F(Queue, AHolderWhoseBytesStopComingIsEndedOnceAnotherWaitsAndLosesNothingStored) {
  settings();
  // The flow at a test's scale: from 2 s after GO, every 2 s must bring 1 MiB. The holders
  // declare 10^12 bytes (by the declared size alone a turn of 11 days) and send 320 B/s, which
  // keeps the pace of 16 KiB a minute.
  hold_flow_window = std::chrono::seconds(2);
  start();
  int n = 2;
  for (const HolderCase& c : kHolderCases) {
    const std::string slow_ip = "127.0.0." + std::to_string(n++), next_ip = "127.0.0." + std::to_string(n++);
    // An earlier submission under the name the holder's bytes would take.
    const std::string base = "00_未知学生_" + slow_ip;
    const fs::path earlier = c.folder ? storage() / base / "大.bin" : storage() / (base + ".docx");
    fs::create_directories(earlier.parent_path());
    testsupport::write_text(earlier, "earlier");
    testing::internal::CaptureStdout();
    const auto asked = Clock::now();
    Submitter slow(slow_ip, port);
    const auto next = hold_then_wait(slow, next_ip, port, c.folder, 1000000000000);
    EXPECT_EQ(trickled_reply(slow), c.reply) << c.what;
    EXPECT_GE(seconds_since(asked), 2.0) << c.what;  // never before its first window is over
    EXPECT_EQ(read_text(earlier), "earlier") << c.what;
    EXPECT_EQ(temporaries(storage()), std::vector<std::string>{}) << c.what;
    EXPECT_TRUE(next->places(60).empty()) << c.what;
    submit_small(*next, "next.txt");
    EXPECT_EQ(read_text(storage() / ("00_未知学生_" + next_ip + ".txt")), "small") << c.what;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[教师端调试] 作业提交占用过久，已结束以便其他学生提交: " + slow_ip + "（2 秒内不足 1 MiB）\n"),
              std::string::npos)
        << c.what << "\n" << out;
  }
}

TEST_F(Queue, AHolderWhoseBytesKeepComingKeepsItsTurnWhileAnotherWaits) {
  settings();
  hold_flow_window = std::chrono::seconds(2);  // 1 MiB in every 2 s, as above
  start();
  testing::internal::CaptureStdout();
  std::string data(12 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  Submitter holder("127.0.0.2", port);
  const auto next = hold_then_wait(holder, "127.0.0.3", port, false, data.size());
  // 256 KiB every 0.1 s, for more than twice the window: every window holds about 5 MiB.
  const std::size_t piece = 256 * 1024;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    holder.send(data.substr(at, piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(holder.rest(), "SUCCESS");
  EXPECT_TRUE(read_text(storage() / "00_未知学生_127.0.0.2.docx") == data);
  EXPECT_TRUE(next->places(60).empty());
  submit_small(*next, "next.txt");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("占用过久"), std::string::npos) << out;
}
