// The voice announcer with a recording engine (no sound device needed) and with a real child
// process that hangs: order, merging, what is dropped, the time bound, stopping.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "homework/voice.h"
#include "platform/speech.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

using homework::SpeechEngine;
using homework::VoiceAnnouncer;

namespace {

// Speaks by writing down; can be held until released to let a backlog build up.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> spoken;
  std::atomic<bool> hold{false};
  std::atomic<int> engines{0}, beeps{0};
  std::vector<std::string> said() {
    std::lock_guard<std::mutex> lk(mu);
    return spoken;
  }
};

class RecordingEngine : public SpeechEngine {
 public:
  explicit RecordingEngine(Recorder& r) : r_(r) {}
  Outcome speak(const std::string& text, int, const std::atomic<bool>& cancel, std::string*) override {
    while (r_.hold && !cancel) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> lk(r_.mu);
    r_.spoken.push_back(text);
    return Outcome::Spoken;
  }

 private:
  Recorder& r_;
};

VoiceAnnouncer::Options fast() {
  VoiceAnnouncer::Options o;
  o.min_interval_s = 0.01;
  o.speak_timeout_ms = 2000;
  return o;
}

homework::VoiceBackends recording(Recorder& r) {
  homework::VoiceBackends b;
  b.make_engine = [&r](int rate, std::string*) -> std::unique_ptr<SpeechEngine> {
    EXPECT_EQ(rate, 220);
    ++r.engines;
    return std::make_unique<RecordingEngine>(r);
  };
  b.beep = [&r] { ++r.beeps; };
  return b;
}

// The voice thread gets 5 s for what a test waits for.
bool eventually(const std::function<bool()>& f) { return testsupport::eventually(f, 5); }

}  // namespace

TEST(VoiceText, SentencesForOneAndManyNames) {
  VoiceAnnouncer v(fast(), {});
  EXPECT_EQ(v._voice_build_text({"张三"}), "张三作业已提交");
  EXPECT_EQ(v._voice_build_text({"甲", "乙", "丙"}), "甲、乙、丙作业已提交");
  EXPECT_EQ(v._voice_build_text({"甲", "乙", "丙", "丁"}), "甲、乙、丙等4位同学作业已提交");
  EXPECT_EQ(v._voice_build_text({"甲", "乙", "甲", "丙"}), "甲、乙、丙作业已提交");
  EXPECT_EQ(v._voice_build_text({"甲", "甲", "甲", "甲"}), "甲作业已提交");
  EXPECT_EQ(v._voice_build_text({"", ""}), "");
}

TEST(Voice, AnnouncesInOrderAndMergesFourWhenSixOrMoreWait) {
  Recorder r;
  VoiceAnnouncer v(fast(), recording(r));
  // Unknown and empty names are never announced and use no number.
  v.add_voice_announcement("未知学生");
  v.add_voice_announcement("  ");
  EXPECT_EQ(v.last_sequence(), 0);
  EXPECT_FALSE(v.thread_alive());
  v.add_voice_announcement(" 张三 ");
  ASSERT_TRUE(eventually([&] { return r.said().size() == 1; }));
  EXPECT_EQ(r.said()[0], "张三作业已提交");
  EXPECT_EQ(v.backend(), "engine2");
  // A backlog: the first taken is spoken alone (held), then seven wait.
  r.hold = true;
  v.add_voice_announcement("甲");
  ASSERT_TRUE(eventually([&] { return v.queue_length() == 0; }));
  for (const char* n : {"乙", "丙", "丁", "戊", "己", "庚", "辛"}) v.add_voice_announcement(n);
  r.hold = false;
  ASSERT_TRUE(eventually([&] { return r.said().size() == 6; }));
  // 乙 is taken with 6 waiting: four are merged; 己 with 2 waiting: alone, then 庚, then 辛.
  EXPECT_EQ(r.said(), (std::vector<std::string>{"张三作业已提交", "甲作业已提交", "乙、丙、丁等4位同学作业已提交",
                                                "己作业已提交", "庚作业已提交", "辛作业已提交"}));
  EXPECT_EQ(v.last_sequence(), 9);
  EXPECT_EQ(r.engines.load(), 1);
  EXPECT_EQ(r.beeps.load(), 0);
}

TEST(Voice, AFullQueueDropsAndTheDuplicateWindowIgnoresRepeats) {
  Recorder r;
  double now = 1000;
  auto o = fast();
  o.queue_max = 2;
  o.dedup_window_s = 10;
  o.clock = [&now] { return now; };
  VoiceAnnouncer v(o, recording(r));
  r.hold = true;
  v.add_voice_announcement("甲");  // taken and held
  ASSERT_TRUE(eventually([&] { return v.queue_length() == 0 && v.last_sequence() == 1; }));
  v.add_voice_announcement("乙");
  v.add_voice_announcement("丙");
  v.add_voice_announcement("丁");  // the queue holds two: dropped, its number used
  EXPECT_EQ(v.queue_length(), 2u);
  EXPECT_EQ(v.last_sequence(), 4);
  // Within the window a name is ignored, at exactly the window too; after it, accepted.
  now += 10;
  v.add_voice_announcement(" 甲");
  EXPECT_EQ(v.last_sequence(), 4);
  now += 0.5;
  r.hold = false;
  ASSERT_TRUE(eventually([&] { return r.said().size() == 3; }));
  v.add_voice_announcement("甲");
  EXPECT_EQ(v.last_sequence(), 5);
  ASSERT_TRUE(eventually([&] { return r.said().size() == 4; }));
  EXPECT_EQ(r.said(), (std::vector<std::string>{"甲作业已提交", "乙作业已提交", "丙作业已提交", "甲作业已提交"}));
  v._reset_voice_dedup();
  EXPECT_EQ(v.recent_count(), 0u);
}

TEST(Voice, WithoutAnEngineItBeepsAndWithTheDefaultWindowNothingIsRemembered) {
  std::atomic<int> beeps{0};
  homework::VoiceBackends b;
  b.make_engine = [](int, std::string* why) -> std::unique_ptr<SpeechEngine> {
    *why = "no engine here";
    return nullptr;
  };
  b.beep = [&] { ++beeps; };
  VoiceAnnouncer v(fast(), b);
  v.add_voice_announcement("张三");
  v.add_voice_announcement("张三");
  ASSERT_TRUE(eventually([&] { return beeps == 2; }));
  EXPECT_EQ(v.backend(), "beep");
  EXPECT_EQ(v.recent_count(), 0u);
}

TEST(Voice, AHungEngineIsKilledAfterTheBoundAndTheQueueGoesOn) {
  testsupport::TempDir dir;
  const std::string log = (dir / "spoken").string(), pids = (dir / "pids").string();
  // The engine writes down what it gets and its process id; the first sentence hangs.
  const std::string script = "echo $$ >> '" + pids + "'; read line; echo \"$line\" >> '" + log +
                             "'; case \"$line\" in *甲*) sleep 60;; esac";
  int made = 0;
  homework::VoiceBackends b;
  b.make_engine = [&](int, std::string*) -> std::unique_ptr<SpeechEngine> {
    ++made;
    struct Child : SpeechEngine {
      platform::SpeechProgram p;
      explicit Child(platform::SpeechProgram q) : p(std::move(q)) {}
      Outcome speak(const std::string& text, int ms, const std::atomic<bool>& cancel, std::string* why) override {
        return static_cast<Outcome>(p.speak(text, ms, why, &cancel));
      }
    };
    return std::make_unique<Child>(platform::SpeechProgram("/bin/sh", {"-c", script}));
  };
  b.beep = [] { ADD_FAILURE() << "no beep after a time-out"; };
  auto o = fast();
  o.speak_timeout_ms = 300;
  VoiceAnnouncer v(o, b);
  const auto start = std::chrono::steady_clock::now();
  v.add_voice_announcement("甲");
  v.add_voice_announcement("乙");
  ASSERT_TRUE(eventually([&] { return testsupport::read_text(log) == "甲作业已提交\n乙作业已提交\n"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(made, 2);  // the engine was given up after its time-out and made anew
  // The hung child is gone.
  const std::string first_pid = testsupport::read_text(pids).substr(0, testsupport::read_text(pids).find('\n'));
  EXPECT_NE(::kill(std::stoi(first_pid), 0), 0);
}

TEST(Voice, StoppingEndsTheWaitingThreadAtOnce) {
  Recorder r;
  VoiceAnnouncer v(fast(), recording(r));
  v.add_voice_announcement("张三");
  ASSERT_TRUE(eventually([&] { return r.said().size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  v._stop_voice_thread();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_FALSE(v.thread_alive());
  // A later announcement starts it again.
  v.add_voice_announcement("李四");
  ASSERT_TRUE(eventually([&] { return r.said().size() == 2; }));
  EXPECT_TRUE(v.thread_alive());
}
