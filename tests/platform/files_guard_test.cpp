#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/single_instance.h"
#include "support/temp_dir.h"

using testsupport::TempDir;

TEST(Files, AtomicWriteReplacesWholeAndKeepsMode) {
  TempDir d;
  auto p = d / "roster.csv";
  ASSERT_TRUE(platform::write_file_atomic(p, "first"));
  ::chmod(p.c_str(), 0600);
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
  EXPECT_FALSE(platform::write_file_atomic(d / "missing-dir" / "x", "y", &ec));
  EXPECT_TRUE(ec);
}

TEST(Files, RenameNeverReplaces) {
  TempDir d;
  testsupport::write_text(d / "a", "A");
  testsupport::write_text(d / "b", "B");
  std::error_code ec;
  EXPECT_FALSE(platform::rename_no_replace(d / "a", d / "b", &ec));
  EXPECT_EQ(testsupport::read_text(d / "b"), "B");
  EXPECT_TRUE(platform::rename_no_replace(d / "a", d / "c"));
  EXPECT_EQ(testsupport::read_text(d / "c"), "A");
}

TEST(Files, PrivateDirRefusesLinksAndTightensMode) {
  TempDir d;
  auto dir = platform::private_dir(d.path(), "sb_proxy");
  ASSERT_TRUE(dir);
  struct stat st {};
  ::lstat(dir->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::create_directory(d / "elsewhere");
  std::filesystem::create_directory_symlink(d / "elsewhere", d / "link");
  EXPECT_FALSE(platform::private_dir(d.path(), "link"));
  ::chmod((d / "elsewhere").c_str(), 0777);
  auto fixed = platform::private_dir(d.path(), "elsewhere");
  ASSERT_TRUE(fixed);
  ::lstat(fixed->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, SecondHolderIsRefusedUntilTheFirstLets) {
  testsupport::ScopedEnv e(platform::SingleInstanceGuard::kNameOverrideVar, ("guard-test-" + std::to_string(::getpid())).c_str());
  platform::SingleInstanceGuard a("x"), b("x");
  EXPECT_EQ(a.acquire(), platform::SingleInstanceGuard::Outcome::Acquired);
  EXPECT_EQ(b.acquire(), platform::SingleInstanceGuard::Outcome::AlreadyRunning);
  a.release();
  EXPECT_EQ(b.acquire(), platform::SingleInstanceGuard::Outcome::Acquired);
}
