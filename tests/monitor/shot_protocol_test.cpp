// The screenshot exchange: the request line, frames read from memory cut into pieces (and
// pipelined), headers refused before any payload byte is read, and the same over sockets to
// fake student machines on their own loopback addresses.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/ports.h"
#include "monitor/shot_frame.h"
#include "monitor/shot_protocol.h"
#include "peers/fake_student.h"

using monitor::HeaderCheck;

namespace {

constexpr std::int64_t kMax = 8388608;

// An in-memory byte stream handed out at most `step` bytes a read; it records what was asked.
struct MemorySource {
  std::string data;
  std::size_t step = 1 << 30;
  std::size_t pos = 0;
  std::size_t largest_ask = 0;
  int reads = 0;
  monitor::ReadSome reader() {
    return [this](char* buf, std::size_t max) -> std::size_t {
      ++reads;
      largest_ask = std::max(largest_ask, max);
      std::size_t n = std::min({max, step, data.size() - pos});
      std::copy_n(data.data() + pos, n, buf);
      pos += n;
      return n;
    };
  }
};

std::string header(std::string_view magic, std::uint32_t n) {
  std::string h(magic);
  for (int shift : {24, 16, 8, 0}) h.push_back(static_cast<char>((n >> shift) & 0xff));
  return h;
}

}  // namespace

TEST(ShotRequest, LineIsAsciiDecimalWithOneLineFeed) {
  EXPECT_EQ(monitor::shot_request_line(480, 55, 0), "SHOT 480 55 0\n");
  EXPECT_EQ(monitor::shot_request_line(480, 55, 0).size(), 14u);
  EXPECT_EQ(monitor::shot_request_line(1280, 65, 250), "SHOT 1280 65 250\n");
  EXPECT_EQ(monitor::shot_request_line(-1, 0, 33), "SHOT -1 0 33\n");
}

TEST(ShotFrame, HeaderChecks) {
  struct Case {
    std::string header;
    HeaderCheck want;
    std::uint32_t length;
  } cases[] = {
      {header("SHSH", 5), HeaderCheck::Ok, 5},
      {header("SHSH", 1), HeaderCheck::Ok, 1},
      {header("SHSH", kMax), HeaderCheck::Ok, static_cast<std::uint32_t>(kMax)},
      {header("SHSH", 0), HeaderCheck::BadLength, 0},
      {header("SHSH", kMax + 1), HeaderCheck::BadLength, 0},
      {header("SHSH", 0xffffffffu), HeaderCheck::BadLength, 0},
      {header("SHSX", 5), HeaderCheck::BadMagic, 0},
      {header("shsh", 5), HeaderCheck::BadMagic, 0},
      {header("\xff\xd8\xff\xe0", 5), HeaderCheck::BadMagic, 0},
      {std::string("SHSH\0\0\0", 7), HeaderCheck::BadMagic, 0},  // not 8 bytes
  };
  for (const auto& c : cases) {
    std::uint32_t n = 99;
    EXPECT_EQ(monitor::check_frame_header(c.header, "SHSH", kMax, n), c.want) << testing::PrintToString(c.header);
    EXPECT_EQ(n, c.length);
  }
}

TEST(ShotFrame, ReadsFramesInAnyPiecesAndBackToBack) {
  const std::string a = "\xff\xd8 first image \xff\xd9", b(70000, 'b'), c = "x";
  const std::string stream = peers::shot_frame(a) + peers::shot_frame(b) + peers::shot_frame(c);
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{4096},
                           stream.size()}) {
    MemorySource src{stream, step};
    auto read = src.reader();
    EXPECT_EQ(monitor::read_frame(read, "SHSH", kMax), a) << "step " << step;
    EXPECT_EQ(monitor::read_frame(read, "SHSH", kMax), b) << "step " << step;
    EXPECT_EQ(monitor::read_frame(read, "SHSH", kMax), c) << "step " << step;
    EXPECT_EQ(monitor::read_frame(read, "SHSH", kMax), std::nullopt) << "step " << step;
    EXPECT_EQ(src.pos, stream.size());
  }
}

TEST(ShotFrame, BadOrShortInputGivesNoFrameAndRefusedHeadersAreNotFollowed) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t consumed;  // how far the reader may get
  } cases[] = {
      {"wrong magic", header("SHSX", 5) + "12345", 8},
      {"length 0", header("SHSH", 0) + "12345", 8},
      {"length above the limit", header("SHSH", kMax + 1) + std::string(64, 'p'), 8},
      {"length near 4 GiB", header("SHSH", 0xfffffff0u) + std::string(64, 'p'), 8},
      {"three header bytes", "SHS", 3},
      {"nothing", "", 0},
      {"closed inside the payload", header("SHSH", 10) + "12345", 13},
  };
  for (const auto& c : cases) {
    MemorySource src{c.bytes, 2};
    EXPECT_EQ(monitor::read_frame(src.reader(), "SHSH", kMax), std::nullopt) << c.what;
    EXPECT_EQ(src.pos, c.consumed) << c.what;
    // No read ever asks for more than the announced length, and a refused header none at all.
    EXPECT_LE(src.largest_ask, std::size_t{64 * 1024}) << c.what;
  }
}

TEST(ShotFrame, LargestFrameIsAcceptedAndTheBufferGrowsWithTheData) {
  const std::string payload(kMax, 'j');
  MemorySource src{peers::shot_frame(payload), 1 << 20};
  EXPECT_EQ(monitor::read_frame(src.reader(), "SHSH", kMax), payload);
  // A header that announces 8 MiB and then ends costs only what came.
  MemorySource short_src{header("SHSH", kMax) + "abc"};
  EXPECT_EQ(monitor::read_frame(short_src.reader(), "SHSH", kMax), std::nullopt);
  EXPECT_LE(short_src.largest_ask, std::size_t{64 * 1024});
}

// ---- over sockets ----

class ShotSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    student = std::make_unique<peers::FakeStudent>(peers::loopback(40));
    port = testsupport::held_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(student->listen_shot(port));
  }
  std::unique_ptr<peers::FakeStudent> student;
  int port = 0;
};

TEST_F(ShotSocketTest, OneShotSendsTheRequestAndReadsOneFrame) {
  student->set_shot_jpeg("12345");
  EXPECT_EQ(monitor::_sb_fetch_one_shot(student->ip(), port, 480, 55, 5), "12345");
  ASSERT_TRUE(student->wait_shot_requests(1));
  EXPECT_EQ(student->shot_requests()[0].bytes, "SHOT 480 55 0\n");
}

TEST_F(ShotSocketTest, OneShotReadsOnlyTheFirstFrameOfSeveral) {
  student->set_shot_mode(peers::FakeStudent::ShotMode::Raw);
  student->set_shot_raw(peers::shot_frame("first") + peers::shot_frame("second"));
  EXPECT_EQ(monitor::_sb_fetch_one_shot(student->ip(), port, 480, 55, 5), "first");
}

TEST_F(ShotSocketTest, OneShotFailuresGiveNoFrame) {
  struct Case {
    const char* what;
    std::string raw;
  } cases[] = {
      {"wrong magic", header("JPEG", 5) + "12345"},
      {"length 0", header("SHSH", 0)},
      {"length above the limit", header("SHSH", kMax + 1) + "x"},
      {"three header bytes", "SHS"},
      {"closed inside the payload", header("SHSH", 100) + "only a part"},
  };
  student->set_shot_mode(peers::FakeStudent::ShotMode::Raw);
  for (const auto& c : cases) {
    student->set_shot_raw(c.raw);
    EXPECT_EQ(monitor::_sb_fetch_one_shot(student->ip(), port, 480, 55, 5), std::nullopt) << c.what;
  }
  student->set_shot_mode(peers::FakeStudent::ShotMode::CloseSilently);
  EXPECT_EQ(monitor::_sb_fetch_one_shot(student->ip(), port, 480, 55, 5), std::nullopt);
  // A student that accepts but never answers: no frame once the receive times out.
  student->set_shot_mode(peers::FakeStudent::ShotMode::Stall);
  EXPECT_EQ(monitor::_sb_fetch_one_shot(student->ip(), port, 480, 55, 0.3), std::nullopt);
}

TEST_F(ShotSocketTest, ATricklingStudentIsCutOffOnlyWhenTheFetchHasALimit) {
  student->set_shot_mode(peers::FakeStudent::ShotMode::Trickle);
  student->set_shot_trickle(25);
  student->set_shot_jpeg(std::string(32, 'j'));  // 40 bytes in about a second, each well within the time-out
  EXPECT_EQ(monitor::_sb_fetch_one_shot(student->ip(), port, 480, 55, 1.0), std::string(32, 'j'));
  EXPECT_EQ(monitor::_sb_fetch_one_shot(student->ip(), port, 480, 55, 1.0, 0.3), std::nullopt);
}

TEST_F(ShotSocketTest, RefusedConnection) {
  // Nobody listens at this address and port.
  const std::string nobody = peers::loopback(41);
  const int free = testsupport::held_port();
  EXPECT_EQ(monitor::_sb_fetch_one_shot(nobody, free, 480, 55, 2), std::nullopt);
  EXPECT_THROW(monitor::_sb_shot_connect(nobody, free, 480, 55, 0, 2), monitor::ShotError);
}

TEST_F(ShotSocketTest, StreamGivesSuccessiveFramesFromOneConnection) {
  student->set_shot_mode(peers::FakeStudent::ShotMode::Raw);
  // Two frames in one segment, then a broken third.
  student->set_shot_raw(peers::shot_frame("one") + peers::shot_frame("two") + header("SHSH", 9) + "tr");
  monitor::ShotSocket s = monitor::_sb_shot_connect(student->ip(), port, 1280, 65, 250, 5);
  EXPECT_EQ(monitor::_sb_shot_read_frame(s), "one");
  EXPECT_EQ(monitor::_sb_shot_read_frame(s), "two");
  EXPECT_EQ(monitor::_sb_shot_read_frame(s), std::nullopt);
  ASSERT_TRUE(student->wait_shot_requests(1));
  EXPECT_EQ(student->shot_requests()[0].bytes, "SHOT 1280 65 250\n");
}

TEST_F(ShotSocketTest, ExactReadGivesTheBytesOrNothing) {
  student->set_shot_mode(peers::FakeStudent::ShotMode::Raw);
  student->set_shot_raw("abcdef");
  monitor::ShotSocket s = monitor::_sb_shot_connect(student->ip(), port, 1, 1, 0, 5);
  EXPECT_EQ(monitor::_sb_recv_exact(s, 0), "");
  EXPECT_EQ(monitor::_sb_recv_exact(s, 4), "abcd");
  EXPECT_EQ(monitor::_sb_recv_exact(s, 4), std::nullopt);  // only two were left
}
