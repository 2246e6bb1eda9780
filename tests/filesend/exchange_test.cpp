// The file and folder exchanges against fake student machines on 127.0.0.x.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "filesend/file_exchange.h"
#include "peers/fake_student.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using filesend::SendContext;
using peers::FakeStudent;

namespace {

// One fake student machine with its file receiver, and the console's side of the guard.
class FileExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    student = std::make_unique<FakeStudent>(peers::loopback(2 + ::testing::UnitTest::GetInstance()->random_seed() % 3));
    port = peers::free_port_on({student->ip()});
    ASSERT_TRUE(student->listen_file_transfer(port));
    ctx.port = port;
    ctx.guard = &guard;
    ctx.timings.retry_delay_s = 0;
    ctx.timings.unreachable_note_s = 0;
    ctx.timings.error_note_s = 0;
    ctx.timings.first_reply_s = 1;
    ctx.timings.final_reply_s = 1;
    label.show = [this](const std::string& t) { shown.push_back(t); };
    label.hold = [](double) {};
  }
  fs::path file(const std::string& name, std::size_t size, char fill = 'x') {
    fs::create_directories((dir / name).parent_path());
    testsupport::write_text(dir / name, std::string(size, fill));
    return dir / name;
  }
  std::vector<FakeStudent::FileItem> items(std::size_t n) {
    student->wait_file_items(n, 5);
    return student->file_items();
  }

  testsupport::TempDir dir;
  std::unique_ptr<FakeStudent> student;
  int port = 0;
  std::mutex lock;
  std::set<std::string> active;
  filesend::TransferGuard guard{lock, active};
  SendContext ctx;
  filesend::ProgressLabel label;
  std::vector<std::string> shown;
};

}  // namespace

TEST_F(FileExchange, OneFileByteForByteWithProgress) {
  std::string content;
  for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
  testsupport::write_text(dir / "作业.docx", content);
  ctx.progress = &label;
  EXPECT_TRUE(filesend::send_file_over_network(ctx, dir / "作业.docx", student->ip(), "D:/作业"));
  auto got = items(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].command, "SEND_FILE");
  EXPECT_EQ(got[0].meta, R"({"file_name": "\u4f5c\u4e1a.docx", "file_size": 10000, "dest_path": "D:\\\u4f5c\u4e1a\\"})");
  EXPECT_EQ(got[0].data, content);
  EXPECT_EQ(shown, (std::vector<std::string>{"正在发送: 作业.docx (41.0%)", "正在发送: 作业.docx (81.9%)",
                                             "正在发送: 作业.docx (100.0%)"}));
  EXPECT_TRUE(active.empty());
}

TEST_F(FileExchange, EmptyFileCustomNameAndDestinations) {
  auto f = file("empty.bin", 0);
  EXPECT_TRUE(filesend::send_file_over_network(ctx, f, student->ip(), "", "新名字.bin"));
  EXPECT_TRUE(filesend::send_file_over_network(ctx, f, student->ip(), "D:\\作业\\", ""));
  auto got = items(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].meta, R"({"file_name": "\u65b0\u540d\u5b57.bin", "file_size": 0, "dest_path": "\\"})");
  EXPECT_EQ(got[1].meta, R"({"file_name": "empty.bin", "file_size": 0, "dest_path": "D:\\\u4f5c\u4e1a\\"})");
  EXPECT_EQ(got[0].data, "");
  EXPECT_EQ(student->file_connections(), 2);
}

TEST_F(FileExchange, FinalReplies) {
  struct Case {
    std::string final_reply;
    bool stall;
    bool expected;
  };
  const Case cases[] = {
      {"FILE_RECEIVED", false, true},
      {"FILE_RECEIVED\n", false, false},  // compared exactly
      {"ERROR", false, false},
      {"", false, true},                  // no final answer in time: taken as sent
      {"FILE_RECEIVED", true, false},     // no first answer in time
  };
  auto f = file("a.txt", 100);
  for (const auto& c : cases) {
    FakeStudent::FileScript s;
    s.final_reply = c.final_reply;
    s.stall = c.stall;
    student->set_file_script(s);
    EXPECT_EQ(filesend::send_file_over_network(ctx, f, student->ip(), "D:/"), c.expected) << c.final_reply << c.stall;
    EXPECT_TRUE(active.empty());
  }
}

TEST_F(FileExchange, StudentNotListening) {
  auto f = file("a.txt", 10);
  ctx.progress = &label;
  ctx.port = peers::free_port_on({student->ip()});
  EXPECT_FALSE(filesend::send_file_over_network(ctx, f, student->ip(), "D:/"));
  EXPECT_EQ(shown, (std::vector<std::string>{"正在发送: a.txt 到 " + student->ip() + "（未启动学生端）"}));
  EXPECT_EQ(student->file_connections(), 0);
}

TEST_F(FileExchange, GuardAndCancel) {
  auto f = file("a.txt", 10);
  active.insert(student->ip());  // an exchange to this machine is running
  EXPECT_FALSE(filesend::send_individual_file(ctx, f, student->ip(), "D:/"));
  EXPECT_EQ(active.count(student->ip()), 1u);  // the running exchange keeps its entry
  active.clear();

  ctx.cancel = std::make_shared<filesend::CancelFlag>();
  ctx.cancel->set();
  EXPECT_FALSE(filesend::send_file_over_network(ctx, f, student->ip(), "D:/"));
  EXPECT_FALSE(filesend::send_individual_file(ctx, f, student->ip(), "D:/"));
  EXPECT_TRUE(active.empty());
  EXPECT_FALSE(filesend::send_folder_over_network(ctx, dir.path(), student->ip(), "D:/"));
  EXPECT_EQ(student->file_connections(), 0);
}

TEST_F(FileExchange, CancelDuringTheStream) {
  auto f = file("big.bin", 1 << 20);
  ctx.cancel = std::make_shared<filesend::CancelFlag>();
  int pieces = 0;
  label.show = [&](const std::string&) {
    if (++pieces == 3) ctx.cancel->set();
  };
  ctx.progress = &label;
  EXPECT_FALSE(filesend::send_file_over_network(ctx, f, student->ip(), "D:/"));
  EXPECT_EQ(pieces, 3);
}

TEST_F(FileExchange, FolderTreeOverOneConnection) {
  const fs::path top = dir / "A1B2C3D4第1组";
  file("A1B2C3D4第1组/a.txt", 5, 'a');
  file("A1B2C3D4第1组/img/b.png", 7, 'b');
  fs::create_directories(top / "空");
  filesend::NameOptions names;
  names.remove_student_id = true;
  EXPECT_TRUE(filesend::send_folder_over_network(ctx, top, student->ip(), "D:/作业", names));
  auto got = items(6);
  ASSERT_EQ(got.size(), 6u);
  for (auto& i : got) EXPECT_EQ(i.connection, 1);
  EXPECT_EQ(got[0].command, "CHECK_STATUS");
  EXPECT_EQ(got[1].meta, R"({"dir_name": "\u7b2c1\u7ec4", "dest_path": "D:\\\u4f5c\u4e1a\\"})");
  // The rest in listing order, each subfolder's content right after its command.
  std::set<std::string> metas;
  for (std::size_t i = 2; i < got.size(); ++i) {
    metas.insert(got[i].meta);
    if (got[i].meta.find("\"img\"") != std::string::npos) {
      ASSERT_LT(i + 1, got.size());
      EXPECT_EQ(got[i + 1].meta, R"({"file_name": "b.png", "file_size": 7, "dest_path": "D:\\\u4f5c\u4e1a\\\u7b2c1\u7ec4\\img\\"})");
      EXPECT_EQ(got[i + 1].data, "bbbbbbb");
    }
  }
  EXPECT_EQ(metas, (std::set<std::string>{
                       R"({"file_name": "a.txt", "file_size": 5, "dest_path": "D:\\\u4f5c\u4e1a\\\u7b2c1\u7ec4\\"})",
                       R"({"dir_name": "img", "dest_path": "D:\\\u4f5c\u4e1a\\\u7b2c1\u7ec4"})",
                       R"({"file_name": "b.png", "file_size": 7, "dest_path": "D:\\\u4f5c\u4e1a\\\u7b2c1\u7ec4\\img\\"})",
                       R"({"dir_name": "\u7a7a", "dest_path": "D:\\\u4f5c\u4e1a\\\u7b2c1\u7ec4"})"}));
}

TEST_F(FileExchange, FolderRefusals) {
  file("班/a.txt", 3);
  file("班/sub/b.txt", 3);
  ctx.progress = &label;
  {  // the probe is answered with another word: nothing else is sent
    FakeStudent::FileScript s;
    s.probe_reply = "BUSY";
    student->set_file_script(s);
    EXPECT_FALSE(filesend::send_folder_over_network(ctx, dir / "班", student->ip(), "D:/"));
    auto got = items(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, "CHECK_STATUS");
    EXPECT_EQ(shown, (std::vector<std::string>{"正在发送: 班 到 " + student->ip() + "（未启动学生端）"}));
  }
  {  // a refused subfolder: its content is skipped, the rest still goes
    FakeStudent::FileScript s;
    s.refuse_dirs = {"sub"};
    student->set_file_script(s);
    EXPECT_FALSE(filesend::send_folder_over_network(ctx, dir / "班", student->ip(), "D:/"));
    auto got = items(5);
    std::vector<std::string> commands;
    for (std::size_t i = 1; i < got.size(); ++i) commands.push_back(got[i].command + " " + got[i].answer);
    EXPECT_EQ(got.size(), 5u);
    std::multiset<std::string> as_set(commands.begin(), commands.end());
    EXPECT_EQ(as_set, (std::multiset<std::string>{"CHECK_STATUS READY_TO_RECEIVE", "SEND_DIRECTORY DIR_CREATED",
                                                  "SEND_DIRECTORY ERROR", "SEND_FILE FILE_RECEIVED"}));
  }
  {  // the top folder refused: nothing of its content is sent
    FakeStudent::FileScript s;
    s.refuse_dirs = {"班"};
    student->set_file_script(s);
    const std::size_t before = student->file_items().size();
    EXPECT_FALSE(filesend::send_folder_over_network(ctx, dir / "班", student->ip(), "D:/"));
    auto got = items(before + 2);
    EXPECT_EQ(got.size(), before + 2);
  }
}

TEST_F(FileExchange, EmptyFolderAndLinkLoop) {
  fs::create_directories(dir / "空");
  EXPECT_TRUE(filesend::send_folder_over_network(ctx, dir / "空", student->ip(), "D:/"));
  EXPECT_EQ(items(2).size(), 2u);
  // A link back to the folder itself is not followed round and round.
  file("环/a.txt", 1);
  fs::create_directory_symlink(dir / "环", dir / "环" / "回");
  EXPECT_FALSE(filesend::send_folder_over_network(ctx, dir / "环", student->ip(), "D:/"));
}

TEST(StudentPaths, JoinParentAndFolder) {
  EXPECT_EQ(filesend::student_folder("D:/作业"), "D:\\作业\\");
  EXPECT_EQ(filesend::student_folder("D:\\作业\\"), "D:\\作业\\");
  EXPECT_EQ(filesend::student_folder(""), "\\");
  EXPECT_EQ(filesend::student_join("D:\\作业\\", "a"), "D:\\作业\\a");
  EXPECT_EQ(filesend::student_join("D:\\作业", "a"), "D:\\作业\\a");
  EXPECT_EQ(filesend::student_parent("D:\\作业\\第1组\\img\\"), "D:\\作业\\第1组");
  EXPECT_EQ(filesend::student_parent("D:\\img\\"), "D:\\");
}
