// Placed widgets made to hold their texts: what fits stays where it was put, what does not
// grows and moves only what it would now run into.
#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <sstream>

#include "support/tk_fixture.h"
#include "tk/fit.h"

namespace {

struct Box {
  int x, y, w, h;
  bool operator==(const Box& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};
std::ostream& operator<<(std::ostream& out, const Box& b) { return out << b.w << "x" << b.h << "+" << b.x << "+" << b.y; }

class Fit : public testsupport::TkTest {
 protected:
  void SetUp() override {
    TkTest::SetUp();
    tcl()("toplevel", top, "-width", 600, "-height", 300);
  }
  void place(const std::string& w, int x, int y, int width, int height) {
    tcl()("place", w, "-x", x, "-y", y, "-width", width, "-height", height);
  }
  // Where `place` now puts the widget.
  Box placed(const std::string& w) {
    std::map<std::string, std::string> info;
    auto words = tcl().call_list({"place", "info", w});
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) info[words[i]] = words[i + 1];
    return {std::stoi(info["-x"]), std::stoi(info["-y"]), std::stoi(info["-width"]), std::stoi(info["-height"])};
  }
  tk::Extent fit() {
    tcl().update_idletasks();
    return tk::fit_placed(tcl(), top, 600, 300);
  }
  int measure(const std::string& font, const std::string& text) { return std::stoi(tcl()("font", "measure", font, text)); }
  int linespace(const std::string& font) { return std::stoi(tcl()("font", "metrics", font, "-linespace")); }

  const std::string top = ".fit";
};

TEST_F(Fit, AButtonWhoseTextFitsKeepsItsPlaceAndItsNeighbour) {
  // Tk would ask more for it (its padding), but "X" fits in 30 x 30.
  tcl()("button", top + ".x", "-text", "X");
  tcl()("button", top + ".next", "-text", "Y");
  place(top + ".x", 10, 10, 30, 30);
  place(top + ".next", 44, 10, 30, 30);
  tcl().update_idletasks();
  ASSERT_GT(std::stoi(tcl()("winfo", "reqwidth", top + ".x")), 30);
  const tk::Extent need = fit();
  EXPECT_EQ(placed(top + ".x"), (Box{10, 10, 30, 30}));
  EXPECT_EQ(placed(top + ".next"), (Box{44, 10, 30, 30}));
  EXPECT_EQ(need.width, 600);
  EXPECT_EQ(need.height, 300);
}

TEST_F(Fit, ACloseButtonOnABannerStaysOnIt) {
  // A banner whose text fits; one that has to grow; one that a growing label before it moves.
  struct Case {
    std::string text;
    bool grower_before;
  } cases[] = {{"提示", false}, {std::string(60, 'W'), false}, {"提示", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.grower_before ? " after a growing label" : ""));
    for (const char* w : {".banner", ".close", ".before"}) tcl().try_call({"destroy", top + w});
    tcl()("label", top + ".banner", "-text", c.text, "-bg", "#336699");
    tcl()("button", top + ".close", "-text", "X");
    place(top + ".banner", 100, 0, 400, 40);
    place(top + ".close", 462, 5, 30, 30);
    if (c.grower_before) {
      tcl()("label", top + ".before", "-text", std::string(20, 'W'));
      place(top + ".before", 0, 0, 90, 40);
    }
    fit();
    const Box banner = placed(top + ".banner"), close = placed(top + ".close");
    EXPECT_EQ(close.w, 30);
    EXPECT_EQ(close.h, 30);
    EXPECT_EQ(close.y, 5);
    EXPECT_EQ(close.x - banner.x, 362);  // where it was placed on the banner
    EXPECT_GE(banner.w, 400);
    EXPECT_GE(banner.x + banner.w, close.x + close.w);
    if (c.grower_before) {
      EXPECT_GT(banner.x, 100);
    } else {
      EXPECT_EQ(close.x, 462);
    }
  }
}

TEST_F(Fit, ATextThatDoesNotFitGrowsAndMovesOnlyWhatItNowMeets) {
  const std::string font = "TkDefaultFont";
  tcl()("button", top + ".long", "-text", "一段放不下的按钮文字", "-font", font);
  tcl()("button", top + ".near", "-text", "A", "-font", font);   // 4 px right of it: met
  tcl()("button", top + ".far", "-text", "B", "-font", font);    // 300 px further: not met
  tcl()("label", top + ".below", "-text", "C", "-font", font);   // another row: stays
  tcl()("label", top + ".over", "-text", "", "-bg", "red");      // placed over .long by design
  place(top + ".long", 10, 10, 40, 30);
  place(top + ".near", 54, 10, 30, 30);
  place(top + ".far", 400, 10, 30, 30);
  place(top + ".below", 54, 60, 30, 30);
  place(top + ".over", 20, 12, 10, 10);
  tcl().update_idletasks();
  const int natural = std::stoi(tcl()("winfo", "reqwidth", top + ".long"));
  ASSERT_GT(natural, 40 + 30);
  fit();
  const Box grown = placed(top + ".long");
  EXPECT_EQ(grown, (Box{10, 10, natural, 30}));
  const int growth = natural - 40;
  EXPECT_EQ(placed(top + ".near"), (Box{54 + growth, 10, 30, 30}));  // the 4 px gap kept
  EXPECT_EQ(placed(top + ".far"), (Box{400, 10, 30, 30}));
  EXPECT_EQ(placed(top + ".below"), (Box{54, 60, 30, 30}));
  EXPECT_EQ(placed(top + ".over"), (Box{20, 12, 10, 10}));
  // Now it fits: a second fitting changes nothing.
  fit();
  EXPECT_EQ(placed(top + ".long"), grown);
  EXPECT_EQ(placed(top + ".near"), (Box{54 + growth, 10, 30, 30}));
}

TEST_F(Fit, AMovedWidgetMovesWhatItMeetsInTurn) {
  tcl()("label", top + ".a", "-text", std::string(30, 'W'));
  tcl()("label", top + ".b", "-text", "b");
  tcl()("label", top + ".c", "-text", "c");
  place(top + ".a", 0, 0, 50, 30);
  place(top + ".b", 60, 0, 30, 30);
  place(top + ".c", 95, 0, 30, 30);
  fit();
  const int growth = placed(top + ".a").w - 50;
  ASSERT_GT(growth, 10);
  EXPECT_EQ(placed(top + ".b").x, 60 + growth);
  EXPECT_EQ(placed(top + ".c").x, 95 + growth);
}

// The one rule both the fitting and the window walk apply: the text, measured in the widget's
// font, within the size less twice the border and the highlight ring.
TEST_F(Fit, ATextFitsWithinTheSizeLessBorderAndHighlight) {
  struct Case {
    const char* cls;
    const char* text;
    int border, highlight;
    const char* font;
  } cases[] = {
      {"label", "学生机位置调整", 0, 0, "TkDefaultFont"},
      {"label", "two\nlines", 2, 1, "TkDefaultFont"},
      {"button", "发送", 1, 1, "TkDefaultFont"},
      {"button", "Arial 12 text", 3, 2, "Arial 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string w = top + ".case";
    tcl().try_call({"destroy", w});
    tcl()(c.cls, w, "-text", c.text, "-font", c.font, "-borderwidth", c.border, "-highlightthickness", c.highlight);
    int text_w = 0, lines = 0;
    std::istringstream in(c.text);
    for (std::string line; std::getline(in, line); ++lines) text_w = std::max(text_w, measure(c.font, line));
    const int frame = 2 * (c.border + c.highlight);
    const int need_w = text_w + frame, need_h = lines * linespace(c.font) + frame;
    auto need = tk::text_need(tcl(), w);
    ASSERT_TRUE(need);
    EXPECT_EQ(need->width, need_w);
    EXPECT_EQ(need->height, need_h);
    EXPECT_TRUE(tk::text_fits(tcl(), w, need_w, need_h));
    EXPECT_FALSE(tk::text_fits(tcl(), w, need_w - 1, need_h));
    EXPECT_FALSE(tk::text_fits(tcl(), w, need_w, need_h - 1));
  }
  // A wrapped text needs its wrapped lines; a check button its indicator too; a picture alone
  // and an empty text need nothing.
  tcl()("label", top + ".wrapped", "-text", "one two three four five six", "-wraplength", 60);
  EXPECT_GT(tk::text_need(tcl(), top + ".wrapped")->height, 2 * linespace("TkDefaultFont"));
  EXPECT_LE(tk::text_need(tcl(), top + ".wrapped")->width, 60 + 4);
  tcl()("checkbutton", top + ".check", "-text", "开启", "-borderwidth", 0, "-highlightthickness", 0);
  EXPECT_GT(tk::text_need(tcl(), top + ".check")->width, measure("TkDefaultFont", "开启") + 8);
  tcl()("image", "create", "photo", "fit_test_picture", "-width", 8, "-height", 8);
  tcl()("label", top + ".picture", "-text", "hidden", "-image", "fit_test_picture");
  EXPECT_FALSE(tk::text_need(tcl(), top + ".picture"));
  tcl()("label", top + ".empty");
  EXPECT_FALSE(tk::text_need(tcl(), top + ".empty"));
  // Themed widgets: the text of their variable, and more room than the bare text.
  tcl().set_var("fit_test_text", "变量里的文字");
  tcl()("ttk::button", top + ".themed", "-textvariable", "fit_test_text");
  auto themed = tk::text_need(tcl(), top + ".themed");
  ASSERT_TRUE(themed);
  EXPECT_GT(themed->width, measure("TkDefaultFont", "变量里的文字"));
  EXPECT_LT(themed->width, std::stoi(tcl()("winfo", "reqwidth", top + ".themed")) + 1);
}

TEST_F(Fit, ListsGiveWayAndWhatLiesBelowThemMovesUp) {
  // A list with a label beside its top, a frame holding a packed list below it, buttons under
  // both; on the right a tall label, beside nothing that could give way.
  tcl()("listbox", top + ".list");
  tcl()("label", top + ".beside", "-text", "x");
  tcl()("frame", top + ".holder");
  tcl()("listbox", top + ".holder.list", "-height", 2);
  tcl()("pack", top + ".holder.list", "-fill", "both", "-expand", 1);
  tcl()("button", top + ".ok", "-text", "OK");
  place(top + ".list", 10, 10, 200, 200);
  place(top + ".beside", 220, 10, 60, 20);
  place(top + ".holder", 10, 220, 200, 200);
  place(top + ".ok", 10, 430, 80, 30);
  tcl().update_idletasks();
  tcl()("listbox", top + ".three_rows", "-height", 3);
  const int three = std::stoi(tcl()("winfo", "reqheight", top + ".three_rows"));
  const int holder_least = std::stoi(tcl()("winfo", "reqheight", top + ".holder"));
  std::vector<tk::PlacedBefore> before;
  const int given = tk::give_way(tcl(), top, 1000, before);
  EXPECT_EQ(given, (200 - three) + (200 - holder_least));
  EXPECT_EQ(placed(top + ".list").h, three);
  EXPECT_EQ(placed(top + ".beside"), (Box{220, 10, 60, 20}));
  EXPECT_EQ(placed(top + ".holder").h, holder_least);
  EXPECT_EQ(placed(top + ".ok"), (Box{10, 430 - given, 80, 30}));
  tk::put_back(tcl(), before);
  EXPECT_EQ(placed(top + ".list"), (Box{10, 10, 200, 200}));
  EXPECT_EQ(placed(top + ".holder"), (Box{10, 220, 200, 200}));
  EXPECT_EQ(placed(top + ".ok"), (Box{10, 430, 80, 30}));

  // Asked for less, the list that has the most to give gives it; nothing gives beside a label
  // as tall as the lists.
  EXPECT_EQ(tk::give_way(tcl(), top, 30, before), 30);
  EXPECT_EQ(placed(top + ".ok").y, 400);
  tk::put_back(tcl(), before);
  before.clear();
  tcl()("label", top + ".tall", "-text", "y");
  place(top + ".tall", 300, 0, 60, 500);
  EXPECT_EQ(tk::give_way(tcl(), top, 30, before), 0);
  EXPECT_EQ(placed(top + ".ok").y, 430);
}

TEST_F(Fit, TheOneWithTheMostToSpareGivesFirstThenTheyGiveInTurn) {
  // A status text standing at its top with room below it, and two lists, one under the other;
  // a button at the bottom.
  tcl()("listbox", top + ".three_rows", "-height", 3);
  const int three = std::stoi(tcl()("winfo", "reqheight", top + ".three_rows"));
  tcl()("label", top + ".status", "-text", "状态", "-anchor", "nw");
  const int text = tk::text_need(tcl(), top + ".status")->height;
  tcl()("listbox", top + ".a");
  tcl()("listbox", top + ".b");
  tcl()("button", top + ".ok", "-text", "OK");
  place(top + ".status", 10, 10, 200, text + 30);
  place(top + ".a", 10, 100, 200, three + 40);
  place(top + ".b", 10, 300, 200, three + 10);
  place(top + ".ok", 10, 400, 80, 30);
  tcl().update_idletasks();
  std::vector<tk::PlacedBefore> before;
  auto spare = [&] {
    return std::vector<int>{placed(top + ".status").h - text, placed(top + ".a").h - three, placed(top + ".b").h - three};
  };
  // 10 from the first list, 40 from it and the status text in turn, 10 from all three in turn.
  EXPECT_EQ(tk::give_way(tcl(), top, 60, before), 60);
  const std::vector<int> left = spare();
  EXPECT_LE(*std::max_element(left.begin(), left.end()) - *std::min_element(left.begin(), left.end()), 1)
      << left[0] << " " << left[1] << " " << left[2];
  EXPECT_EQ(left[0] + left[1] + left[2], 80 - 60);
  EXPECT_EQ(placed(top + ".ok").y, 400 - 60);
  tk::put_back(tcl(), before);
  before.clear();
  // Asked for all: the lists keep three rows, the status text its text.
  EXPECT_EQ(tk::give_way(tcl(), top, 1000, before), 80);
  EXPECT_EQ(spare(), (std::vector<int>{0, 0, 0}));
}

TEST(ListValues, DatesTimesSizesAndAddressesHaveAFixedForm) {
  for (const char* v : {"2026-12-27 21:17:25", "21:17:25", "2026/12/27", "192.168.100.201", "4882.81 KB", "1024 B",
                        "1.5 MB", "2.00 GB", "05", "-3", "85.5", "fe80::1", "::1", "100%"})
    EXPECT_TRUE(tk::fixed_form(v)) << v;
  for (const char* v : {"", " ", "张三", "初二（5）班.csv", "B", "KB", "A-", "未签到", "12 34  5", "10号", "http"})
    EXPECT_FALSE(tk::fixed_form(v)) << v;
}

}  // namespace
