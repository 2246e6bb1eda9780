// Tk's record of the display's focus window after the window that had the focus is destroyed,
// on a display of the test's own without a window manager (the X focus stays PointerRoot, as
// with focus following the mouse, so windows take the focus as the pointer enters them).
#include <gtest/gtest.h>

#include <tkInt.h>

#include "support/private_display.h"
#include "support/temp_dir.h"
#include "tk/tk.h"

TEST(TkFocusGuard, AWindowThatTookTheFocusFromThePointerLeavesNoFocusRecordBehind) {
  testsupport::PrivateDisplay x(false, "800x600x24");
  testsupport::ScopedEnv display_env("DISPLAY", x.name().c_str());
  // Twice, each time in a new application: Tk starts each main window afresh.
  for (int round = 0; round < 2; ++round) {
    tk::Interp tcl(true, "tavrel-test");
    Tk_Window main = Tk_MainWindow(tcl.raw());
    TkDisplay* display = TkGetDisplay(Tk_Display(main));
    ASSERT_NE(display, nullptr);
    tcl("wm", "geometry", ".", "100x100+600+400");
    tcl("toplevel", ".t");
    tcl("wm", "geometry", ".t", "200x200+0+0");
    tcl("entry", ".t.e");
    tcl("pack", ".t.e");
    tcl("update");
    tcl("event", "generate", ".t", "<Motion>", "-warp", 1, "-x", 50, "-y", 50);
    ASSERT_TRUE(tcl.run_until([&] { return tcl("focus") == ".t"; }, 5000)) << "the pointer gave .t the focus";
    // Out over the bare screen: the application's focus goes, the display's stays (Tk's own way).
    tcl("event", "generate", ".", "<Motion>", "-warp", 1, "-x", 300, "-y", 300);
    ASSERT_TRUE(tcl.run_until([&] { return tcl("focus").empty(); }, 5000));
    auto* dying = reinterpret_cast<TkWindow*>(Tk_NameToWindow(tcl.raw(), ".t", main));
    tcl("destroy", ".t");
    EXPECT_NE(display->focusPtr, dying) << "round " << round;
    // What reads the record next: a forced focus and a key press.
    tcl("toplevel", ".u");
    tcl("update");
    tcl("focus", "-force", ".u");
    EXPECT_EQ(tcl("focus"), ".u");
    tcl("event", "generate", ".u", "<KeyPress-a>", "-when", "now");
    tcl("destroy", ".u");
    tcl("update");
    tcl("destroy", ".");
  }
}
