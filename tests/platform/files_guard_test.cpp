/*
 * Drives the file helpers against real files in a temporary folder: whole-file replacement,
 * renames, private folders and the removal of temporaries that killed writes left. The sweep tests
 * keep one write open on a second thread, parked between two promises, so that a live temporary is
 * present while the sweep runs. Ages are set with age_file instead of waiting. One test covers the
 * single-instance guard, with two guards competing for the same name.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/files.h"
#include "platform/single_instance.h"
#include "support/temp_dir.h"

using testsupport::TempDir;

TEST(Files, AtomicWriteReplacesWholeAndKeepsMode) {
  TempDir d;
  auto p = d / "roster.csv";
  ASSERT_TRUE(platform::write_file_atomic(p, "first"));
  ::chmod(p.c_str(), 0600);
  // The second write has to take 0600 over from the file it replaces: a temporary simply renamed
  // onto the target would bring its own mode along.
  ASSERT_TRUE(platform::write_file_atomic(p, "second, longer"));
  EXPECT_EQ(testsupport::read_text(p), "second, longer");
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary sibling is left behind.
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(d.path())) ++n, (void)e;
  EXPECT_EQ(n, 1);
  std::error_code ec;
  // The parent folder does not exist: the write has to fail and say why through ec, not create the
  // folder.
  EXPECT_FALSE(platform::write_file_atomic(d / "missing-dir" / "x", "y", &ec));
  EXPECT_TRUE(ec);
}

// The write without a flush: made the first time, replaced the next, never put in the place of
// a folder; the temporary never stays.
TEST(Files, UnflushedReplacementMakesReplacesAndLeavesNoTemporary) {
  TempDir d;
  auto p = d / "worker.json";
  auto tmp = d / "worker.json.tmp";
  ASSERT_TRUE(platform::replace_file_unflushed(p, tmp, "{\"n\": 1}", nullptr, 0600));
  EXPECT_EQ(testsupport::read_text(p), "{\"n\": 1}");
  ASSERT_TRUE(platform::replace_file_unflushed(p, tmp, "{\"n\": 22}", nullptr, 0600));
  EXPECT_EQ(testsupport::read_text(p), "{\"n\": 22}");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto folder = d / "status";
  std::filesystem::create_directory(folder);
  std::error_code ec;
  // The folder is empty, so nothing but its being a folder protects it. This path fails after a
  // target was found unsuitable, and still has to leave no temporary.
  EXPECT_FALSE(platform::replace_file_unflushed(folder, d / "status.tmp", "x", &ec));
  EXPECT_TRUE(ec);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(std::filesystem::exists(d / "status.tmp"));
}

TEST(Files, RenameNeverReplaces) {
  TempDir d;
  testsupport::write_text(d / "a", "A");
  testsupport::write_text(d / "b", "B");
  std::error_code ec;
  EXPECT_FALSE(platform::rename_no_replace(d / "a", d / "b", &ec));
  EXPECT_EQ(testsupport::read_text(d / "b"), "B");
  // This also shows that the refused rename left "a" where it was, since it can still be moved.
  EXPECT_TRUE(platform::rename_no_replace(d / "a", d / "c"));
  EXPECT_EQ(testsupport::read_text(d / "c"), "A");
}

TEST(Files, PrivateDirRefusesLinksAndTightensMode) {
  TempDir d;
  auto dir = platform::private_dir(d.path(), "sb_proxy");
  ASSERT_TRUE(dir);
  struct stat st {};
  ::lstat(dir->c_str(), &st);
  // lstat looks at the entry itself, so a link standing in for the folder could not pass with the
  // mode of its target.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::create_directory(d / "elsewhere");
  std::filesystem::create_directory_symlink(d / "elsewhere", d / "link");
  // The link leads to a real folder under the same parent, so it is refused for being a link and
  // not for where it points.
  EXPECT_FALSE(platform::private_dir(d.path(), "link"));
  ::chmod((d / "elsewhere").c_str(), 0777);
  // A folder that already exists with a wider mode is accepted and tightened from 0777 to 0700,
  // not refused.
  auto fixed = platform::private_dir(d.path(), "elsewhere");
  ASSERT_TRUE(fixed);
  ::lstat(fixed->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, SecondHolderIsRefusedUntilTheFirstLets) {
  // The process id in the name keeps test runs side by side from meeting on one guard. Declared
  // before the guards, the override is also destroyed after them.
  testsupport::ScopedEnv e(platform::SingleInstanceGuard::kNameOverrideVar, ("guard-test-" + std::to_string(::getpid())).c_str());
  // Both guards live in one process, so the exclusion has to hold between two objects. A POSIX
  // fcntl record lock alone, which belongs to the process, would let b in as well.
  platform::SingleInstanceGuard a("x"), b("x");
  EXPECT_EQ(a.acquire(), platform::SingleInstanceGuard::Outcome::Acquired);
  EXPECT_EQ(b.acquire(), platform::SingleInstanceGuard::Outcome::AlreadyRunning);
  a.release();
  EXPECT_EQ(b.acquire(), platform::SingleInstanceGuard::Outcome::Acquired);
}

TEST(Files, StaleTemporariesOfDeadWritesAreRemovedAndNothingElse) {
  TempDir d;
  // A write that is still running (its temporary however old), a temporary that is still
  // young, then the one a killed write left.
  std::promise<void> started, finish;
  // Up to the join, use EXPECT and not ASSERT: an early return would destroy a joinable thread,
  // and that ends the whole process through std::terminate.
  std::thread running([&] {
    EXPECT_TRUE(platform::write_file_via(d / "seats.json", [&](const std::filesystem::path& tmp, std::error_code*) {
      testsupport::write_text(tmp, "new seats");
      // Old enough to be swept by age, so what protects this file is that its write is still
      // running. It is aged before started is set, so the sweep cannot meet it young.
      testsupport::age_file(tmp, 3600);
      started.set_value();
      finish.get_future().wait();
      return true;
    }));
  });
  started.get_future().wait();
  const auto young = testsupport::leave_killed_write(d / "ledger.xlsx", 30);
  testsupport::write_text(d / "roster.csv", "old roster");
  const auto killed = testsupport::leave_killed_write(d / "roster.csv");
  EXPECT_TRUE(platform::is_temp_sibling_name(killed.filename().string())) << killed;
  EXPECT_EQ(testsupport::read_text(d / "roster.csv"), "old roster");
  // Names that only look alike, a folder and a link of the pattern.
  const std::vector<std::string> kept_names = {".roster.csv.tmp.abc", "roster.csv.tmp.abcdef", ".roster.csv.tmp.abc_ef",
                                               ".tmp.abcdef"};
  for (const auto& n : kept_names) {
    testsupport::write_text(d / n, "x");
    testsupport::age_file(d / n, 3600);
  }
  std::filesystem::create_directory(d / ".dir.tmp.abcdef");
  std::filesystem::create_symlink(d / "roster.csv", d / ".link.tmp.abcdef");
  testsupport::age_file(d / ".link.tmp.abcdef", 3600);
  std::filesystem::create_directories(d / "class" / "lesson");
  const auto deep = testsupport::leave_killed_write(d / "class" / "lesson" / "到课情况.xlsx");

  // The one removed is killed. The seats temporary is held, young is too recent, and deep lies
  // below the folder, which the default depth does not enter.
  EXPECT_EQ(platform::remove_stale_temp_files(d.path()), 1);
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_TRUE(std::filesystem::exists(young));
  for (const auto& n : kept_names) EXPECT_TRUE(std::filesystem::exists(d / n)) << n;
  EXPECT_TRUE(std::filesystem::is_directory(d / ".dir.tmp.abcdef"));
  EXPECT_TRUE(std::filesystem::is_symlink(d / ".link.tmp.abcdef"));
  EXPECT_TRUE(std::filesystem::exists(deep));  // below the folder: only with a depth
  // "class" is one level down and "lesson" two, so depth 2 just reaches deep. The count is 1 again
  // because young and the held temporary are still passed over.
  EXPECT_EQ(platform::remove_stale_temp_files(d.path(), 2), 1);
  EXPECT_FALSE(std::filesystem::exists(deep));
  // Released after both sweeps, so that both of them met the running write.
  finish.set_value();
  running.join();
  EXPECT_EQ(testsupport::read_text(d / "seats.json"), "new seats");  // the running write was left alone

  // The first write into a folder sweeps it.
  std::filesystem::create_directory(d / "db");
  const auto left = testsupport::leave_killed_write(d / "db" / "stu_attendance.xlsx");
  // The leftover belongs to another target, stu_attendance.xlsx, so the sweep has to cover the
  // folder and not just the temporaries of class.csv.
  ASSERT_TRUE(platform::write_file_atomic(d / "db" / "class.csv", "x"));
  EXPECT_FALSE(std::filesystem::exists(left));
}

TEST(Files, ALibrarysOwnTemporaryGoesWithItsDeadWriteAndStaysWhileTheWriteRuns) {
  TempDir d;
  auto nested_of = [](const std::filesystem::path& outer, const char* tail) {
    auto p = outer;
    // += adds to the file name itself, where / would start a new path component.
    p += tail;
    testsupport::write_text(p, "half a package");
    testsupport::age_file(p, 3600);
    return p;
  };
  // A save still running: the library's temporary beside its locked sibling is held.
  std::promise<void> started, finish;
  std::filesystem::path running_nested;
  std::thread running([&] {
    EXPECT_TRUE(platform::write_file_via(d / "登记表.xlsx", [&](const std::filesystem::path& tmp, std::error_code*) {
      // The test thread reads running_nested after waiting on started and before setting finish,
      // so the promises order the accesses and no mutex is needed.
      running_nested = nested_of(tmp, ".Ab3dE9");
      testsupport::age_file(tmp, 3600);
      started.set_value();
      finish.get_future().wait();
      std::filesystem::remove(running_nested);
      testsupport::write_text(tmp, "new workbook");
      return true;
    }));
  });
  started.get_future().wait();
  // A save killed inside the library, one whose sibling has gone already, and one too young.
  const auto killed = testsupport::leave_killed_write(d / "成绩.xlsx");
  const auto killed_nested = nested_of(killed, ".Zz9x8Q");
  // The outer temporary is named here but never created, so the nested one has to be judged
  // without it.
  const auto orphan = nested_of(d / ".旧表.xlsx.tmp.q1W2e3", ".r4T5y6");
  auto young = nested_of(d / ".新表.xlsx.tmp.a1B2c3", ".d4E5f6");
  // Sets the age back from the 3600 that nested_of gave it, leaving youth as the reason it stays.
  testsupport::age_file(young, 30);
  EXPECT_TRUE(platform::is_nested_temp_name(killed_nested.filename().string()));
  EXPECT_FALSE(platform::is_nested_temp_name(killed.filename().string()));
  // Ends in a dot and six characters like a nested temporary, but has no leading dot and no
  // ".tmp." part, so it counts as an ordinary file.
  EXPECT_FALSE(platform::is_nested_temp_name("登记表.xlsx.Zz9x8Q"));

  // The three are killed, killed_nested and orphan. A temporary and its nested one both have to go
  // in the same sweep, whichever is met first.
  EXPECT_EQ(platform::remove_stale_temp_files(d.path()), 3);
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_FALSE(std::filesystem::exists(killed_nested));
  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_TRUE(std::filesystem::exists(running_nested));
  finish.set_value();
  running.join();
  EXPECT_EQ(testsupport::read_text(d / "登记表.xlsx"), "new workbook");
}

TEST(Files, InAFolderOfForeignNamesOnlyTheMarkedTemporariesAreTheConsoles) {
  TempDir d;
  namespace fs = std::filesystem;
  const fs::path hw = d / "作业", books = d / "成绩";
  fs::create_directories(hw / "同名_10.0.0.2");
  fs::create_directories(books);
  platform::keep_foreign_names(hw);
  fs::create_directory_symlink(hw, d / "link");
  EXPECT_TRUE(platform::holds_foreign_names(hw / "同名_10.0.0.2"));
  EXPECT_TRUE(platform::holds_foreign_names(d / "link"));
  EXPECT_FALSE(platform::holds_foreign_names(books));
  // Shares its leading text with the marked folder but is another folder: a plain string prefix
  // test would wrongly match it.
  EXPECT_FALSE(platform::holds_foreign_names(d / "作业2"));

  // Temporaries there are short whatever the target's length, and carry a ":".
  std::string long_name;
  while (long_name.size() < 240) long_name += "作";
  // The character takes three bytes in UTF-8, so the loop stops at 80 of them, 240 bytes, and
  // these 15 make 255, the longest file name Linux file systems usually allow. A temporary named
  // after this target would not fit.
  long_name += "aaaaaaaaaa.docx";  // 255 bytes
  ASSERT_TRUE(platform::write_file_atomic(hw / long_name, "whole"));
  const auto killed = testsupport::leave_killed_write(hw / long_name);
  EXPECT_TRUE(platform::is_marked_temp_name(killed.filename().string())) << killed;
  const auto killed_aside = testsupport::leave_killed_write(hw / "同名_10.0.0.2" / "a.docx");
  fs::path killed_nested = testsupport::leave_killed_write(hw / "登记表.xlsx");
  // Only the path changes here. The outer temporary stays on disk under its own name and is the
  // fourth in the count below.
  killed_nested += ".Zz9x8Q";
  testsupport::write_text(killed_nested, "half a package");
  testsupport::age_file(killed_nested, 3600);
  // Names students sent that look like temporaries of either kind are theirs.
  const std::vector<fs::path> sent = {hw / ".报告.docx.tmp.abc123", hw / ".x.tmp.Ab12Cd", hw / ".x.tmp.Ab12Cd.Zz9x8Q",
                                      hw / "同名_10.0.0.2" / ".y.tmp.Zz9x8Q"};
  for (const auto& p : sent) {
    testsupport::write_text(p, "sent");
    testsupport::age_file(p, 3600);
  }
  // Elsewhere both kinds are the console's.
  const auto plain = testsupport::leave_killed_write(books / "表.xlsx");
  const fs::path marked_elsewhere = books / ".tavrel-tmp:Qw3rT6";
  testsupport::write_text(marked_elsewhere, "x");
  testsupport::age_file(marked_elsewhere, 3600);

  // Depth 1 is needed to reach killed_aside in the subfolder.
  EXPECT_EQ(platform::remove_stale_temp_files(hw, 1), 4);  // killed, its nested, killed_aside, 登记表's own
  EXPECT_EQ(platform::remove_stale_temp_files(books), 2);
  for (const auto& p : sent) EXPECT_EQ(testsupport::read_text(p), "sent") << p;
  for (const auto& p : {killed, killed_aside, killed_nested, plain, marked_elsewhere}) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(testsupport::read_text(hw / long_name), "whole");
}
