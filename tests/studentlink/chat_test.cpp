// The chat window of the real application: what the signed-in students receive, byte for byte.
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "platform/files.h"
#include "studentlink/chat_message.h"
#include "support/subprocess.h"
#include "text/pyjson.h"
// Last: Xlib's macros (Status, None ...) would clash with the headers above.
#include "clipboard_owner.h"

using linktest::LinkTest;

namespace {

class ChatTest : public LinkTest {
 protected:
  bool wants_own_display() const override { return true; }
  void SetUp() override {
    LinkTest::SetUp();
    start(3);
    // Students 1 and 2 have signed in (normally and by seat change); student 3 has not.
    auto& rows = a().roster->student_info;
    rows[0]->set("正常签到", "学生1");
    rows[0]->set("未签到", "");
    rows[1]->set("换座签到", "学生2");
    a().interp()(a().send_message_btn, "invoke");
    input = a().studentlink->message_input;
    ASSERT_FALSE(input.empty());
  }

  void type_and_press(const std::string& text, const char* key = "<Return>") {
    auto& tcl = a().interp();
    tcl(input, "insert", "end", text);
    tcl("focus", "-force", input);
    tcl("update");
    tcl("event", "generate", input, key);
    tcl("update");
  }

  // What the student received as its n-th command (waits for it).
  std::string received(int seat, std::size_t n) {
    EXPECT_TRUE(wait_until([&] { return student(seat).commands().size() >= n; }, 10000));
    auto c = student(seat).commands();
    return c.size() >= n ? c[n - 1].bytes : std::string();
  }

  std::string input;
};

std::string text_record(const std::string& content, const std::string& ts) {
  return "{\"type\": \"text\", \"sender\": \"教师机\", \"content\": " + text::json_dumps(text::Json(content), {.ensure_ascii = false}) +
         ", \"timestamp\": \"" + ts + "\"}";
}

std::string timestamp_of_current(const std::string& command) {
  return text::json_parse(command)["data"]["current_message"]["timestamp"].get<std::string>();
}

}  // namespace

TEST_F(ChatTest, TextMessagesReachTheSignedInStudentsWithTheHistory) {
  auto& link = *a().studentlink;
  type_and_press("  你好\n世界  ");
  const std::string first = received(1, 1);
  ASSERT_EQ(link.message_history.size(), 1u);
  const std::string t1 = link.message_history[0].timestamp;
  EXPECT_EQ(first, "{\"command\": \"chat_message\", \"data\": {\"type\": \"chat_message\", \"history\": [" +
                       text_record("你好\n世界", t1) + "], \"current_message\": " +
                       text_record("你好\n世界", timestamp_of_current(first)) + "}}");
  EXPECT_EQ(received(2, 1), first);
  EXPECT_EQ(a().interp()(input, "get", "1.0", "end-1c"), "");
  // The second message carries both in its history.
  type_and_press("第二条");
  const std::string second = received(1, 2);
  ASSERT_EQ(link.message_history.size(), 2u);
  EXPECT_EQ(second, "{\"command\": \"chat_message\", \"data\": {\"type\": \"chat_message\", \"history\": [" +
                        text_record("你好\n世界", t1) + ", " + text_record("第二条", link.message_history[1].timestamp) +
                        "], \"current_message\": " + text_record("第二条", timestamp_of_current(second)) + "}}");
  EXPECT_TRUE(student(3).commands().empty());
  EXPECT_TRUE(wait_until([&] { return link.chat_delivery_log.size() == 4; }));
  for (auto& [ip, err] : link.chat_delivery_log) EXPECT_EQ(err, "") << ip;
  // The history shows both, with the sender and the time.
  const std::string shown = a().interp()(link.chat_text, "get", "1.0", "end");
  EXPECT_NE(shown.find("教师机  " + t1 + "\n你好\n世界\n\n"), std::string::npos) << shown;
}

TEST_F(ChatTest, ShiftReturnAddsALineAndBlanksSendNothing) {
  auto& link = *a().studentlink;
  type_and_press("a", "<Shift-Return>");
  EXPECT_EQ(a().interp()(input, "get", "1.0", "end-1c"), "a\n");
  a().interp()(input, "delete", "1.0", "end");
  type_and_press("   \n  ");
  EXPECT_TRUE(link.message_history.empty());
  pump(200);
  EXPECT_TRUE(student(1).commands().empty());
}

TEST_F(ChatTest, APictureFileTravelsAsBase64) {
  auto& link = *a().studentlink;
  auto& tcl = a().interp();
  const auto png_path = dir / "作业.png";
  std::string img = tcl("image", "create", "photo", "-width", 300, "-height", 200);
  tcl(img, "put", "red", "-to", 0, 0, 300, 200);
  tcl(img, "write", png_path.string(), "-format", "png");
  const auto written = platform::read_file(png_path);
  ASSERT_TRUE(written) << "Tk wrote no " << png_path;
  const std::string bytes = *written;
  scripted_answers.push_back(png_path.string());
  tcl(input, "insert", "end", "这段文字不发送");
  link.send_image_message();
  ASSERT_TRUE(link._pending_image_data);
  EXPECT_EQ(tcl(input, "image", "names").empty(), false);
  EXPECT_EQ(tcl(input, "get", "1.0", "end-1c"), "");
  type_and_press("仍然只发图片");
  const std::string cmd = received(1, 1);
  ASSERT_EQ(link.message_history.size(), 1u);
  const std::string b64 = studentlink::base64_encode(bytes);
  EXPECT_EQ(cmd, "{\"command\": \"chat_message\", \"data\": {\"type\": \"chat_message\", \"history\": [{\"type\": \"image\", "
                 "\"content\": \"" + b64 + "\", \"filename\": \"作业.png\", \"sender\": \"教师机\", \"timestamp\": \"" +
                     link.message_history[0].timestamp + "\", \"is_base64\": true}], \"current_message\": {\"type\": "
                     "\"image\", \"sender\": \"教师机\", \"content\": \"" + b64 + "\", \"filename\": \"作业.png\", "
                     "\"timestamp\": \"" + timestamp_of_current(cmd) + "\", \"is_base64\": true}}}");
  EXPECT_FALSE(link._pending_image_data);
  const std::string shown = tcl(link.chat_text, "get", "1.0", "end");
  EXPECT_NE(shown.find("[图片: 作业.png]"), std::string::npos);
  EXPECT_FALSE(tcl(link.chat_text, "image", "names").empty());
  // A file that is no picture.
  testsupport::write_text(dir / "x.png", "not a picture");
  scripted_answers.push_back((dir / "x.png").string());
  link.send_image_message();
  ASSERT_FALSE(dialog_texts("错误").empty());
  EXPECT_EQ(dialog_texts("错误").back().rfind("选择图片失败: ", 0), 0u);
  EXPECT_FALSE(link._pending_image_data);
}

TEST(ChatWithoutLocale, APictureFileTravelsAsBase64) {
  // A console started without a locale (su -, ssh, a minimal system) picks, reads and names
  // "作业.png" all the same.
  std::string report;
  EXPECT_TRUE(testsupport::passes_without_locale("ChatTest.APictureFileTravelsAsBase64", &report)) << report;
}

TEST_F(ChatTest, APastedPictureTravelsAsPngUnderAClipboardName) {
  auto& link = *a().studentlink;
  auto& tcl = a().interp();
  // Another program holds a copied picture file (a list of paths).
  const auto path = dir / "copied.gif";
  std::string img = tcl("image", "create", "photo", "-width", 40, "-height", 30);
  tcl(img, "put", "blue", "-to", 0, 0, 40, 30);
  tcl(img, "write", path.string(), "-format", "gif");
  {
    cliptest::ClipboardOwner owner(std::map<std::string, std::string>{{"text/uri-list", "file://" + path.string() + "\r\n"}});
    tcl("update");
    tcl("event", "generate", input, "<<Paste>>");
  }
  ASSERT_TRUE(link._pending_image_data);
  EXPECT_EQ(link._pending_image_data->filename.rfind("clipboard_", 0), 0u);
  EXPECT_EQ(link._pending_image_data->data.substr(1, 3), "PNG");
  type_and_press("");
  const auto cmd = text::json_parse(received(1, 1));
  EXPECT_EQ(cmd["data"]["current_message"]["filename"].get<std::string>().size(), std::string("clipboard_20250101_000000.png").size());
  // Only text on the clipboard: the ordinary paste inserts it.
  {
    cliptest::ClipboardOwner owner(std::map<std::string, std::string>{{"UTF8_STRING", "粘贴的文字"}, {"STRING", "x"}});
    tcl("update");
    tcl("event", "generate", input, "<<Paste>>");
    tcl("update");
  }
  EXPECT_FALSE(link._pending_image_data);
  EXPECT_EQ(tcl(input, "get", "1.0", "end-1c"), "粘贴的文字");
}

TEST_F(ChatTest, WithoutRosterOrSignedInStudentsNothingIsSent) {
  auto& rows = a().roster->student_info;
  rows[0]->set("正常签到", "");
  rows[1]->set("换座签到", "");
  type_and_press("有人吗");
  EXPECT_EQ(dialog_texts("提示"), std::vector<std::string>{"没有在线学生"});
  a().roster->student_info.clear();
  type_and_press("有人吗");
  EXPECT_EQ(dialog_texts("提示").back(), "请先导入学生信息");
  EXPECT_EQ(a().studentlink->message_history.size(), 2u);  // shown and recorded all the same
  // Reopening only raises; after closing, a new window starts with an empty history.
  const std::string win = a().studentlink->message_window;
  a().studentlink->show_message_window();
  EXPECT_EQ(a().studentlink->message_window, win);
  a().studentlink->_close_message_window();
  a().studentlink->show_message_window();
  EXPECT_EQ(a().interp()(a().studentlink->chat_text, "get", "1.0", "end-1c"), "");
}
