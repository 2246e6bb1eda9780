// Chinese folder and file names through both halves of the console: Tk (its file dialogs,
// pictures by path, listings) and the C++ file layer see the same bytes, with the caller's
// locale and with none at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/subprocess.h"
#include "support/tk_fixture.h"
#include "tk/dialogs.h"

namespace fs = std::filesystem;

namespace {

class FileNames : public testsupport::TkTest {
 protected:
  void SetUp() override {
    TkTest::SetUp();
    tk::set_dialog_responder(nullptr);  // the real dialogs of Tk
  }

  // Shows a real dialog and, once it lists its folder, notes what it lists and presses OK.
  tk::DialogAnswer answer_dialog(const tk::DialogRequest& req, const std::string& window,
                                 std::vector<std::string>& listed) {
    auto press_ok = std::make_shared<std::function<void()>>();
    int tries = 0;
    *press_ok = [&, weak = std::weak_ptr<std::function<void()>>(press_ok), window] {
      const std::string icons = window + ".contents.icons";
      bool ready = tcl().exists(window) && tcl()("winfo", "ismapped", window) == "1";
      int n = 0;
      if (ready) n = std::stoi(tcl()(icons, "index", "end"));
      if ((!ready || n == 0) && ++tries < 200) {
        if (auto again = weak.lock()) tcl().after(50, *again);
        return;
      }
      for (int i = 0; i < n; ++i) listed.push_back(tcl()(icons, "get", i));
      if (tcl().exists(window)) tcl()(window + ".contents.f2.ok", "invoke");
    };
    tcl().after(50, *press_ok);
    return tk::show_dialog(tcl(), req);
  }
};

TEST_F(FileNames, ChineseFolderAndFileNamesKeepTheirBytes) {
  EXPECT_EQ(tcl()("encoding", "system"), "utf-8");
  testsupport::TempDir tmp;
  const fs::path folder = tmp.path() / "三年级二班";
  const fs::path picture = folder / "作业.png";
  const fs::path roster = folder / "名单.csv";

  // A folder made by Tcl, a picture written by Tk: C++ finds them under the UTF-8 names.
  tcl()("file", "mkdir", (folder / "第一周").string());
  EXPECT_TRUE(fs::is_directory(tmp.path() / u8"三年级二班" / u8"第一周"));
  const std::string img = tcl()("image", "create", "photo", "-width", 30, "-height", 20);
  tcl()(img, "put", "red", "-to", 0, 0, 30, 20);
  tcl()(img, "write", picture.string(), "-format", "png");
  const auto png = platform::read_file(picture);
  ASSERT_TRUE(png) << "Tk wrote no " << picture;
  EXPECT_EQ(png->substr(1, 3), "PNG");

  // A file written by the console's file layer: Tcl lists it and reads a picture back by path.
  const std::string csv = "班级,姓名\n一班,张三\n";
  ASSERT_TRUE(platform::write_file_atomic(roster, csv));
  auto names = tcl().call_list({"glob", "-tails", "-directory", folder.string(), "*"});
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"作业.png", "名单.csv", "第一周"}));
  const std::string back = tcl()("image", "create", "photo", "-file", picture.string());
  EXPECT_EQ(tcl()("image", "width", back), "30");

  // The real file dialogs: they open in the folder, list its entries, and answer its paths.
  tk::DialogRequest open;
  open.kind = tk::DialogKind::OpenFile;
  open.title = "选择要发送的图片";
  open.initial_dir = folder.string();
  open.initial = "作业.png";
  std::vector<std::string> listed;
  auto chosen = answer_dialog(open, ".__tk_filedialog", listed);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"作业.png", "名单.csv", "第一周"}));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, picture.string());
  EXPECT_EQ(platform::read_file(*chosen), png);

  tk::DialogRequest dir;
  dir.kind = tk::DialogKind::ChooseDir;
  dir.title = "选择作业提交目录";
  dir.initial_dir = folder.string();
  listed.clear();
  chosen = answer_dialog(dir, ".__tk_choosedir", listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"第一周"}));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, folder.string());
  EXPECT_EQ(platform::read_file(fs::path(*chosen) / "名单.csv"), csv);
}

TEST(FileNamesWithoutLocale, ChineseFolderAndFileNamesKeepTheirBytes) {
  std::string report;
  EXPECT_TRUE(testsupport::passes_without_locale("FileNames.ChineseFolderAndFileNamesKeepTheirBytes", &report)) << report;
}

}  // namespace
