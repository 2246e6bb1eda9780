/*
 * Pins down, mostly through tables of inputs and results, how names are cleaned for use in paths,
 * which person names are accepted, and where windows are placed. The name functions take text,
 * numbers or no value, and the type matters. The last test checks the program's own path against
 * the running process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "shell/paths.h"
#include "shell/window_place.h"

using shell::is_valid_person_name;
using shell::sanitize_path_name;

TEST(SanitizePathName, Table) {
  // The rows fix the order of steps: outer whitespace goes first, each run of forbidden characters
  // becomes one "_", then dots are stripped from the ends. Whitespace is not trimmed again, so ".
  // x ." keeps its spaces as " x ".
  struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"  三(2)班 / 上午  ", "三(2)班 _ 上午"},
      {"a\\b//c:d", "a_b_c_d"},
      {"张\n三", "张_三"},
      {"..name..", "name"},
      {"name.", "name"},
      {". x .", " x "},
      {"...", "未命名"},
      {"   ", "未命名"},
      {"", "未命名"},
      {"a*?\"<>|b\r\tc", "a_b_c"},
      {"[第1组] 王", "[第1组] 王"},
  };
  for (auto& r : rows) EXPECT_EQ(sanitize_path_name(r.in), r.out) << r.in;
  EXPECT_EQ(sanitize_path_name(std::nullopt), "未命名");
  // A numeric zero is treated like a missing value and gets the fallback name, while 12 becomes
  // "12".
  EXPECT_EQ(sanitize_path_name(std::int64_t{0}), "未命名");
  EXPECT_EQ(sanitize_path_name(0.0), "未命名");
  EXPECT_EQ(sanitize_path_name("...", ""), "");
  EXPECT_EQ(sanitize_path_name(std::int64_t{0}, ""), "");
  EXPECT_EQ(sanitize_path_name(std::int64_t{12}), "12");
}

TEST(IsValidPersonName, Table) {
  EXPECT_TRUE(is_valid_person_name("  王小明 "));
  // The text "0" is a valid name, but the number 0 is not.
  EXPECT_TRUE(is_valid_person_name("0"));
  EXPECT_FALSE(is_valid_person_name(std::int64_t{0}));
  EXPECT_FALSE(is_valid_person_name(0.0));
  EXPECT_FALSE(is_valid_person_name(""));
  EXPECT_FALSE(is_valid_person_name("NaN"));
  EXPECT_FALSE(is_valid_person_name(std::nan("")));
  EXPECT_FALSE(is_valid_person_name("  None "));
  EXPECT_FALSE(is_valid_person_name("UNKNOWN"));
  EXPECT_FALSE(is_valid_person_name("未知"));
  EXPECT_FALSE(is_valid_person_name(std::nullopt));
  EXPECT_TRUE(is_valid_person_name(3.0));
}

TEST(WindowPlacement, ChildAndScreenGeometry) {
  EXPECT_EQ(shell::child_geometry(0, 0, 1920, 1080, 600, 400), "600x400+660+340");
  // Centred on the parent with the half pixel dropped: 10 + (801 - 600) / 2 = 110 and 20 + (601 -
  // 400) / 2 = 120.
  EXPECT_EQ(shell::child_geometry(10, 20, 801, 601, 600, 400), "600x400+110+120");
  // A child wider than its parent would start at -100; x is held at 0.
  EXPECT_EQ(shell::child_geometry(0, 0, 800, 600, 1000, 500), "1000x500+0+50");
  EXPECT_EQ(shell::screen_geometry(1366, 768, 1567, 500), "1366x500+0+0");
  EXPECT_EQ(shell::screen_geometry(1366, 768, 1000, 901), "1000x768+0+0");
}

TEST(WindowPlacement, KeptOnTheScreenInsideItsFrame) {
  using shell::keep_on_screen;
  using shell::geometry_text;
  // This frame takes 2 px of width and 25 of height, so the rightmost x for a 600 px window is
  // 1366 - 600 - 2 = 764.
  const shell::FrameExtents openbox{1, 1, 20, 5};
  // Moved in from the edge it crosses, frame included.
  EXPECT_EQ(geometry_text(keep_on_screen(1366, 768, {600, 400, 900, -30}, openbox)), "600x400+764+0");
  // The lowest y is 768 - 400 - 25 = 343.
  EXPECT_EQ(geometry_text(keep_on_screen(1366, 768, {600, 400, -5, 500}, openbox)), "600x400+0+343");
  // Too tall for the screen with its title bar: cut to what is left, at the top left.
  EXPECT_EQ(geometry_text(keep_on_screen(1366, 768, {1020, 841, 173, -36}, openbox)), "1020x743+0+0");
  // A window that fits stays where it was put.
  EXPECT_EQ(geometry_text(keep_on_screen(1920, 1080, {1020, 841, 450, 119}, openbox)), "1020x841+450+119");
}

TEST(ProgramPaths, SelfPathIsThisExecutable) {
  std::string self = shell::_self_exe_path();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(std::filesystem::path(self).is_absolute());
  // Compares the files themselves, not the path texts, so a differently spelled path to the same
  // executable passes.
  EXPECT_TRUE(std::filesystem::equivalent(self, "/proc/self/exe"));
  EXPECT_TRUE(shell::_is_packaged());
  EXPECT_EQ(shell::get_install_root(), std::filesystem::path(self).parent_path());
}
