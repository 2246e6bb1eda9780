// The file and folder exchanges against fake student machines on 127.0.0.x.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <mutex>
#include <set>

#include "support/ports.h"
#include "filesend/file_exchange.h"
#include "peers/fake_student.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using filesend::SendContext;
using filesend::SendResult;
using peers::FakeStudent;

namespace {

// One fake student machine with its file receiver, and the console's side of the guard.
class FileExchange : public ::testing::Test {
 protected:
  // Every test gets its own fake student, port, guard and context, so nothing recorded by one test
  // reaches the next. The host part of the address is 2, 3 or 4, chosen from gtest's random seed.
  // ASSERT_TRUE stops a test here when the receiver can't listen; otherwise each later failure
  // would only be a consequence of that.
  void SetUp() override {
    student = std::make_unique<FakeStudent>(peers::loopback(2 + ::testing::UnitTest::GetInstance()->random_seed() % 3));
    port = testsupport::held_port();
    ASSERT_TRUE(student->listen_file_transfer(port));
    ctx.port = port;
    ctx.guard = &guard;
    // Delays and notes are set to zero and both reply waits to one second, so the cases in which
    // the receiver stays silent end quickly. A split reply in these tests pauses for 300 ms and
    // must still fit into that second.
    ctx.timings.retry_delay_s = 0;
    ctx.timings.unreachable_note_s = 0;
    ctx.timings.error_note_s = 0;
    ctx.timings.first_reply_s = 1;
    ctx.timings.final_reply_s = 1;
    // What the label is told is collected in order in shown, so a test can compare the whole
    // sequence of texts. The label takes part only in tests that put it into ctx.progress.
    label.show = [this](const std::string& t) { shown.push_back(t); };
    label.hold = [](double) {};
  }
  // The name may contain folders, which are created first. Size 0 gives an empty file. The result
  // is the full path below the temporary folder.
  fs::path file(const std::string& name, std::size_t size, char fill = 'x') {
    fs::create_directories((dir / name).parent_path());
    testsupport::write_text(dir / name, std::string(size, fill));
    return dir / name;
  }
  // Waits until the student has recorded n items, then returns everything recorded since the test
  // began, which can be fewer or more than n. Callers therefore check the size before indexing,
  // and tests with several sends count from an earlier size.
  std::vector<FakeStudent::FileItem> items(std::size_t n) {
    student->wait_file_items(n, 5);
    return student->file_items();
  }

  testsupport::TempDir dir;
  std::unique_ptr<FakeStudent> student;
  int port = 0;
  std::mutex lock;
  std::set<std::string> active;
  // The guard works on lock and active, so both must be declared, and thus constructed, before it.
  // Tests read and change active directly to see or to fake a running exchange.
  filesend::TransferGuard guard{lock, active};
  SendContext ctx;
  filesend::ProgressLabel label;
  std::vector<std::string> shown;
};

}  // namespace

TEST_F(FileExchange, OneFileByteForByteWithProgress) {
  std::string content;
  // The content repeats every 26 bytes, which is no divisor of 4096, so a lost or repeated piece
  // of 4096 bytes would shift the letters and show up in the comparison.
  for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
  testsupport::write_text(dir / "作业.docx", content);
  ctx.progress = &label;
  EXPECT_EQ(filesend::send_file_over_network(ctx, dir / "作业.docx", student->ip(), "D:/作业"), SendResult::Confirmed);
  auto got = items(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].command, "SEND_FILE");
  EXPECT_EQ(got[0].meta, R"({"file_name": "\u4f5c\u4e1a.docx", "file_size": 10000, "dest_path": "D:\\\u4f5c\u4e1a\\"})");
  EXPECT_EQ(got[0].data, content);
  // The percentages show pieces of 4096 bytes: 4096 of 10000 is 41.0%, 8192 is 81.9%, and the last
  // 1808 bytes complete it.
  EXPECT_EQ(shown, (std::vector<std::string>{"正在发送: 作业.docx (41.0%)", "正在发送: 作业.docx (81.9%)",
                                             "正在发送: 作业.docx (100.0%)"}));
  EXPECT_TRUE(active.empty());
}

TEST_F(FileExchange, EmptyFileCustomNameAndDestinations) {
  auto f = file("empty.bin", 0);
  // An empty destination becomes a single backslash, and the last argument replaces the file's own
  // name.
  EXPECT_EQ(filesend::send_file_over_network(ctx, f, student->ip(), "", "新名字.bin"), SendResult::Confirmed);
  // An empty custom name means the file's own name, and a destination that already ends in a
  // backslash gets no second one.
  EXPECT_EQ(filesend::send_file_over_network(ctx, f, student->ip(), "D:\\作业\\", ""), SendResult::Confirmed);
  auto got = items(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].meta, R"({"file_name": "\u65b0\u540d\u5b57.bin", "file_size": 0, "dest_path": "\\"})");
  EXPECT_EQ(got[1].meta, R"({"file_name": "empty.bin", "file_size": 0, "dest_path": "D:\\\u4f5c\u4e1a\\"})");
  EXPECT_EQ(got[0].data, "");
  // Without a shared connection, each of the two sends opens one of its own.
  EXPECT_EQ(student->file_connections(), 2);
}

TEST_F(FileExchange, RepliesAreReadWhole) {
  // A reply is what the receiver sent, in however many pieces, without the line end around it;
  // no final word in time leaves the file unconfirmed, never sent.
  struct Case {
    std::string final_reply;
    int split_ms;  // the reply comes in two pieces this far apart
    bool stall;    // no first reply at all
    bool hang_up;  // the receiver closes instead of answering
    SendResult expected;
  };
  // The word must match as a whole, so FILE_RECEIVED_LATER fails although it starts with the
  // expected word. The empty final reply is the only Unconfirmed row: the bytes have gone out by
  // then, while a missing first reply stops the exchange before them and counts as Failed.
  const Case cases[] = {
      {"FILE_RECEIVED", 0, false, false, SendResult::Confirmed},
      {"FILE_RECEIVED\r\n", 0, false, false, SendResult::Confirmed},
      {"FILE_RECEIVED", 300, false, false, SendResult::Confirmed},
      {"FILE_RECEIVED\r\n", 300, false, false, SendResult::Confirmed},
      {"ERROR", 0, false, false, SendResult::Failed},
      {"FILE_RECEIVED_LATER", 0, false, false, SendResult::Failed},
      {"", 0, false, false, SendResult::Unconfirmed},
      {"FILE_RECEIVED", 0, true, false, SendResult::Failed},
      {"FILE_RECEIVED", 0, false, true, SendResult::Failed},
  };
  auto f = file("a.txt", 100);
  for (const auto& c : cases) {
    // A new script for each case starts from the defaults, so no setting of the previous row
    // carries over.
    FakeStudent::FileScript s;
    s.final_reply = c.final_reply;
    s.split_reply_ms = c.split_ms;
    s.stall = c.stall;
    s.hang_up = c.hang_up;
    student->set_file_script(s);
    EXPECT_EQ(filesend::send_file_over_network(ctx, f, student->ip(), "D:/"), c.expected)
        << c.final_reply << " " << c.split_ms << c.stall << c.hang_up;
    EXPECT_TRUE(active.empty());
  }
}

TEST_F(FileExchange, NothingMoreOnAConnectionAfterAFailure) {
  // A refused file and a silent one: after each, the folder goes on over a new connection that
  // starts with the probe; the failed connection carries no further command.
  for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt"}) file(std::string("班/") + n, 4);
  FakeStudent::FileScript s;
  s.refuse_files = {"b.txt"};
  student->set_file_script(s);
  EXPECT_FALSE(filesend::send_folder_over_network(ctx, dir / "班", student->ip(), "D:/"));
  auto got = items(6);  // probe, folder, four files; one probe more unless b.txt came last
  if (!got.empty() && got.back().answer != "ERROR") got = items(7);
  std::vector<std::string> files;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].command == "SEND_FILE") files.push_back(got[i].meta);
    if (got[i].answer != "ERROR") continue;
    // Checks every later item, not just the next one, since a command on the failed connection
    // could also turn up further on.
    for (std::size_t j = i + 1; j < got.size(); ++j) EXPECT_NE(got[j].connection, got[i].connection) << j;
    ASSERT_LT(i + 1, got.size());
    EXPECT_EQ(got[i + 1].command, "CHECK_STATUS");
  }
  EXPECT_EQ(files.size(), 4u);  // every file was offered once
}

TEST_F(FileExchange, StudentNotListening) {
  auto f = file("a.txt", 10);
  ctx.progress = &label;
  // Replaces the port set in SetUp, on which the student does listen, with another one, so the
  // connection can't be made.
  ctx.port = testsupport::held_port();
  EXPECT_EQ(filesend::send_file_over_network(ctx, f, student->ip(), "D:/"), SendResult::Failed);
  // The note about the unreachable student is the only text; no percentage comes before it.
  EXPECT_EQ(shown, (std::vector<std::string>{"正在发送: a.txt 到 " + student->ip() + "（未启动学生端）"}));
  EXPECT_EQ(student->file_connections(), 0);
}

TEST_F(FileExchange, GuardAndCancel) {
  auto f = file("a.txt", 10);
  // The guard is keyed by the student's address. Inserting it by hand stands for an exchange in
  // progress without needing a second thread.
  active.insert(student->ip());  // an exchange to this machine is running
  EXPECT_EQ(filesend::send_individual_file(ctx, f, student->ip(), "D:/"), SendResult::Failed);
  EXPECT_EQ(active.count(student->ip()), 1u);  // the running exchange keeps its entry
  // Without this, the failures below could come from the guard and would prove nothing about the
  // cancel flag.
  active.clear();

  ctx.cancel = std::make_shared<filesend::CancelFlag>();
  // The flag is set before any send starts, so all three ways of sending must give up without
  // opening a connection.
  ctx.cancel->set();
  EXPECT_EQ(filesend::send_file_over_network(ctx, f, student->ip(), "D:/"), SendResult::Failed);
  EXPECT_EQ(filesend::send_individual_file(ctx, f, student->ip(), "D:/"), SendResult::Failed);
  EXPECT_TRUE(active.empty());
  EXPECT_FALSE(filesend::send_folder_over_network(ctx, dir.path(), student->ip(), "D:/"));
  EXPECT_EQ(student->file_connections(), 0);
}

TEST_F(FileExchange, CancelDuringTheStream) {
  // 1 MiB makes 256 pieces of 4096 bytes, so a cancel at the third leaves most of the file still
  // to be sent.
  auto f = file("big.bin", 1 << 20);
  ctx.cancel = std::make_shared<filesend::CancelFlag>();
  int pieces = 0;
  label.show = [&](const std::string&) {
    if (++pieces == 3) ctx.cancel->set();
  };
  ctx.progress = &label;
  EXPECT_EQ(filesend::send_file_over_network(ctx, f, student->ip(), "D:/"), SendResult::Failed);
  // Exactly three: after the flag is set inside the callback, the send reports no further piece.
  EXPECT_EQ(pieces, 3);
}

TEST_F(FileExchange, CancelWakesAWaitingSend) {
  // The receiver takes the description and says nothing: setting the flag ends the wait at once.
  auto f = file("a.txt", 10);
  FakeStudent::FileScript s;
  s.stall = true;
  student->set_file_script(s);
  // The wait is made much longer than the three seconds allowed below, so a quick end can only
  // come from the cancel and not from the timeout.
  ctx.timings.first_reply_s = 20;
  ctx.cancel = std::make_shared<filesend::CancelFlag>();
  // The flag is set only after the student has recorded the description. Setting it earlier would
  // test a send cancelled before it starts, not one that is waiting.
  std::thread canceller([&] {
    student->wait_file_items(1, 5);
    ctx.cancel->set();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(filesend::send_file_over_network(ctx, f, student->ip(), "D:/"), SendResult::Failed);
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(FileExchange, FolderTreeOverOneConnection) {
  const fs::path top = dir / "A1B2C3D4第1组";
  file("A1B2C3D4第1组/a.txt", 5, 'a');
  file("A1B2C3D4第1组/img/b.png", 7, 'b');
  fs::create_directories(top / "空");
  filesend::NameOptions names;
  names.remove_student_id = true;
  EXPECT_TRUE(filesend::send_folder_over_network(ctx, top, student->ip(), "D:/作业", names));
  // Six items: the probe, the top folder, a.txt, img, b.png and the empty folder, which is sent
  // although it holds nothing.
  auto got = items(6);
  ASSERT_EQ(got.size(), 6u);
  for (auto& i : got) EXPECT_EQ(i.connection, 1);
  EXPECT_EQ(got[0].command, "CHECK_STATUS");
  // Removing the student ID cuts the first eight characters, so A1B2C3D4第1组 arrives as 第1组, and
  // the paths of everything below it use the shortened name.
  EXPECT_EQ(got[1].meta, R"({"dir_name": "\u7b2c1\u7ec4", "dest_path": "D:\\\u4f5c\u4e1a\\"})");
  // The rest in listing order, each subfolder's content right after its command.
  std::set<std::string> metas;
  // Directory listing has no fixed order, so the entries are compared as a set; only the place of
  // b.png directly after img is checked by position.
  for (std::size_t i = 2; i < got.size(); ++i) {
    metas.insert(got[i].meta);
    if (got[i].meta.find("\"img\"") != std::string::npos) {
      ASSERT_LT(i + 1, got.size());
      EXPECT_EQ(got[i + 1].meta, R"({"file_name": "b.png", "file_size": 7, "dest_path": "D:\\\u4f5c\u4e1a\\\u7b2c1\u7ec4\\img\\"})");
      EXPECT_EQ(got[i + 1].data, "bbbbbbb");
    }
  }
  // A subfolder's dest_path is its parent without a closing backslash, while files and the top
  // folder get one with it.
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
  {  // a refused subfolder: its content is skipped, the rest still goes (over a new connection
     // when anything follows the refusal)
    FakeStudent::FileScript s;
    s.refuse_dirs = {"sub"};
    student->set_file_script(s);
    EXPECT_FALSE(filesend::send_folder_over_network(ctx, dir / "班", student->ip(), "D:/"));
    // The student's list still holds the probe of the block above. If a.txt is listed first, the
    // fifth item is the refused sub; if sub comes first, a new probe and then the file follow it,
    // which makes six.
    student->wait_file_items(5, 5);
    auto has_file = [&] {
      for (auto& i : student->file_items())
        if (i.command == "SEND_FILE") return true;
      return false;
    };
    if (!has_file()) student->wait_file_items(6, 5);  // the file came after the refusal
    auto got = student->file_items();
    std::multiset<std::string> as_set;
    // Starts after the first block's probe and keeps only the probe at index 1. Leaving out the
    // one that follows a refusal makes both listing orders give the same multiset, which would
    // still show an item sent twice.
    for (std::size_t i = 1; i < got.size(); ++i)
      if (got[i].command != "CHECK_STATUS" || i == 1) as_set.insert(got[i].command + " " + got[i].answer);
    EXPECT_EQ(as_set, (std::multiset<std::string>{"CHECK_STATUS READY_TO_RECEIVE", "SEND_DIRECTORY DIR_CREATED",
                                                  "SEND_DIRECTORY ERROR", "SEND_FILE FILE_RECEIVED"}));
  }
  {  // the top folder refused: nothing of its content is sent
    FakeStudent::FileScript s;
    s.refuse_dirs = {"班"};
    student->set_file_script(s);
    // The list keeps growing over the blocks, so this one counts from here: one probe and the
    // refused folder are all that may be added.
    const std::size_t before = student->file_items().size();
    EXPECT_FALSE(filesend::send_folder_over_network(ctx, dir / "班", student->ip(), "D:/"));
    auto got = items(before + 2);
    EXPECT_EQ(got.size(), before + 2);
  }
}

TEST_F(FileExchange, EmptyFolderLinksAndSpecialFiles) {
  fs::create_directories(dir / "空");
  EXPECT_TRUE(filesend::send_folder_over_network(ctx, dir / "空", student->ip(), "D:/"));
  EXPECT_EQ(items(2).size(), 2u);
  // Links (to a folder, to the folder itself, to a file outside) are not followed, and a FIFO is
  // not read: each is left out and told, the rest goes.
  file("环/a.txt", 1);
  file("外/secret.txt", 6);
  // This link points to the folder that contains it, so following it would enter the same folder
  // again and again.
  fs::create_directory_symlink(dir / "环", dir / "环" / "回");
  fs::create_directory_symlink(dir / "外", dir / "环" / "外链");
  fs::create_symlink(dir / "外" / "secret.txt", dir / "环" / "s.txt");
  // Opening a FIFO for reading blocks until someone opens it for writing, so a send that tried
  // would hang here.
  ASSERT_EQ(::mkfifo((dir / "环" / "管道").c_str(), 0600), 0);
  std::set<std::string> left_out;
  // Name and reason are joined into one string, so the set shows which entry was left out and why.
  ctx.on_skipped = [&](const fs::path& p, const std::string& why) { left_out.insert(p.filename().string() + why); };
  const std::size_t before = student->file_items().size();
  // Entries left out are no failure: the send still returns true.
  EXPECT_TRUE(filesend::send_folder_over_network(ctx, dir / "环", student->ip(), "D:/"));
  EXPECT_EQ(left_out, (std::set<std::string>{"回符号链接", "外链符号链接", "s.txt符号链接", "管道特殊文件"}));
  auto got = items(before + 3);
  ASSERT_EQ(got.size(), before + 3);  // probe, the folder, a.txt
  EXPECT_EQ(got.back().data, "x");
}

TEST_F(FileExchange, ANameThatRewritesToNothingStays) {
  // The whole name is the eight characters that the rule removes, so rewriting leaves an empty
  // string; the folder then goes out under its original name.
  fs::create_directories(dir / "A1B2C3D4");
  filesend::NameOptions names;
  names.remove_student_id = true;
  EXPECT_TRUE(filesend::send_folder_over_network(ctx, dir / "A1B2C3D4", student->ip(), "D:/", names));
  auto got = items(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].meta, R"({"dir_name": "A1B2C3D4", "dest_path": "D:\\"})");
}

TEST(StudentPaths, JoinParentAndFolder) {
  EXPECT_EQ(filesend::student_folder("D:/作业"), "D:\\作业\\");
  EXPECT_EQ(filesend::student_folder("D:\\作业\\"), "D:\\作业\\");
  EXPECT_EQ(filesend::student_folder(""), "\\");
  EXPECT_EQ(filesend::student_join("D:\\作业\\", "a"), "D:\\作业\\a");
  EXPECT_EQ(filesend::student_join("D:\\作业", "a"), "D:\\作业\\a");
  EXPECT_EQ(filesend::student_parent("D:\\作业\\第1组\\img\\"), "D:\\作业\\第1组");
  // Elsewhere the parent loses its closing backslash, but a drive root keeps it, because on
  // Windows D: alone means the current folder of that drive.
  EXPECT_EQ(filesend::student_parent("D:\\img\\"), "D:\\");
}
