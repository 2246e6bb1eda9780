// The homework settings file: what the reader makes of it, the reply student machines get, the
// written form, and the checks of the settings window's values.
#include <gtest/gtest.h>

#include <filesystem>

#include "homework/settings.h"
#include "support/temp_dir.h"

using namespace homework;
using testsupport::write_text;

namespace {

// Can be called again within one test: an existing config folder is no error to
// create_directories, and each call gives the reader new contents under the same file name.
void write_settings(const testsupport::TempDir& dir, const std::string& text) {
  std::filesystem::create_directories(dir / "config");
  write_text(dir / "config" / "homework_submit.ini", text);
}

}  // namespace

TEST(HomeworkSettings, ReadFromTheSettingsFile) {
  testsupport::TempDir dir;
  // With no file, the reader returns an empty optional and the reply becomes an error object, so
  // the student side still gets JSON.
  EXPECT_FALSE(get_homework_submit_settings(dir.path()));
  EXPECT_EQ(homework_settings_reply(dir.path()), "{\"error\": \"未配置作业提交设置\"}");
  // The file holds one backslash in the path; the reply holds two, JSON's escape for one. Keys
  // left out take their defaults, such as force_rename = true.
  write_settings(dir, "[HomeworkSubmitSettings]\nstorage_path = D:\\作业\nvoice_enabled = yes\nsize_limit = 2.5\n");
  EXPECT_EQ(homework_settings_reply(dir.path()),
            "{\"submit_mode\": \"single_file\", \"storage_path\": \"D:\\\\作业\", \"classroom_name_enabled\": false, "
            "\"classroom_name\": \"J2\", \"time_enabled\": false, \"ip_enabled\": false, \"force_rename\": true, "
            "\"size_limit_enabled\": false, \"size_limit\": 2.5, \"voice_enabled\": true}");
  // One boolean that can't be read voids the whole file; force_rename does not fall back to its
  // default.
  write_settings(dir, "[HomeworkSubmitSettings]\nforce_rename = maybe\n");
  EXPECT_FALSE(get_homework_submit_settings(dir.path()));
}

TEST(HomeworkSettings, DefaultsValuesAndBrokenFiles) {
  testsupport::TempDir dir;
  write_settings(dir, "[HomeworkSubmitSettings]\n");
  EXPECT_EQ(homework_settings_reply(dir.path()),
            "{\"submit_mode\": \"single_file\", \"storage_path\": \"\", \"classroom_name_enabled\": false, "
            "\"classroom_name\": \"J2\", \"time_enabled\": false, \"ip_enabled\": false, \"force_rename\": true, "
            "\"size_limit_enabled\": false, \"size_limit\": 10.0, \"voice_enabled\": false}");
  // Shows what the reader tolerates: CRLF line ends, key names and boolean words in any case,
  // blanks around a value, a literal percent sign, unknown keys and further sections.
  write_settings(dir, "[HomeworkSubmitSettings]\r\nSUBMIT_MODE = file\r\nclassroom_name =  机房 %1  \r\n"
                      "Time_Enabled = On\r\nip_enabled = 1\r\nsize_limit = 0\r\nextra = x\r\n[Other]\r\na = b\r\n");
  auto s = get_homework_submit_settings(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->submit_mode, "file");
  EXPECT_EQ(s->classroom_name, "机房 %1");
  EXPECT_TRUE(s->time_enabled && s->ip_enabled);
  EXPECT_EQ(s->size_limit, 0.0);
  // A whole number keeps its decimal point in the reply: 0 in the file is sent as 0.0.
  EXPECT_NE(settings_reply_json(s).find("\"size_limit\": 0.0"), std::string::npos);
  // In order: a size that is no number, an empty boolean, a repeated key, text before any section,
  // and a byte that UTF-8 never contains.
  for (const char* bad : {"[HomeworkSubmitSettings]\nsize_limit = abc\n", "[HomeworkSubmitSettings]\nvoice_enabled =\n",
                          "[HomeworkSubmitSettings]\na = 1\na = 2\n", "no section line\n", "[HomeworkSubmitSettings]\n\xff = 1\n"}) {
    write_settings(dir, bad);
    EXPECT_FALSE(get_homework_submit_settings(dir.path())) << bad;
  }
  write_settings(dir, "[Other]\n");
  EXPECT_FALSE(get_homework_submit_settings(dir.path()));
}

TEST(HomeworkSettings, TheWrittenFormAndTheWindowsChecks) {
  testsupport::TempDir dir;
  SavedSettings s;
  // The size is held as text here, so the default is written as 10, while the reply shows the
  // parsed number as 10.0.
  EXPECT_EQ(settings_file_text(s),
            "[HomeworkSubmitSettings]\r\nsubmit_mode = single_file\r\nstorage_path = \r\nclassroom_name_enabled = False\r\n"
            "classroom_name = J2\r\ntime_enabled = False\r\nip_enabled = False\r\nforce_rename = True\r\n"
            "size_limit_enabled = False\r\nsize_limit = 10\r\nvoice_enabled = False\r\n\r\n");
  s.storage_path = (dir / "作业 100%").string();
  s.size_limit = "7.5";
  s.voice_enabled = true;
  // The test never creates the "program" folder, so saving has to make the folders it needs.
  save_homework_submit_settings(dir.path() / "program", s);
  auto read = get_homework_submit_settings(dir.path() / "program");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->storage_path, s.storage_path);
  EXPECT_EQ(read->size_limit, 7.5);
  EXPECT_TRUE(read->voice_enabled);
  // The window's reading keeps the stored text.
  auto ini = read_stored_settings(dir.path() / "program");
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->get(kSettingsSection, "size_limit"), "7.5");

  for (const char* ok : {"10", "7.5", "0.001", " 3 "}) EXPECT_TRUE(valid_size_text(ok)) << ok;
  // Zero is refused here although the reader accepts size_limit = 0 from the file; "1e" fails
  // because its exponent has no digits.
  for (const char* no : {"0", "-1", "abc", "", "inf", "1e"}) EXPECT_FALSE(valid_size_text(no)) << no;
  // The result is an optional message, and an empty one means the folder can be used.
  EXPECT_EQ(storage_folder_problem(""), "请先选择存储目录");
  EXPECT_EQ(storage_folder_problem((dir / "missing").string()), "存储目录不存在：" + (dir / "missing").string());
  EXPECT_FALSE(storage_folder_problem(dir.str()));
}
