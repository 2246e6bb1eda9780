#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/files.h"
#include "file_times.h"
#include "roster/class_db.h"
#include "roster/roster_file.h"
#include "sheets/csv.h"
#include "sheets/error.h"
#include "support/sheets_support.h"
#include "support/temp_dir.h"

using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;
namespace fs = std::filesystem;
using rostertest::mtime_of;
using rostertest::set_mtime;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(ClassDb, SizeTexts) {
  const std::vector<std::pair<std::uintmax_t, std::string>> cases = {
      {0, "0 B"}, {1, "1 B"}, {1024, "1024 B"}, {1025, "1.00 KB"}, {2048, "2.00 KB"}, {5000000, "4882.81 KB"}};
  for (auto& [bytes, text] : cases) EXPECT_EQ(roster::size_text(bytes), text) << bytes;
}

TEST(ClassDb, NewNameRuleOnCodePoints) {
  for (const char* ok : {"初三(1)班", "Class_2-b", "（实验）班", "一", "\xE9\xBE\xA5" /* U+9FA5 */, "2025"})
    EXPECT_TRUE(roster::is_valid_class_name(ok)) << ok;
  for (const char* bad : {"", "a b", "a.b", "a/b", "a\\b", "..", "abc\n", "班\t级", "\xEF\xBD\x81" /* fullwidth a */,
                          "\xE3\x80\x87" /* U+3007 */, "\xE9\xBE\xA6" /* U+9FA6 */, "a\xFF", "\xE3\x80\x80" /* U+3000 */})
    EXPECT_FALSE(roster::is_valid_class_name(bad)) << bad;
}

TEST(ClassDb, ListingShowsClassFilesOnly) {
  TempDir dir;
  const fs::path db = roster::class_db_folder(dir.path());
  EXPECT_EQ(db, dir.path() / "_internal" / "stu_info");
  // No folder yet: an empty list, and the list does not make one.
  auto none = roster::list_class_files(db);
  EXPECT_TRUE(none.files.empty());
  EXPECT_FALSE(none.error);
  EXPECT_FALSE(fs::exists(db));

  fs::create_directories(db / "x.csv");
  write_text(db / "a.csv", std::string(1025, 'x'));
  write_text(db / "Class.CSV", "");
  write_text(db / "b.xlsx", std::string(1024, 'x'));
  write_text(db / "c.xls", "x");
  for (const char* other : {"stu_attendance.xlsx", "STU_Attendance.XLSX", "roster.txt", "a.csv.bak", "a.csv.bak.2"})
    write_text(db / other, "x");
  set_mtime(db / "a.csv", 1700000000);

  auto listing = roster::list_class_files(db);
  EXPECT_FALSE(listing.error);
  std::map<std::string, roster::ClassFileEntry> by_name;
  for (auto& f : listing.files) by_name[f.name] = f;
  ASSERT_EQ(by_name.size(), 4u);
  for (const char* n : {"a.csv", "Class.CSV", "b.xlsx", "c.xls"}) EXPECT_TRUE(by_name.count(n)) << n;
  EXPECT_EQ(by_name["a.csv"].path, (db / "a.csv").string());
  EXPECT_EQ(by_name["a.csv"].size, "1.00 KB");
  EXPECT_EQ(by_name["a.csv"].modified, roster::local_time_text(1700000000));
  EXPECT_EQ(by_name["b.xlsx"].size, "1024 B");
  EXPECT_EQ(by_name["Class.CSV"].size, "0 B");
}

TEST(ClassDb, CopyKeepsTimesAndModeAndNeverEmptiesItsSource) {
  TempDir dir;
  write_text(dir / "src.csv", "班级,姓名\n一班,张三\n");
  ::chmod((dir / "src.csv").c_str(), 0640);
  set_mtime(dir / "src.csv", 1600000000);
  fs::create_directories(dir / "db");
  write_text(dir / "db" / "src.csv", "older");

  roster::copy_keeping_times(dir / "src.csv", dir / "db" / "src.csv");
  EXPECT_EQ(read_text(dir / "db" / "src.csv"), "班级,姓名\n一班,张三\n");
  EXPECT_EQ(mtime_of(dir / "db" / "src.csv"), 1600000000);
  struct stat st {};
  ::stat((dir / "db" / "src.csv").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir / "db"), std::set<std::string>{"src.csv"});  // no temporary left behind

  // Onto itself, by the same path, through a hard link or a symbolic link: refused, content kept.
  ::link((dir / "src.csv").c_str(), (dir / "hard.csv").c_str());
  fs::create_symlink(dir / "src.csv", dir / "soft.csv");
  for (const char* other : {"src.csv", "hard.csv", "soft.csv"}) {
    EXPECT_THROW(roster::copy_keeping_times(dir / "src.csv", dir / other), roster::ClassDbError) << other;
    EXPECT_EQ(read_text(dir / "src.csv"), "班级,姓名\n一班,张三\n");
  }

  // Without replacing: an existing target stays as it is.
  write_text(dir / "db" / "keep.csv", "keep");
  try {
    roster::copy_keeping_times(dir / "src.csv", dir / "db" / "keep.csv", false);
    ADD_FAILURE() << "an existing target was replaced";
  } catch (const roster::ClassDbError& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
  }
  EXPECT_EQ(read_text(dir / "db" / "keep.csv"), "keep");
  EXPECT_THROW(roster::copy_keeping_times(dir / "gone.csv", dir / "db" / "gone.csv"), roster::ClassDbError);
}

TEST(ClassDb, RenameNeverReplacesAFile) {
  TempDir dir;
  write_text(dir / "Class.CSV", "c");
  write_text(dir / "other.csv", "o");
  fs::path to;
  EXPECT_EQ(roster::rename_class_file(dir / "Class.CSV", "x", ".csv", &to), roster::RenameOutcome::Renamed);
  EXPECT_EQ(to, dir / "x.csv");
  EXPECT_EQ(read_text(dir / "x.csv"), "c");
  EXPECT_FALSE(fs::exists(dir / "Class.CSV"));

  // The unchanged name is no clash and changes nothing.
  EXPECT_EQ(roster::rename_class_file(dir / "x.csv", "x", ".csv"), roster::RenameOutcome::Renamed);
  EXPECT_EQ(read_text(dir / "x.csv"), "c");

  // Another file's name: refused, both files as they were.
  EXPECT_EQ(roster::rename_class_file(dir / "x.csv", "other", ".csv"), roster::RenameOutcome::NameTaken);
  EXPECT_EQ(read_text(dir / "x.csv"), "c");
  EXPECT_EQ(read_text(dir / "other.csv"), "o");

  // A name held by a dangling link (which an existence check does not see) is not taken over either.
  fs::create_symlink(dir / "nowhere", dir / "link.csv");
  EXPECT_EQ(roster::rename_class_file(dir / "x.csv", "link", ".csv"), roster::RenameOutcome::NameTaken);
  EXPECT_TRUE(fs::is_symlink(dir / "link.csv"));
  EXPECT_EQ(read_text(dir / "x.csv"), "c");

  EXPECT_THROW(roster::rename_class_file(dir / "gone.csv", "y", ".csv"), roster::ClassDbError);
}

TEST(ClassDb, StagingPreviewsThreeHundredRowsAndStagesAll) {
  roster::SeatTable t;
  t.columns = {"座位号", "姓名", "学生机IP", "备注"};
  for (int i = 1; i <= 500; ++i)
    t.rows.push_back({std::to_string(i), "学生" + std::to_string(i), std::nullopt, i == 1 ? std::nullopt : std::optional<std::string>("x")});
  auto staged = roster::stage_table(t);
  EXPECT_EQ(staged.columns, t.columns);
  ASSERT_EQ(staged.preview.size(), 300u);
  EXPECT_EQ(staged.preview[0], (std::vector<std::string>{"1", "学生1", "", ""}));
  ASSERT_EQ(staged.rows.size(), 500u);
  EXPECT_EQ(staged.rows[499]->get("未签到"), "学生500");
  EXPECT_EQ(staged.rows[0]->get("学生机IP"), "");
  EXPECT_EQ(roster::stage_table(t, 1000).preview.size(), 500u);
}

// ---- restore ----

namespace {

class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.path() / "db";
    tmp = dir.path() / "tmp";
    fs::create_directories(db);
    fs::create_directories(tmp);
    opt.log = [this](const std::string& l) { log.push_back(l); };
    opt.pause = [this](int ms) { paused_ms += ms; };
  }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  roster::RestoreResult run(const fs::path& file) { return roster::restore_to_unsigned(file, tmp, opt); }

  TempDir dir;
  fs::path db, tmp;
  roster::RestoreOptions opt;
  std::vector<std::string> log;
  int paused_ms = 0;
};

const char* kSignedIn =
    "\xEF\xBB\xBF"
    "班级,姓名,座位号,学生机IP,正常签到,换座签到,换座原因,签到时间,未签到,备注\r\n"
    "初一(2)班,张三,01,10.0.0.11,张三,,,2025-03-04 09:30:00,,班长\r\n"
    "初一(2)班,李四,02,10.0.0.12,,王五,\"05-->02,机器坏了\",2025-03-11 09:31:00,李四,\r\n"
    "初一(2)班,王五,05,10.0.0.15,,,,,,\r\n"
    "初一(2)班,,06,10.0.0.16,,,,,,\r\n";

}  // namespace

TEST_F(Restore, SignInsAreClearedAndNamesPutBack) {
  write_text(db / "初一(2)班.csv", kSignedIn);
  auto res = run(db / "初一(2)班.csv");
  ASSERT_EQ(res.outcome, roster::RestoreResult::Restored) << res.message;
  // UTF-8 written back without its byte-order mark; the extra column stays where it was.
  EXPECT_EQ(read_text(db / "初一(2)班.csv"),
            "班级,姓名,座位号,学生机IP,正常签到,换座签到,换座原因,签到时间,未签到,备注\r\n"
            "初一(2)班,张三,01,10.0.0.11,,,,,张三,班长\r\n"
            "初一(2)班,李四,02,10.0.0.12,,,,,李四,\r\n"
            "初一(2)班,王五,05,10.0.0.15,,,,,王五,\r\n"
            "初一(2)班,,06,10.0.0.16,,,,,,\r\n");
  // The backup and the workspace are gone; the pauses between tries were taken, not slept.
  EXPECT_EQ(names_in(db), std::set<std::string>{"初一(2)班.csv"});
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_TRUE(logged("成功以编码 utf-8 读取文件"));
  EXPECT_TRUE(logged("备份创建成功"));
  EXPECT_TRUE(logged("文件替换成功"));
  EXPECT_TRUE(logged("备份文件已删除"));
  EXPECT_EQ(paused_ms, 300);
}

TEST_F(Restore, GbkStaysGbkAndNoColumnIsAdded) {
  const std::string gbk = testsupport::encode_as(
      "姓名,座位号,正常签到,签到时间,未签到\r\n张三,01,张三,2025-03-04 09:30:00,\r\n", "GBK");
  write_text(db / "c.csv", gbk);
  auto res = run(db / "c.csv");
  ASSERT_EQ(res.outcome, roster::RestoreResult::Restored) << res.message;
  EXPECT_TRUE(logged("成功以编码 gbk 读取文件"));
  EXPECT_EQ(read_text(db / "c.csv"), testsupport::encode_as("姓名,座位号,正常签到,签到时间,未签到\r\n张三,01,,,张三\r\n", "GBK"));
}

TEST_F(Restore, StopsBeforeTouchingTheFile) {
  struct Case {
    const char* content;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"班级,座位号\r\n一班,01\r\n", "文件缺少必要的列: 姓名, 未签到"},
      {"班级,姓名\r\n一班,张三\r\n", "文件缺少必要的列: 未签到"},
      {"姓名,未签到\r\n\"张三,\r\n", "无法读取文件内容,请检查文件格式"},
  };
  for (auto& c : cases) {
    write_text(db / "c.csv", c.content);
    auto res = run(db / "c.csv");
    EXPECT_EQ(res.outcome, roster::RestoreResult::Stopped);
    EXPECT_EQ(res.message, c.message);
    EXPECT_EQ(read_text(db / "c.csv"), c.content);
    EXPECT_EQ(names_in(db), std::set<std::string>{"c.csv"});
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

TEST_F(Restore, AnEarlierBackupIsNeverOverwritten) {
  write_text(db / "c.csv", kSignedIn);
  write_text(db / "c.csv.bak", "the backup of a restore that failed");
  auto res = run(db / "c.csv");
  ASSERT_EQ(res.outcome, roster::RestoreResult::Restored) << res.message;
  EXPECT_EQ(res.backup, db / "c.csv.bak.2");
  EXPECT_EQ(read_text(db / "c.csv.bak"), "the backup of a restore that failed");
  EXPECT_EQ(names_in(db), (std::set<std::string>{"c.csv", "c.csv.bak"}));
}

TEST_F(Restore, FailuresPutTheBackupBack) {
  auto fail = [](const fs::path&, const auto&) -> void { throw std::runtime_error("locked"); };
  struct Case {
    const char* what;
    bool write_fails, copy_fails, move_fails;
    const char* message;
    bool backup_left;
  };
  const std::vector<Case> cases = {
      // The working copy cannot be written: the backup is copied back and stays.
      {"write", true, false, false, "处理文件失败: 无法写入临时文件", true},
      // Nothing can replace the file: the file was never changed, the backup stays.
      {"locked", false, true, true, "处理文件失败: 无法替换原文件,请检查文件是否被其他程序锁定", true},
      // Copies fail but moves work: the working copy is moved into place.
      {"moves", false, true, false, "", false},
      // The backup cannot be copied back but can be moved back: it is gone afterwards.
      {"moved back", true, true, false, "处理文件失败: 无法写入临时文件", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(db / "c.csv", kSignedIn);
    set_mtime(db / "c.csv", 1600000000);
    for (auto& e : fs::directory_iterator(db))
      if (e.path().filename() != "c.csv") fs::remove(e.path());
    log.clear();
    roster::RestoreOptions o = opt;
    if (c.write_fails) o.write_file = [&](const fs::path& p, const std::string& s) { fail(p, s); };
    if (c.copy_fails) o.replace_by_copy = [&](const fs::path& p, const fs::path& q) { fail(p, q); };
    if (c.move_fails) o.move_into_place = [&](const fs::path& p, const fs::path& q) { fail(p, q); };
    auto res = roster::restore_to_unsigned(db / "c.csv", tmp, o);
    EXPECT_TRUE(fs::is_empty(tmp));
    if (!*c.message) {
      EXPECT_EQ(res.outcome, roster::RestoreResult::Restored);
      EXPECT_TRUE(logged("使用删除后移动的方式替换成功"));
      EXPECT_NE(read_text(db / "c.csv"), kSignedIn);
      EXPECT_EQ(names_in(db), std::set<std::string>{"c.csv"});
      continue;
    }
    EXPECT_EQ(res.outcome, roster::RestoreResult::Failed);
    EXPECT_EQ(res.message, c.message);
    EXPECT_EQ(res.backup_left, c.backup_left);
    EXPECT_EQ(fs::exists(db / "c.csv.bak"), c.backup_left);
    // The class file holds what it held before, with its time.
    EXPECT_EQ(read_text(db / "c.csv"), kSignedIn);
    EXPECT_EQ(mtime_of(db / "c.csv"), 1600000000);
    if (c.backup_left) { EXPECT_EQ(read_text(db / "c.csv.bak"), kSignedIn); }
  }
}

TEST(SheetsEncode, LegacyEncodingsRoundTripAndRefuseWhatTheyCannotHold) {
  for (auto e : {sheets::Encoding::Gbk, sheets::Encoding::Gb2312, sheets::Encoding::Ansi})
    EXPECT_EQ(sheets::decode(sheets::encode("初一(2)班,张三", e), e), "初一(2)班,张三");
  EXPECT_EQ(sheets::encode("初一", sheets::Encoding::Gbk), testsupport::encode_as("初一", "GBK"));
  EXPECT_EQ(sheets::encode("\xEF\xBB\xBF" "a", sheets::Encoding::Utf8), "\xEF\xBB\xBF" "a");
  EXPECT_THROW(sheets::encode("\xF0\x9F\x98\x80", sheets::Encoding::Gbk), sheets::SheetError);  // an emoji
}
