/*
 * Saves a roster through a real app object in a temporary folder and checks what ends up on disk
 * and which message boxes the teacher sees. The fixture stages two rows, each test sets the target
 * path on the roster and calls the save, then reads the file back as raw bytes, through the seat
 * file reader or as an openpyxl dump. A save can change the roster it works on: it fills in empty
 * headers and can move the path to another file, so the order of steps inside a test matters.
 * Message boxes are recorded in the fixture's dialog list and answered from scripted answers. The
 * last two tests cover the downloadable template.
 */
#include <gtest/gtest.h>

#include "platform/files.h"
#include "roster/roster.h"
#include "roster/roster_file.h"
#include "roster/seat_file.h"
#include "roster/student_template.h"
#include "shell/app.h"
#include "sheets/xlsx_writer.h"
#include "support/sheets_support.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "support/tk_fixture.h"

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Rows are shared pointers, so a test can change a record through the roster after staging it, and
// the next save sees the change.
roster::StudentInfoRow row(std::vector<std::pair<std::string, std::string>> f) {
  return std::make_shared<roster::StudentInfoRecord>(std::move(f));
}

// A file that cannot be read yields a marker text, so a comparison fails with a readable message
// instead of dereferencing an empty optional.
std::string bytes(const fs::path& p) {
  auto b = platform::read_file(p);
  return b ? *b : std::string("<missing>");
}

class RosterWriter : public testsupport::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Work, program and state folders are all the same temporary folder, so a test has one place
    // to look for whatever the app writes.
    make_app([this](shell::AppOptions& o) { o.work_dir = o.program_dir = o.state_dir = dir.path(); });
    r = app->roster.get();
    // One student signed in normally and one seat taken by someone else. The second reason
    // contains a comma, which makes the CSV writer quote that field.
    r->student_info = {
        row({{"班级", "初一(2)班"}, {"姓名", "张三"}, {"座位号", "01"}, {"学生机IP", "10.0.0.11"}, {"正常签到", "张三"},
             {"换座签到", ""}, {"换座原因", ""}, {"签到时间", "2025-03-04 09:30:00"}, {"未签到", ""}}),
        row({{"班级", "初一(2)班"}, {"姓名", "李四"}, {"座位号", "02"}, {"学生机IP", "10.0.0.12"}, {"正常签到", ""},
             {"换座签到", "王五"}, {"换座原因", "05-->02,机器坏了"}, {"签到时间", "2025-03-04 09:31:00"}, {"未签到", "李四"}}),
    };
  }

  std::vector<std::string> titles() const {
    std::vector<std::string> t;
    for (auto& d : dialogs) t.push_back(d.title);
    return t;
  }

  roster::Roster* r = nullptr;
};

// The exact bytes expected for the two fixture rows: a UTF-8 byte order mark, CRLF line ends and
// quotes around the single field that holds a comma.
const std::string kCsv =
    "\xEF\xBB\xBF"
    "班级,姓名,座位号,学生机IP,正常签到,换座签到,换座原因,签到时间,未签到\r\n"
    "初一(2)班,张三,01,10.0.0.11,张三,,,2025-03-04 09:30:00,\r\n"
    "初一(2)班,李四,02,10.0.0.12,,王五,\"05-->02,机器坏了\",2025-03-04 09:31:00,李四\r\n";

}  // namespace

// With no path set, the save returns before it touches the headers, so they stay empty as well.
TEST_F(RosterWriter, NothingIsWrittenWithoutAPath) {
  r->save_updated_info();
  EXPECT_TRUE(dialogs.empty());
  EXPECT_TRUE(r->csv_headers.empty());
  // The app may create folders of its own here, so the check is for regular files alone.
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(RosterWriter, CsvWithTheDefaultColumnsAndItsBytes) {
  r->file_path = (dir / "class.csv").string();
  r->save_updated_info();
  EXPECT_TRUE(dialogs.empty());
  // The headers were empty before the save; the writer stores the default columns in the roster,
  // and later saves go on using them.
  EXPECT_EQ(r->csv_headers, roster::roster_columns());
  EXPECT_EQ(bytes(dir / "class.csv"), kCsv);

  // Read back as the seat map does: the same rows under the file's own headers.
  auto [table, err] = roster::_read_seat_file_to_df(*r->file_path);
  ASSERT_TRUE(table);
  auto back = roster::table_to_student_info(*table);
  ASSERT_EQ(back.size(), 2u);
  // The second row is the telling one, because its quoted comma has to survive both the writing
  // and the reading.
  EXPECT_EQ(back[1]->fields(), r->student_info[1]->fields());

  // An empty roster writes the header row alone.
  r->student_info.clear();
  r->save_updated_info();
  EXPECT_EQ(bytes(dir / "class.csv"), "\xEF\xBB\xBF班级,姓名,座位号,学生机IP,正常签到,换座签到,换座原因,签到时间,未签到\r\n");
}

TEST_F(RosterWriter, MissingAndExtraKeys) {
  // These headers replace the defaults: one column the row has and one it lacks. The missing key
  // becomes an empty cell, hence the trailing comma in the expected line.
  r->csv_headers = {"姓名", "备注"};
  r->student_info = {row({{"姓名", "张三"}})};
  r->file_path = (dir / "a.csv").string();
  r->save_updated_info();
  EXPECT_EQ(bytes(dir / "a.csv"), "\xEF\xBB\xBF姓名,备注\r\n张三,\r\n");
  EXPECT_TRUE(dialogs.empty());

  // A key outside the headers fails a CSV save (file untouched) but not an xlsx one.
  r->student_info[0]->set("座位号", "01");
  r->save_updated_info();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, tk::DialogKind::Error);
  EXPECT_EQ(dialogs[0].title, "保存失败");
  EXPECT_EQ(dialogs[0].message, "无法写入CSV文件：" + *r->file_path + "\n错误：学生信息中有表头以外的列: '座位号'");
  // The error is found before the old content is lost, so the file still holds the result of the
  // previous save.
  EXPECT_EQ(bytes(dir / "a.csv"), "\xEF\xBB\xBF姓名,备注\r\n张三,\r\n");

  r->file_path = (dir / "a.xlsx").string();
  r->save_updated_info();
  // The count is still one, which is the box from the failed CSV save; the workbook save adds none
  // and leaves the extra key out.
  EXPECT_EQ(dialogs.size(), 1u);
  auto wb = testsupport::openpyxl_dump(dir / "a.xlsx");
  ASSERT_EQ(wb.size(), 1u);
  EXPECT_EQ(wb[0]["name"], "Sheet1");
  // Each cell is dumped as a type and a value: "s" is text, and the missing key shows as an empty
  // cell of type "n" with null.
  EXPECT_EQ(wb[0]["rows"], nlohmann::json::parse(R"j([[["s","姓名"],["s","备注"]],[["s","张三"],["n",null]]])j"));
}

TEST_F(RosterWriter, XlsxCellsAreText) {
  // A writer that guessed types from content would store this as a formula and the seat text would
  // be lost.
  r->student_info[0]->set("座位号", "=1+1");
  // The upper-case extension has to select the workbook writer too, and the file name keeps its
  // case.
  r->file_path = (dir / "class.XLSX").string();
  r->save_updated_info();
  EXPECT_TRUE(dialogs.empty());
  auto wb = testsupport::openpyxl_dump(dir / "class.XLSX");
  ASSERT_EQ(wb.size(), 1u);
  auto rows = wb[0]["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], nlohmann::json::parse(R"(["s","班级"])"));
  // Row 0 is the header, so row 1, column 2 is the first student's seat number.
  EXPECT_EQ(rows[1][2], nlohmann::json::parse(R"(["s","=1+1"])"));
  EXPECT_EQ(rows[2][1], nlohmann::json::parse(R"(["s","李四"])"));
  EXPECT_EQ(rows[2][3], nlohmann::json::parse(R"(["s","10.0.0.12"])"));
}

TEST_F(RosterWriter, UnsupportedExtensionAndWriteErrors) {
  r->file_path = (dir / "class.txt").string();
  r->save_updated_info();
  // The parent folder does not exist, so the open fails with ENOENT, which is the 2 in the
  // expected message.
  r->file_path = (dir / "gone" / "class.csv").string();
  r->save_updated_info();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].message, "无法写入CSV文件：" + (dir / "class.txt").string() + "\n错误：不支持的文件扩展名: .txt");
  // Finding the prefix at position 0 means "starts with"; the system's own error text follows it
  // and is not compared.
  EXPECT_EQ(dialogs[1].message.rfind("无法写入CSV文件：" + *r->file_path + "\n错误：[Errno 2] ", 0), 0u) << dialogs[1].message;
  // A failed save leaves the path as it was, so a later save tries the same file again.
  EXPECT_EQ(r->file_path, (dir / "gone" / "class.csv").string());

  // Access denied or a file held by another program gets the "in use" text.
  EXPECT_TRUE(roster::is_in_use_error(std::error_code(EACCES, std::generic_category())));
  EXPECT_TRUE(roster::is_in_use_error(std::error_code(EBUSY, std::generic_category())));
  EXPECT_FALSE(roster::is_in_use_error(std::error_code(ENOENT, std::generic_category())));
  // A default error code means success and must not count as "in use".
  EXPECT_FALSE(roster::is_in_use_error({}));
}

TEST_F(RosterWriter, XlsGoesToItsXlsxSibling) {
  r->file_path = (dir / "class.xls").string();
  // The lock does not stop the move to the .xlsx name: the path changes below although it is set.
  r->file_path_locked = true;
  tcl()("label", ".marking_path");
  r->file_path_label = ".marking_path";
  r->upload_path_label = ".gone";  // set but destroyed: left alone
  r->save_updated_info();
  EXPECT_EQ(r->file_path, (dir / "class.xlsx").string());
  EXPECT_FALSE(fs::exists(dir / "class.xls"));
  // The visible label has to follow the path, or the teacher would be shown a file that is no
  // longer written.
  EXPECT_EQ(tcl()(".marking_path", "cget", "-text"), (dir / "class.xlsx").string());
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, tk::DialogKind::Info);
  EXPECT_NE(dialogs[0].message.find((dir / "class.xlsx").string()), std::string::npos);
  auto [table, err] = roster::_read_seat_file_to_df(*r->file_path);
  ASSERT_TRUE(table);
  // Row 1, column 6 is the second student's reason for changing seats, counting both from 0.
  EXPECT_EQ(table->text(1, 6), "05-->02,机器坏了");

  // Later saves write there directly, without asking.
  r->student_info[0]->set("姓名", "张三丰");
  r->save_updated_info();
  EXPECT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(roster::_read_seat_file_to_df(*r->file_path).first->text(0, 1), "张三丰");
}

TEST_F(RosterWriter, XlsFallbackAsksBeforeReplacingAnExistingWorkbook) {
  sheets::write_xlsx_text(dir / "class.xlsx", {{"班级"}, {"teacher's own"}});
  const std::string theirs = bytes(dir / "class.xlsx");
  // With this name taken as well, the first free sibling is "class (2).xlsx".
  sheets::write_xlsx_text(dir / "class (1).xlsx", {{"班级"}});
  r->file_path = (dir / "class.xls").string();
  scripted_answers = {std::string("no")};
  r->save_updated_info();
  ASSERT_GE(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, tk::DialogKind::YesNo);
  EXPECT_NE(dialogs[0].message.find((dir / "class.xlsx").string()), std::string::npos);
  EXPECT_EQ(r->file_path, (dir / "class (2).xlsx").string());
  // Answering "no" must leave the existing workbook byte for byte as it was.
  EXPECT_EQ(bytes(dir / "class.xlsx"), theirs);
  EXPECT_TRUE(fs::exists(dir / "class (2).xlsx"));
  std::size_t asked = dialogs.size();
  // The path now ends in .xlsx, so this save takes the ordinary route and has no question to ask.
  r->save_updated_info();
  EXPECT_EQ(dialogs.size(), asked);  // asked once

  // "Yes" replaces it.
  TempDir other;
  sheets::write_xlsx_text(other / "b.xlsx", {{"班级"}, {"old"}});
  r->file_path = (other / "b.xls").string();
  dialogs.clear();
  scripted_answers = {std::string("yes")};
  r->save_updated_info();
  EXPECT_EQ(r->file_path, (other / "b.xlsx").string());
  // The old workbook had a single column; a name in column 1 proves that it was replaced.
  EXPECT_EQ(roster::_read_seat_file_to_df(*r->file_path).first->text(0, 1), "张三");
}

TEST_F(RosterWriter, AChangeMadeWhileItsMessageIsOpenIsSavedToo) {
  // A message box runs a nested event loop, in which a sign-in can change the roster and save.
  r->file_path = (dir / "class.xls").string();
  int nested = 0;
  // This replaces the fixture's responder, so it has to record the requests itself for the count
  // at the end.
  tk::set_dialog_responder([&](const tk::DialogRequest& req) -> tk::DialogAnswer {
    dialogs.push_back(req);
    // The guard lets just the first box start a nested save; without it, a box raised by that save
    // would start another one.
    if (nested++ == 0) {
      r->student_info[0]->set("姓名", "在对话框中改");
      r->save_updated_info();
    }
    return std::string("ok");
  });
  r->save_updated_info();
  EXPECT_EQ(r->file_path, (dir / "class.xlsx").string());
  // The outer save must not finish by putting its older data over what the nested save wrote.
  EXPECT_EQ(roster::_read_seat_file_to_df(*r->file_path).first->text(0, 1), "在对话框中改");
  // One box in total: the nested save finds the path already moved and does not announce it again.
  EXPECT_EQ(dialogs.size(), 1u);
}

TEST_F(RosterWriter, TeacherDataIsCopiedBeforeTheFirstRewrite) {
  // The student number and telephone columns are not among the nine roster columns, so the rewrite
  // would drop them.
  const std::string original = "\xEF\xBB\xBF学号,班级,姓名,座位号,电话\r\n1,一班,张三,01,123\r\n";
  testsupport::write_text(dir / "class.csv", original);
  // The plain .orig name is taken, which forces the copy to the next free name, .orig.2, and shows
  // that an earlier copy is not overwritten.
  testsupport::write_text(dir / "class.csv.orig", "an earlier copy");
  r->file_path = (dir / "class.csv").string();
  r->save_updated_info();
  EXPECT_EQ(bytes(dir / "class.csv"), kCsv);
  EXPECT_EQ(bytes(dir / "class.csv.orig"), "an earlier copy");
  EXPECT_EQ(bytes(dir / "class.csv.orig.2"), original);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_NE(dialogs[0].message.find((dir / "class.csv.orig.2").string()), std::string::npos);
  // Only before the first rewrite.
  r->save_updated_info();
  EXPECT_FALSE(fs::exists(dir / "class.csv.orig.3"));

  // A workbook with a second sheet, and one with the nine columns only (no copy).
  sheets::write_xlsx(dir / "two.xlsx", {sheets::OutSheet{"Sheet1", {{std::string("班级")}}},
                                        sheets::OutSheet{"成绩", {{std::string("x")}}}});
  r->file_path = (dir / "two.xlsx").string();
  r->save_updated_info();
  EXPECT_TRUE(fs::exists(dir / "two.xlsx.orig"));
  // The rewrite leaves one sheet, so the second sheet survives only in the copy.
  EXPECT_EQ(testsupport::openpyxl_dump(dir / "two.xlsx").size(), 1u);

  sheets::write_xlsx_text(dir / "plain.xlsx", {roster::roster_columns()});
  r->file_path = (dir / "plain.xlsx").string();
  r->save_updated_info();
  EXPECT_FALSE(fs::exists(dir / "plain.xlsx.orig"));

  // A file written back with its own columns (as the marking window chooses them) loses none.
  sheets::write_xlsx_text(dir / "own.xlsx", {{"学号", "姓名"}, {"1", "张三"}});
  r->file_path = (dir / "own.xlsx").string();
  r->csv_headers = {"学号", "姓名"};
  // Saved twice, because the second save meets a file the program has written itself and must not
  // copy that either.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(r->save_updated_info());
  EXPECT_FALSE(fs::exists(dir / "own.xlsx.orig"));
}

TEST_F(RosterWriter, TemplateWithTheTeachersNetwork) {
  // The guess supplies the first three parts of the address; the template adds the last one,
  // starting at 11.
  r->student_net_guess = [] { return std::string("10.20.30"); };
  r->download_template();
  const fs::path path = fs::absolute(dir / roster::kTemplateFileName);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, tk::DialogKind::Info);
  EXPECT_EQ(dialogs[0].title, "成功");
  EXPECT_EQ(dialogs[0].message, "模板已保存至:\n" + path.string() +
                                    "\n\n示例 IP 按本机所在网段 10.20.30.x 自动生成（学生机从 .11 起）。\n⚠ "
                                    "若本机房实际网段不同，请按本机房情况修改【学生机IP】列 —— 这一列填错，学生端就无法签到。");
  auto [table, err] = roster::_read_seat_file_to_df(path.string());
  ASSERT_TRUE(table);
  EXPECT_EQ(table->columns, roster::roster_columns());
  auto rows = roster::_normalize_seat_df_to_student_info(*table);
  // Sixty seats counted from .11 end at .70: row 59 gets 11 + 59 = 70.
  ASSERT_EQ(rows.size(), 60u);
  EXPECT_EQ(rows[0]->get("学生机IP"), "10.20.30.11");
  EXPECT_EQ(rows[3]->get("学生机IP"), "10.20.30.14");
  EXPECT_EQ(rows[59]->get("学生机IP"), "10.20.30.70");
  // Filled in by the normaliser from the name, since this student has not signed in.
  EXPECT_EQ(rows[3]->get("未签到"), "赵六");
  EXPECT_EQ(rows[3]->get("班级"), "初一(2)班");
  EXPECT_EQ(rows[4]->get("座位号"), "05");
  // From the fifth row on, the template carries a seat and an address but no student; the reader
  // turns the blank class into 未知.
  EXPECT_EQ(rows[4]->get("班级"), "未知");
  EXPECT_EQ(rows[4]->get("姓名"), "");
  auto wb = testsupport::openpyxl_dump(path);
  ASSERT_EQ(wb.size(), 1u);
  // Row 0 is the header, so row 9 is seat 9, stored as text to keep its leading zero.
  EXPECT_EQ(wb[0]["rows"][9][2], nlohmann::json::parse(R"(["s","09"])"));
}

TEST_F(RosterWriter, TemplateWithoutANetworkAndWhenItCannotBeWritten) {
  // A guess that throws is treated like an unknown network: the template is still written, with
  // the address column blank.
  r->student_net_guess = []() -> std::string { throw std::runtime_error("no network"); };
  r->download_template();
  r->download_template();  // a second press replaces the workbook
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_NE(dialogs[1].message.find("未能自动识别本机网段，【学生机IP】列留空。"), std::string::npos);
  auto [table, err] = roster::_read_seat_file_to_df((dir / roster::kTemplateFileName).string());
  ASSERT_TRUE(table);
  // Checked first because the loop below reads the address column by this fixed index.
  EXPECT_EQ(*table->column_index("学生机IP"), 3u);
  for (std::size_t i = 0; i < table->rows.size(); ++i) EXPECT_EQ(table->text(i, 3), "");

  fs::remove_all(dir / "sub");
  // Taken as a copy, because the app that owns the options is destroyed two lines further on.
  auto opts = app->options();
  opts.work_dir = dir / "sub";  // a folder that is not there
  // The old app goes before the new one is built, since both use the same Tcl interpreter.
  app.reset();
  dialogs.clear();
  app = std::make_unique<shell::ComputerLabLayout>(tcl(), opts);
  app->roster->download_template();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, tk::DialogKind::Error);
  EXPECT_EQ(dialogs[0].title, "错误");
  EXPECT_EQ(dialogs[0].message.rfind("保存失败: [Errno 2] ", 0), 0u) << dialogs[0].message;
}
