#include <gtest/gtest.h>

#include "roster/class_db.h"
#include "roster/roster.h"
#include "roster/seat_file.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "studentlink/studentlink.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "support/xls_support.h"
#include "text/pytext.h"

using testsupport::read_text;
using testsupport::write_text;
namespace fs = std::filesystem;

namespace {

const std::string kNine = "班级,姓名,座位号,学生机IP,正常签到,换座签到,换座原因,签到时间,未签到";

// Thirty students on seats 1 to 30 of the room, with a student number the roster does not keep.
std::string thirty_students() {
  std::string csv = "学号,姓名,座位号,学生机IP\r\n";
  for (int i = 1; i <= 30; ++i)
    csv += "2025" + std::to_string(100 + i) + ",学生" + std::to_string(i) + "," + std::to_string(i) + "," +
           (i <= 3 ? "127.0.0." + std::to_string(i + 1) : std::string()) + "\r\n";
  return csv;
}

class ClassImport : public testsupport::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    make_app();
    r = a().roster.get();
    db = dir / "work" / "_internal" / "stu_info";
    fs::create_directories(db);
    tcl()(a().upload_btn, "invoke");
    tcl().update();
  }

  std::string canvas() { return a().seatmap->canvas; }
  std::string name_on(const std::string& seat) {
    auto* items = a().seatmap->computer_texts.get(seat);
    return items ? tcl()(canvas(), "itemcget", items->name_text, "-text") : "<no seat " + seat + ">";
  }
  std::string fill_of(const std::string& seat) {
    auto* rect = a().seatmap->computer_rects.get(seat);
    return rect ? tcl()(canvas(), "itemcget", *rect, "-fill") : "<no seat>";
  }
  std::string outline_of(const std::string& seat) {
    auto* rect = a().seatmap->computer_rects.get(seat);
    return rect ? tcl()(canvas(), "itemcget", *rect, "-outline") : "<no seat>";
  }
  void select(const std::string& name) {
    r->_show_class_db_files();
    for (auto& item : tcl().call_list({r->upload_tree_right, "children", ""}))
      if (tcl().call_list({r->upload_tree_right, "item", item, "-values"}).front() == name) {
        tcl()(r->upload_tree_right, "selection", "set", item);
        tcl().update();
        return;
      }
    ADD_FAILURE() << "no row " << name;
  }
  void pick(const fs::path& path) {
    scripted_answers.push_back(path.string());
    tcl()(r->upload_window + ".left.pick.upload", "invoke");
    tcl().update();
  }
  std::string header_of(const fs::path& file) {
    auto [table, err] = roster::_read_seat_file_to_df(file.string());
    return table ? text::join(table->columns, ",") : "<unreadable: " + err.value_or("") + ">";
  }
  const tk::DialogRequest& last_dialog() { return dialogs.back(); }
  const std::string success_text = "已导入数据并在学生机图标显示（未签到状态）,学生端可正常签到；后续签到将写回到：\n";

  roster::Roster* r = nullptr;
  fs::path db;
};

}  // namespace

TEST_F(ClassImport, FromTheClassDatabase) {
  write_text(db / "初一(2)班.csv", thirty_students());
  {
    std::lock_guard<std::mutex> lock(a().studentlink->status_mutex);
    a().studentlink->computer_connectivity_status["127.0.0.2"] = true;
  }
  select("初一(2)班.csv");
  tcl()(r->import_db_btn, "invoke");
  EXPECT_EQ(last_dialog().title, "成功");
  EXPECT_EQ(last_dialog().message, success_text + (db / "初一(2)班.csv").string());

  // The roster: the staged row objects themselves, the class named by its file.
  ASSERT_EQ(r->student_info.size(), 30u);
  ASSERT_TRUE(r->student_info_from_seat_file);
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(r->student_info[i].get(), r->student_info_from_seat_file->at(i).get());
  EXPECT_EQ(r->csv_headers, roster::roster_columns());
  EXPECT_TRUE(r->student_info_from_class_db);
  EXPECT_EQ(r->class_db_main_name, "初一(2)班");
  EXPECT_EQ(r->file_path, (db / "初一(2)班.csv").string());
  EXPECT_TRUE(r->file_path_locked);
  // The class file is rewritten at once with the nine roster columns; the student numbers are gone.
  EXPECT_EQ(header_of(db / "初一(2)班.csv"), kNine);
  EXPECT_EQ(read_text(db / "初一(2)班.csv").find("2025101"), std::string::npos);

  // The map: thirty named seats, the others blank.
  EXPECT_EQ(name_on("01"), "学生1\n未签到");
  EXPECT_EQ(name_on("30"), "学生30\n未签到");
  EXPECT_EQ(name_on("31"), "");
  EXPECT_EQ(fill_of("01"), "white");
  // Outlines follow the states already known once the posted updates have run.
  ASSERT_TRUE(wait_until([&] { return outline_of("01") == "green"; }));
  EXPECT_EQ(outline_of("02"), "black");
  {
    std::lock_guard<std::mutex> lock(a().studentlink->status_mutex);
    auto& status = a().studentlink->computer_connectivity_status;
    EXPECT_EQ(status.size(), 3u);  // rows without an address get no entry
    EXPECT_TRUE(status["127.0.0.2"]);
    EXPECT_FALSE(status["127.0.0.3"]);
    EXPECT_FALSE(status["127.0.0.4"]);
  }

  // The seat map's own sign-in changes these very rows, and the class file follows.
  a().seatmap->clicked_computer_id = "02";
  a().seatmap->mark_as_normal_sign_in();
  EXPECT_EQ(name_on("02"), "学生2");
  EXPECT_EQ(fill_of("02"), "lightgreen");
  EXPECT_EQ(r->student_info_from_seat_file->at(1)->get("正常签到"), "学生2");
  EXPECT_EQ(r->student_info_from_seat_file->at(1)->get("未签到"), "");
  auto [table, err] = roster::_read_seat_file_to_df((db / "初一(2)班.csv").string());
  ASSERT_TRUE(table);
  EXPECT_EQ(table->text(1, 4), "学生2");
}

TEST_F(ClassImport, DirectlyFromTheStagedFile) {
  write_text(dir / "class.csv", thirty_students());
  // Nothing staged yet; no class database row selected.
  tcl()(r->direct_import_btn, "invoke");
  EXPECT_EQ(last_dialog().kind, tk::DialogKind::Warning);
  EXPECT_EQ(last_dialog().title, "提示");
  EXPECT_EQ(last_dialog().message, "请先上传学生座位信息");
  tcl()(r->import_db_btn, "invoke");
  EXPECT_EQ(last_dialog().message, "请先选择要导入的文件");
  EXPECT_TRUE(r->student_info.empty());

  pick(dir / "class.csv");
  tcl()(r->add_to_db_btn, "invoke");  // a copy in the class database, which the import leaves alone
  const std::string stored = read_text(db / "class.csv");
  tcl()(r->direct_import_btn, "invoke");
  EXPECT_EQ(last_dialog().message, success_text + (dir / "class.csv").string());
  EXPECT_EQ(r->file_path, (dir / "class.csv").string());
  EXPECT_TRUE(r->file_path_locked);
  EXPECT_FALSE(r->student_info_from_class_db);
  EXPECT_EQ(r->class_db_main_name, "");
  EXPECT_EQ(header_of(dir / "class.csv"), kNine);
  EXPECT_EQ(read_text(db / "class.csv"), stored);
  EXPECT_EQ(name_on("05"), "学生5\n未签到");
  // The window stays open with its lists and buttons as they were.
  EXPECT_TRUE(tcl().exists(r->upload_window));
  EXPECT_EQ(tcl()(r->direct_import_btn, "cget", "-state"), "normal");
}

TEST_F(ClassImport, ARejectedFileLeavesTheRosterAndTheMapAsTheyWere) {
  write_text(dir / "class.csv", thirty_students());
  pick(dir / "class.csv");
  tcl()(r->direct_import_btn, "invoke");
  ASSERT_EQ(r->student_info.size(), 30u);
  const auto roster_before = r->student_info;

  // A file that names no seat of the room, imported directly and from the class database.
  write_text(dir / "elsewhere.csv", "姓名,座位号\r\n甲,A1\r\n乙,999\r\n");
  write_text(db / "elsewhere.csv", "姓名,座位号\r\n甲,A1\r\n乙,999\r\n");
  pick(dir / "elsewhere.csv");
  tcl()(r->direct_import_btn, "invoke");
  select("elsewhere.csv");
  tcl()(r->import_db_btn, "invoke");
  int refusals = 0;
  for (auto& d : dialogs)
    refusals += d.title == "错误" && d.message == "文件选择错误,0台学生机生成签到标识,请重新选择学生签到文件！";
  EXPECT_EQ(refusals, 2);

  EXPECT_EQ(r->student_info, roster_before);
  EXPECT_EQ(r->file_path, (dir / "class.csv").string());
  EXPECT_FALSE(r->student_info_from_class_db);
  EXPECT_EQ(name_on("01"), "学生1\n未签到");
  EXPECT_EQ(name_on("30"), "学生30\n未签到");
  // The class database import has staged the refused file all the same.
  EXPECT_EQ(r->seat_file_path, (db / "elsewhere.csv").string());
  EXPECT_EQ(read_text(dir / "elsewhere.csv"), "姓名,座位号\r\n甲,A1\r\n乙,999\r\n");
}

TEST_F(ClassImport, AnXlsClassIsWrittenBackAsItsXlsxSibling) {
  fs::copy_file(fs::path(TAVREL_SOURCE_DIR) / "tests/sheets/fixtures/class.xls", db / "初二(1)班.xls");
  select("初二(1)班.xls");
  EXPECT_EQ(tcl()(r->restore_unsigned_btn, "cget", "-state"), "disabled");
  tcl()(r->import_db_btn, "invoke");
  EXPECT_EQ(last_dialog().message, success_text + (db / "初二(1)班.xlsx").string());
  EXPECT_EQ(r->file_path, (db / "初二(1)班.xlsx").string());
  EXPECT_EQ(r->class_db_main_name, "初二(1)班");
  EXPECT_EQ(header_of(db / "初二(1)班.xlsx"), kNine);
  EXPECT_EQ(name_on("01"), "张三\n未签到");
  EXPECT_TRUE(fs::exists(db / "初二(1)班.xls"));
}

TEST_F(ClassImport, AWorkbookWithFormulasImportsWithItsSeats) {
  // Seats are =ROW()-1 with their results stored; the addresses are text formulas whose results
  // the file does not hold: the teacher is told which cells, in the preview and at the import.
  const fs::path fixtures = fs::path(TAVREL_SOURCE_DIR) / "tests/sheets/fixtures";
  fs::copy_file(fixtures / "formula-results.xls", db / "初二(5)班.xls");
  select("初二(5)班.xls");
  ASSERT_FALSE(dialogs.empty());
  EXPECT_EQ(last_dialog().kind, tk::DialogKind::Warning);
  EXPECT_NE(last_dialog().message.find("3 个单元格的值无法读出"), std::string::npos) << last_dialog().message;
  EXPECT_NE(last_dialog().message.find("\nD2, D3, D4\n"), std::string::npos) << last_dialog().message;
  const std::size_t before = dialogs.size();
  tcl()(r->import_db_btn, "invoke");
  ASSERT_EQ(dialogs.size(), before + 3);  // the move to .xlsx, the success, the cells
  EXPECT_EQ(dialogs[before + 1].message, success_text + (db / "初二(5)班.xlsx").string());
  EXPECT_EQ(last_dialog().title, "警告");
  EXPECT_EQ(last_dialog().message.rfind("导入的文件中有 3 个单元格的值无法读出", 0), 0u) << last_dialog().message;
  EXPECT_EQ(name_on("01"), "张伟\n未签到");
  EXPECT_EQ(name_on("03"), "王芳\n未签到");
  ASSERT_EQ(r->student_info.size(), 3u);
  EXPECT_EQ(r->student_info[1]->get("座位号"), "2");
  EXPECT_EQ(r->student_info[1]->get("学生机IP"), "");

  // Picked for a direct import: the preview says so too, and the import again.
  fs::copy_file(fixtures / "formula-results.xls", dir / "class.xls");
  pick(dir / "class.xls");
  EXPECT_EQ(last_dialog().title, "提示");
  EXPECT_NE(last_dialog().message.find("D2, D3, D4"), std::string::npos);
  tcl()(r->direct_import_btn, "invoke");
  EXPECT_EQ(last_dialog().title, "警告");

  // A workbook with an empty text cell reads without a word; a damaged one is refused, saying why.
  fs::copy_file(fixtures / "empty-text-cell.xls", dir / "notes.xls");
  const std::size_t shown = dialogs.size();
  pick(dir / "notes.xls");
  EXPECT_EQ(dialogs.size(), shown + 1);  // the file dialog alone
  EXPECT_EQ(last_dialog().kind, tk::DialogKind::OpenFile);
  EXPECT_EQ(r->student_info_from_seat_file->at(0)->get("姓名"), "赵伟伟000");
  write_text(dir / "damaged.xls", testsupport::xls::with_looping_directory_chain(read_text(fixtures / "formula-results.xls")));
  pick(dir / "damaged.xls");
  EXPECT_EQ(last_dialog().title, "错误");
  EXPECT_EQ(last_dialog().message,
            "无法读取文件内容\n\n读取 Excel 失败：XlsError: cannot read the .xls file: it is damaged (a sector chain loops)");
}

TEST_F(ClassImport, EveryChangedVersionOfAFileKeepsItsOwnCopy) {
  const fs::path file = db / "初一(2)班.csv";
  const std::string first = thirty_students();
  std::string second = first;
  second.replace(second.find("2025101"), 7, "2026101");  // a new student number in the teacher's own column
  auto import = [&] {
    select("初一(2)班.csv");
    tcl()(r->import_db_btn, "invoke");
    EXPECT_EQ(header_of(file), kNine);
  };
  write_text(file, first);
  import();
  EXPECT_EQ(read_text(fs::path(file.string() + ".orig")), first);
  write_text(file, second);
  import();
  EXPECT_EQ(read_text(fs::path(file.string() + ".orig")), first);
  EXPECT_EQ(read_text(fs::path(file.string() + ".orig.2")), second);
  // The copy is named to the teacher; a file that holds only the nine columns needs none.
  EXPECT_NE(dialogs.end(), std::find_if(dialogs.begin(), dialogs.end(), [&](const tk::DialogRequest& d) {
              return d.message.find(file.string() + ".orig.2") != std::string::npos;
            }));
  import();
  // Content that a copy already holds is not copied again.
  write_text(file, first);
  import();
  EXPECT_FALSE(fs::exists(file.string() + ".orig.3"));
  write_text(file, second);
  import();
  EXPECT_FALSE(fs::exists(file.string() + ".orig.3"));
}
