// The whole upload exchange against fake student machines on 127.0.0.x: the status server's
// hand-off, the queue's places and "GO", single files and folder trees with every reply checked
// byte for byte, the stored files, the size limits and every refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "homework/grades.h"
#include "homework/leftovers.h"
#include "homework/sender_index.h"
#include "homework/upload_fixture.h"
#include "net/socket.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using homeworktest::file_header;
using homeworktest::header;
using homeworktest::Submitter;
using testsupport::read_text;
using testsupport::write_text;

namespace {

std::string bytes_of(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

// Files and folders below `root`, as "relative path" or "relative path/" for folders.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

class Upload : public homeworktest::UploadTest {
 protected:
  // One submission that gets "GO": the connection, ready for the header.
  std::unique_ptr<Submitter> go(const std::string& ip, const std::string& with_word = "") {
    auto s = std::make_unique<Submitter>(ip, port);
    s->send("SUBMIT_HOMEWORK" + with_word);
    EXPECT_EQ(s->places(), std::vector<int>{0});
    return s;
  }
  // One whole single-file submission from `ip`.
  void send_file(const std::string& ip, const std::string& name, const std::string& data) {
    auto s = go(ip);
    s->send(file_header(name, data.size()));
    EXPECT_EQ(s->expect("READY"), "READY");
    s->send(data);
    EXPECT_EQ(s->rest(), "SUCCESS") << ip << " " << name;
  }
};

}  // namespace

TEST_F(Upload, ASingleFileIsStoredUnderTheSeatAndNameAndAnnounced) {
  settings("voice_enabled = yes\n");
  roster["127.0.0.2"] = {"张三", "05"};
  start();
  const std::string data = bytes_of(100000, 'a');
  auto s = go("127.0.0.2");
  s->send(file_header("D:\\作业\\第一课.docx", data.size()));
  EXPECT_EQ(s->expect("READY"), "READY");
  s->send(data);
  EXPECT_EQ(s->rest(), "SUCCESS");
  EXPECT_TRUE(read_text(storage() / "05_张三.docx") == data);
  EXPECT_EQ(tree(storage()), std::vector<std::string>{"05_张三.docx"});  // no temporary left
  EXPECT_EQ(marked(), std::vector<std::string>{"05"});
  EXPECT_EQ(announced(), std::vector<std::string>{"张三"});

  // The header with the request word in one write, an empty file, the name parts in order.
  settings("classroom_name_enabled = true\nclassroom_name = 机房2\ntime_enabled = 1\nip_enabled = on\n");
  s = go("127.0.0.2", " " + file_header("空.txt", 0));
  EXPECT_EQ(s->rest(), "READYSUCCESS");
  EXPECT_EQ(read_text(storage() / "机房2_2025-03-14-0935_127.0.0.2_05_张三.txt"), "");
  EXPECT_EQ(announced().size(), 1u);  // voice off now
}

TEST_F(Upload, MachinesOutsideTheRosterNeverOverwriteEachOther) {
  settings();
  start();
  for (int n : {3, 4}) {
    auto s = go("127.0.0.1" + std::to_string(n));
    s->send(file_header("a.txt", 2));
    EXPECT_EQ(s->expect("READY"), "READY");
    s->send("x" + std::to_string(n));
    EXPECT_EQ(s->rest(), "SUCCESS");
  }
  EXPECT_EQ(read_text(storage() / "00_未知学生_127.0.0.13.txt"), "x3");
  EXPECT_EQ(read_text(storage() / "00_未知学生_127.0.0.14.txt"), "x4");
  EXPECT_TRUE(marked() == std::vector<std::string>({"00", "00"}));
}

TEST_F(Upload, ASentNameIsKeptExactlyAndStaysItsSendersOwn) {
  settings("force_rename = false\n");
  roster["127.0.0.2"] = {"张伟", "01"};
  roster["127.0.0.3"] = {"李四", "02"};
  start();
  const std::string index(homework::kSenderIndexName);
  // Stored under exactly the sent name: the grade cut from its end is the grade sent.
  send_file("127.0.0.2", "01_张伟_95.xlsx", "first");
  EXPECT_EQ(tree(storage()), (std::vector<std::string>{index, "01_张伟_95.xlsx"}));
  EXPECT_EQ(homework::extract_grade_from_name(homework::base_name_of("01_张伟_95.xlsx"), -1, -2), "95");

  // Another machine sending that name: its file waits in its own subfolder, both stay whole.
  testing::internal::CaptureStdout();
  send_file("127.0.0.3", "01_张伟_95.xlsx", "other");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[教师端调试] 同名文件已存在，另存到: " +
                                                         (storage() / "同名_127.0.0.3" / "01_张伟_95.xlsx").string()),
            std::string::npos);
  EXPECT_EQ(read_text(storage() / "01_张伟_95.xlsx"), "first");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.3" / "01_张伟_95.xlsx"), "other");

  // After a restart, each machine's resubmission replaces its own file and nothing else.
  server.reset();
  queue.reset();
  start();
  send_file("127.0.0.2", "01_张伟_95.xlsx", "second");
  send_file("127.0.0.3", "01_张伟_95.xlsx", "other 2");
  EXPECT_EQ(read_text(storage() / "01_张伟_95.xlsx"), "second");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.3" / "01_张伟_95.xlsx"), "other 2");
  EXPECT_EQ(tree(storage()), (std::vector<std::string>{index, "01_张伟_95.xlsx", "同名_127.0.0.3/",
                                                       "同名_127.0.0.3/01_张伟_95.xlsx"}));

  // A stored file the teacher has changed since is no longer the machine's to replace.
  write_text(storage() / "01_张伟_95.xlsx", "teacher's");
  fs::last_write_time(storage() / "01_张伟_95.xlsx", fs::last_write_time(storage() / "01_张伟_95.xlsx") - std::chrono::hours(1));
  send_file("127.0.0.2", "01_张伟_95.xlsx", "third");
  EXPECT_EQ(read_text(storage() / "01_张伟_95.xlsx"), "teacher's");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.2" / "01_张伟_95.xlsx"), "third");

  // A file with no record of its sender (the teacher's, an older one) and the index itself are
  // never overwritten by a sent name.
  const std::string index_text = read_text(storage() / index);
  write_text(storage() / "第二课 作业.tar.gz", "teacher");
  send_file("127.0.0.2", "第二课 作业.tar.gz", "y");
  send_file("127.0.0.2", index, "{}");
  EXPECT_EQ(read_text(storage() / "第二课 作业.tar.gz"), "teacher");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.2" / "第二课 作业.tar.gz"), "y");
  send_file("127.0.0.2", "第二课 作业.tar.gz", "y 2");  // its own file in its subfolder
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.2" / "第二课 作业.tar.gz"), "y 2");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.2" / index), "{}");
  EXPECT_EQ(read_text(storage() / index), index_text);

  // An index that cannot be read knows no sender: nothing stored is overwritten.
  send_file("127.0.0.3", "新.txt", "1");
  write_text(storage() / index, "{not json");
  send_file("127.0.0.3", "新.txt", "2");
  EXPECT_EQ(read_text(storage() / "新.txt"), "1");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.3" / "新.txt"), "2");

  // A renamed upload replaces what stood under its name, which then is nobody's to resubmit.
  send_file("127.0.0.2", "02_李四.docx", "mine");
  EXPECT_EQ(read_text(storage() / "02_李四.docx"), "mine");
  settings("force_rename = true\n");
  send_file("127.0.0.3", "x.docx", "renamed");
  EXPECT_EQ(read_text(storage() / "02_李四.docx"), "renamed");
  settings("force_rename = false\n");
  send_file("127.0.0.2", "02_李四.docx", "mine again");
  EXPECT_EQ(read_text(storage() / "02_李四.docx"), "renamed");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.2" / "02_李四.docx"), "mine again");
  EXPECT_EQ(marked().size(), 13u);
}

TEST_F(Upload, AShortOrFailedUploadKeepsTheEarlierSubmission) {
  settings();
  roster["127.0.0.2"] = {"张三", "05"};
  io_timeout_s = 0.5;
  start();
  write_text(storage() / "05_张三.docx", "good");
  // The stream ends early: "ERROR", the earlier file stays, no temporary is left.
  auto s = go("127.0.0.2");
  s->send(file_header("x.docx", 10));
  EXPECT_EQ(s->expect("READY"), "READY");
  s->send("short");
  s->end_writing();
  EXPECT_EQ(s->rest(), "ERROR");
  // A student that stops sending: the time-out reply.
  s = go("127.0.0.2");
  s->send(file_header("x.docx", 10));
  EXPECT_EQ(s->expect("READY"), "READY");
  s->send("abc");
  EXPECT_EQ(s->rest(), "ERROR:连接超时，请重新提交");
  EXPECT_EQ(tree(storage()), std::vector<std::string>{"05_张三.docx"});
  EXPECT_EQ(read_text(storage() / "05_张三.docx"), "good");
  EXPECT_TRUE(marked().empty());
}

TEST_F(Upload, EveryRefusalOfTheHeaderIsAnsweredAfterReady) {
  struct Case {
    std::string settings, header;
    bool end_after_header;
    std::string reply;
  } cases[] = {
      {"", "no separator", true, "READYERROR:数据格式错误"},
      {"", "12:{\"type\": fi}", false, "READYERROR:JSON解析错误"},
      {"", "12:{\"type\": \"file\"", true, "READYERROR:JSON解析错误"},
      {"", header("{\"type\": \"picture\", \"name\": \"a.png\", \"size\": 1}"), false, "READYERROR:未知的文件类型"},
      {"", header("[1, 2]"), false, "READYERROR:处理作业提交时发生错误"},
      {"", header("{\"type\": \"file\", \"name\": \"a\", \"size\": \"12\"}"), false, "READYERROR:处理作业提交时发生错误"},
      {"", header("{\"type\": \"file\", \"name\": \"a\", \"size\": -1}"), false, "READYERROR:处理作业提交时发生错误"},
      {"", header("{\"type\": \"file\", \"name\": \"a\", \"size\": 1.5}"), false, "READYERROR:处理作业提交时发生错误"},
      {"", "5:{\"name\": \"\xff\"}", false, "ERROR:处理作业提交时发生错误"},
      {"force_rename = no\n", file_header("..", 1), false, "READYERROR:数据格式错误"},
      {"force_rename = no\n", file_header("a/b.txt", 1), false, "READYERROR:数据格式错误"},
      {"force_rename = no\n", file_header("c:x.txt", 1), false, "READYERROR:数据格式错误"},
      {"size_limit_enabled = yes\nsize_limit = 0\n", file_header("a.txt", 1), false,
       "READYERROR:文件大小限制为0MB，不能发送文件或文件夹"},
      {"size_limit_enabled = yes\nsize_limit = 0\n", header("{\"type\": \"folder\", \"name\": \"f\"}"), false,
       "READYERROR:文件大小限制为0MB，不能发送文件或文件夹"},
      {"size_limit_enabled = yes\nsize_limit = 0.001\n", file_header("a.txt", 1049), false,
       "READYERROR:文件大小超过限制 0.001 MB"},
      {"size_limit_enabled = yes\nsize_limit = 10\n", file_header("a.txt", 10 * 1024 * 1024 + 1), false,
       "READYERROR:文件大小超过限制 10.0 MB"},
  };
  settings();
  start();
  int n = 2;
  for (const auto& c : cases) {
    settings(c.settings);
    auto s = go("127.0.0." + std::to_string(n++));
    s->send(c.header);
    if (c.end_after_header) s->end_writing();
    EXPECT_EQ(s->rest(), c.reply) << c.header;
  }
  EXPECT_TRUE(!fs::exists(storage()) || fs::is_empty(storage()));
  EXPECT_TRUE(marked().empty());

  // No settings at all: the only reply.
  fs::remove(dir / "config" / "homework_submit.ini");
  auto s = go("127.0.0.2");
  EXPECT_EQ(s->rest(), "ERROR:未找到作业提交设置");
}

TEST_F(Upload, ASizeAtTheLimitPasses) {
  settings("size_limit_enabled = yes\nsize_limit = 0.001\n");
  start();
  auto s = go("127.0.0.2");
  const std::string data = bytes_of(1048, 'q');  // 0.001 MB is 1048.576 bytes
  s->send(file_header("a.bin", data.size()));
  EXPECT_EQ(s->expect("READY"), "READY");
  s->send(data);
  EXPECT_EQ(s->rest(), "SUCCESS");
  EXPECT_TRUE(read_text(storage() / "00_未知学生_127.0.0.2.bin") == data);
}

TEST_F(Upload, AFolderTreeItemByItem) {
  settings("size_limit_enabled = yes\nsize_limit = 1\nvoice_enabled = true\n");
  roster["127.0.0.3"] = {"李四", "07"};
  start();
  auto s = go("127.0.0.3");
  s->send(header("{\"type\": \"folder\", \"name\": \"作业\", \"size\": 0}"));
  EXPECT_EQ(s->expect("READY"), "READY");
  s->send("{\"file_count\": 9, \"dir_count\": 1}\n");
  EXPECT_EQ(s->expect("READY"), "READY");
  s->send("DIR:图片\\2025\n");
  EXPECT_EQ(s->expect("READYDIR_CREATED"), "READYDIR_CREATED");
  const std::string big = bytes_of(300000, 'b');
  s->send("图片\\2025\\a.png:" + std::to_string(big.size()) + "\n");
  EXPECT_EQ(s->expect("READY"), "READY");
  s->send(big);
  EXPECT_EQ(s->expect("FILE_RECEIVED"), "FILE_RECEIVED");
  s->send(" 说明.txt: 0 \n");
  EXPECT_EQ(s->expect("READYFILE_RECEIVED"), "READYFILE_RECEIVED");
  s->send("sub/./x*?.txt:3\n");
  EXPECT_EQ(s->expect("READY"), "READY");
  s->send("xyz");
  EXPECT_EQ(s->expect("FILE_RECEIVED"), "FILE_RECEIVED");
  s->send("FOLDER_COMPLETE\n");
  EXPECT_EQ(s->rest(), "SUCCESS");
  const fs::path root = storage() / "07_李四";
  EXPECT_EQ(tree(root), (std::vector<std::string>{"sub/", "sub/x__.txt", "图片/", "图片/2025/", "图片/2025/a.png", "说明.txt"}));
  EXPECT_TRUE(read_text(root / "图片" / "2025" / "a.png") == big);
  EXPECT_EQ(marked(), std::vector<std::string>{"07"});
  EXPECT_EQ(announced(), std::vector<std::string>{"李四"});

  // A stream that ends cleanly between items is a complete folder.
  s = go("127.0.0.3");
  s->send(header("{\"type\": \"folder\"}"));
  EXPECT_EQ(s->expect("READY"), "READY");
  s->send("{}\n");
  EXPECT_EQ(s->expect("READY"), "READY");
  s->send("b.txt:1\n");
  EXPECT_EQ(s->expect("READY"), "READY");
  s->send("1");
  EXPECT_EQ(s->expect("FILE_RECEIVED"), "FILE_RECEIVED");
  s->end_writing();
  EXPECT_EQ(s->rest(), "SUCCESS");
  EXPECT_EQ(read_text(root / "b.txt"), "1");
}

TEST_F(Upload, EveryRefusalInsideAFolder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> steps;  // sent, expected reply
    std::string last_reply;
  } cases[] = {
      {{{"not json\n", ""}}, "ERROR:JSON解析错误"},
      {{{"{}\n", "READY"}, {"bare word\n", ""}}, "ERROR:头部格式错误"},
      {{{"{}\n", "READY"}, {"../up.txt:1\n", ""}}, "ERROR:头部格式错误"},
      {{{"{}\n", "READY"}, {"/etc/x:1\n", ""}}, "ERROR:头部格式错误"},
      {{{"{}\n", "READY"}, {"DIR:a\\..\\..\\b\n", ""}}, "ERROR:头部格式错误"},
      {{{"{}\n", "READY"}, {"DIR:c:\\x\n", ""}}, "ERROR:头部格式错误"},
      {{{"{}\n", "READY"}, {"a.txt:abc\n", ""}}, "ERROR"},
      {{{"{}\n", "READY"}, {"a.txt:-4\n", ""}}, "ERROR"},
      {{{"{}\n", "READY"}, {"大.bin:2000000\n", ""}}, "ERROR:文件夹中的文件 大.bin 大小超过限制 1.0 MB"},
      {{{"{}\n", "READY"}, {"\xff\xfe:1\n", ""}}, "ERROR"},
      {{{"{}\n", "READY"}, {std::string(20000, 'z') + "\n", ""}}, "ERROR:头部格式错误"},
      // The last file arrives short: never "SUCCESS".
      {{{"{}\n", "READY"}, {"ok.txt:1\n", "READY"}, {"1", "FILE_RECEIVED"}, {"cut.txt:5\n", "READY"}, {"12", ""}},
       "ERROR"},
  };
  settings("size_limit_enabled = yes\nsize_limit = 1\n");
  start();
  int n = 2;
  for (const auto& c : cases) {
    auto s = go("127.0.0." + std::to_string(n++));
    s->send(header("{\"type\": \"folder\", \"name\": \"f\"}"));
    EXPECT_EQ(s->expect("READY"), "READY");
    for (const auto& [sent, reply] : c.steps) {
      s->send(sent);
      if (!reply.empty()) { EXPECT_EQ(s->expect(reply), reply) << sent; }
    }
    s->end_writing();
    EXPECT_EQ(s->rest(), c.last_reply) << c.steps.back().first.substr(0, 40);
  }
  EXPECT_TRUE(marked().empty());
  // Nothing outside the submissions' folders, no temporaries.
  for (auto& e : fs::recursive_directory_iterator(storage())) {
    const std::string rel = fs::relative(e.path(), storage()).string();
    EXPECT_EQ(rel.rfind("00_未知学生_127.0.0.", 0), 0u) << rel;
    EXPECT_FALSE(platform::is_marked_temp_name(e.path().filename().string())) << rel;
  }
  EXPECT_FALSE(fs::exists(dir / "up.txt"));
  EXPECT_EQ(read_text(storage() / "00_未知学生_127.0.0.13" / "ok.txt"), "1");
  EXPECT_FALSE(fs::exists(storage() / "00_未知学生_127.0.0.13" / "cut.txt"));
}

// The pace rule on a clock of the test's own: the first moment at which the last 60 s would
// hold fewer than 16 KiB if nothing more moved.
TEST(UploadPace, ARealUploadIsNeverCutAndATrickleIsCutAfterItsFirstShortWindow) {
  using homework::UploadPace;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const UploadPace::Clock::time_point t0{};
  struct Case {
    const char* what;
    milliseconds every;
    std::int64_t piece;
    seconds cut_at;  // 0: never within the ten minutes
  };
  const Case cases[] = {
      {"100 KiB/s in pieces of 4096", milliseconds(40), 4096, seconds(0)},
      {"16 bytes each millisecond", milliseconds(1), 16, seconds(0)},
      {"one byte every 29 s", seconds(29), 1, seconds(60)},
      {"15 KiB each minute", seconds(60), 15 * 1024, seconds(60)},
      {"15 KiB every 30 s: every minute holds two", seconds(30), 15 * 1024, seconds(0)},
  };
  for (const Case& c : cases) {
    UploadPace pace(homework::kUploadPaceWindow, homework::kUploadPaceMinBytes, t0);
    seconds cut{0};
    for (auto now = t0; now < t0 + seconds(600); now += c.every) {
      if (now > pace.deadline()) {
        cut = std::chrono::duration_cast<seconds>(pace.deadline() - t0);
        break;
      }
      pace.moved(c.piece, now);
    }
    EXPECT_EQ(cut.count(), c.cut_at.count()) << c.what;
  }
  // A burst, then silence: the window after the oldest of the last 16 KiB runs out.
  UploadPace pace(homework::kUploadPaceWindow, homework::kUploadPaceMinBytes, t0);
  pace.moved(10 * 1024, t0 + seconds(5));
  pace.moved(10 * 1024, t0 + seconds(10));
  EXPECT_TRUE(pace.deadline() == t0 + seconds(65));
}

namespace {

// A sent name of exactly `bytes` bytes: Chinese characters, then letters, then ".docx".
std::string name_of_bytes(std::size_t bytes) {
  std::string s;
  while (s.size() + 3 + 5 <= bytes) s += "作";
  while (s.size() + 5 < bytes) s += "a";
  return s + ".docx";
}

}  // namespace

TEST_F(Upload, NamesUpToTheFileSystemsLimitAreStoredAndALongerOneIsAnswered) {
  settings("force_rename = false\n");
  start();
  for (std::size_t bytes : {244u, 250u, 255u}) {
    const std::string name = name_of_bytes(bytes);
    ASSERT_EQ(name.size(), bytes);
    send_file("127.0.0.2", name, "mine " + std::to_string(bytes));
    EXPECT_EQ(read_text(storage() / name), "mine " + std::to_string(bytes));
    // Another machine's file of that name waits in its own folder.
    send_file("127.0.0.3", name, "other");
    EXPECT_EQ(read_text(storage() / "同名_127.0.0.3" / name), "other");
  }
  // One byte more than a name may have: the student machine is told, the log says why.
  testing::internal::CaptureStdout();
  auto s = go("127.0.0.2");
  const std::string too_long = name_of_bytes(256);
  s->send(file_header(too_long, 4));
  EXPECT_EQ(s->expect("READY"), "READY");
  s->send("data");
  EXPECT_EQ(s->rest(), "ERROR:处理作业提交时发生错误");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[教师端调试] 作业保存失败: "), std::string::npos) << out;
  EXPECT_NE(out.find("File name too long"), std::string::npos) << out;
  EXPECT_EQ(out.find("网络错误"), std::string::npos) << out;
  // Nothing but what was stored, and no temporary.
  EXPECT_EQ(tree(storage()).size(), 1u + 3u + 1u + 3u);
  for (const auto& e : tree(storage())) EXPECT_EQ(e.find(':'), std::string::npos) << e;
  EXPECT_EQ(marked().size(), 6u);
}

TEST_F(Upload, SentNamesThatSquatTheSetAsideFoldersAreSetAsideThemselves) {
  settings("force_rename = false\n");
  start();
  // A machine sends its own set-aside folder's name, and another machine's: both go into the
  // sender's own folder, and the machine's later set-asides still work.
  send_file("127.0.0.10", "同名_127.0.0.10", "squat");
  send_file("127.0.0.10", "同名_127.0.0.11", "squat 2");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.10" / "同名_127.0.0.10"), "squat");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.10" / "同名_127.0.0.11"), "squat 2");
  send_file("127.0.0.11", "a.txt", "first");
  send_file("127.0.0.10", "a.txt", "second");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.10" / "a.txt"), "second");

  // Files stored under such names earlier (by an older console, or the teacher): the set-aside
  // goes to the first of "_2", "_3" … that is a folder or free, and stays there.
  write_text(storage() / "同名_127.0.0.12", "old squat");
  write_text(storage() / "同名_127.0.0.12_2", "old squat 2");
  send_file("127.0.0.12", "a.txt", "third");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.12_3" / "a.txt"), "third");
  send_file("127.0.0.12", "a.txt", "third again");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.12_3" / "a.txt"), "third again");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.12"), "old squat");
  EXPECT_EQ(read_text(storage() / "a.txt"), "first");

  // A set-aside that cannot be stored (a folder stands under the name) is answered all the same.
  fs::create_directories(storage() / "同名_127.0.0.13" / "a.txt");
  auto s = go("127.0.0.13");
  s->send(file_header("a.txt", 1));
  EXPECT_EQ(s->expect("READY"), "READY");
  s->send("x");
  EXPECT_EQ(s->rest(), "ERROR:处理作业提交时发生错误");
  EXPECT_TRUE(fs::is_directory(storage() / "同名_127.0.0.13" / "a.txt"));
}

TEST_F(Upload, ASentNameThatLooksLikeATemporaryIsStoredAndNoSweepTakesIt) {
  settings("force_rename = false\n");
  start();
  send_file("127.0.0.2", ".报告.docx.tmp.abc123", "report");
  send_file("127.0.0.3", ".报告.docx.tmp.abc123", "other");  // set aside
  // What a killed upload leaves, in the storage folder and in a set-aside folder.
  const auto killed = testsupport::leave_killed_write(storage() / "05_张三.docx");
  const auto killed_aside = testsupport::leave_killed_write(storage() / "同名_127.0.0.3" / "b.docx");
  for (const fs::path& p : {storage() / ".报告.docx.tmp.abc123", storage() / "同名_127.0.0.3" / ".报告.docx.tmp.abc123"})
    testsupport::age_file(p, 600);
  // The console's own temporaries here are short and carry a ":", which no sent name holds.
  for (const fs::path& p : {killed, killed_aside}) {
    EXPECT_TRUE(platform::is_marked_temp_name(p.filename().string())) << p;
    EXPECT_NE(p.filename().string().find(':'), std::string::npos) << p;
  }
  // Ten minutes later, the start-up sweep.
  EXPECT_EQ(homework::sweep_homework_leftovers(dir.path()), 2);
  EXPECT_EQ(read_text(storage() / ".报告.docx.tmp.abc123"), "report");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.3" / ".报告.docx.tmp.abc123"), "other");
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(killed_aside));
}

TEST_F(Upload, AnIndexLargerThanItsFolderCouldNeedIsUnreadableAndRewritten) {
  settings("force_rename = false\n");
  start();
  send_file("127.0.0.2", "a.txt", "mine");
  const fs::path index = storage() / std::string(homework::kSenderIndexName);
  // Valid JSON that names the file as 127.0.0.2's, padded far past 64 KiB plus 1 KiB for each
  // of the folder's two entries.
  text::Json j = text::Json::parse(read_text(index));
  for (int i = 0; i < 3000; ++i) j["填充" + std::to_string(i)] = {{"address", "127.0.0.9"}, {"file", std::string(40, '0')}};
  write_text(index, j.dump());
  ASSERT_GT(fs::file_size(index), 64u * 1024 + 2 * 1024);
  // Counted as unreadable: the resubmission overwrites nothing and is set aside.
  send_file("127.0.0.2", "a.txt", "again");
  EXPECT_EQ(read_text(storage() / "a.txt"), "mine");
  EXPECT_EQ(read_text(storage() / "同名_127.0.0.2" / "a.txt"), "again");
  // Rewritten by that upload: small again, and what it records holds from now on.
  EXPECT_LT(fs::file_size(index), 4096u);
  send_file("127.0.0.2", "b.txt", "b");
  send_file("127.0.0.2", "b.txt", "b 2");
  EXPECT_EQ(read_text(storage() / "b.txt"), "b 2");
}
