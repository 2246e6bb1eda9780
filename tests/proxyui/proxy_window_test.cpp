// The proxy service window through Tk: its widgets, the roster rule, the box commands and
// traces applying each click once, the port entries, the restriction widgets and closing.
#include <gtest/gtest.h>

#include <fstream>

#include "broadcast/in_classroom.h"
#include "proxy/proxy_server.h"
#include "proxyui_fixture.h"
#include "support/fake_server.h"
#include "text/ini.h"
#include "text/pyjson.h"

using proxyuitest::ProxyUiTest;
using text::Json;

namespace {
std::string ini_value(const std::filesystem::path& file, const char* key) {
  auto ini = text::IniFile::parse(testsupport::read_text(file));
  return ini.get_or("ProxySettings", key, "<missing>");
}
}  // namespace

TEST_F(ProxyUiTest, OpensWithItsWidgetsAndGreysTheRosterBoxesWithoutStudents) {
  make_app();
  open_window();
  const std::string w = win();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(tcl().exists(w));
  EXPECT_EQ(tcl()("wm", "title", w), "代理服务");
  EXPECT_EQ(tcl()("wm", "resizable", w), "0 0");
  EXPECT_EQ(tcl()("wm", "transient", w), ".");
  ASSERT_TRUE(wait_until([&] { return tcl()("grab", "current") == w; }));
  // 1080 lines of screen: the full height, with room for eight lines of the panel's overview
  // in this display's font.
  const int extra = pc()._proxy_panel_overview_extra();
  ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "height", w) == std::to_string(822 + extra); }));
  const int line = std::stoi(tcl()("font", "metrics", std::vector<std::string>{"Arial", "9"}, "-linespace"));
  EXPECT_GE(std::stoi(place_opt(pc()._proxy_panel_widgets->overview, "-height")), 8 * line);
  EXPECT_EQ(tcl()("winfo", "width", w), "628");

  struct {
    std::string path, text, variable, state;
  } boxes[] = {
      {group() + ".http_check", "HTTP/RTSP/FTP端口：", "proxy_http_var", "normal"},
      {group() + ".socks_check", "SCOCKS/MMS:", "proxy_socks_var", "normal"},
      {group() + ".ftp_check", "FTP:", "proxy_ftp_var", "normal"},
      {group() + ".telnet_check", "Telent:", "proxy_telnet_var", "normal"},
      {group() + ".u_check", "学生端禁用U盘", "proxy_u_disable_var", "disabled"},
      {w + ".enable_proxy_check", "启用教师端代理", "proxy_enable_var", "disabled"},
      {w + ".restrict_check", "限制访问站点（只能访问下面填的网站）", "proxy_restrict_var", "disabled"},
  };
  for (auto& b : boxes) {
    EXPECT_EQ(cget(b.path, "-text"), b.text);
    EXPECT_EQ(cget(b.path, "-variable"), b.variable);
    EXPECT_EQ(cget(b.path, "-state"), b.state) << b.text;
  }
  struct {
    const char* name;
    const char* var;
    const char* y;
  } entries[] = {{"http_entry", "proxy_http_port_var", "0"},
                 {"socks_entry", "proxy_socks_port_var", "45"},
                 {"ftp_entry", "proxy_ftp_port_var", "90"},
                 {"telnet_entry", "proxy_telnet_port_var", "140"}};
  for (auto& e : entries) {
    std::string path = group() + "." + e.name;
    EXPECT_EQ(cget(path, "-textvariable"), e.var);
    EXPECT_EQ(cget(path, "-state"), "normal");
    // At 180, or further right where the check box's text needs the room.
    EXPECT_GE(std::stoi(place_opt(path, "-x")), 180);
    EXPECT_EQ(place_opt(path, "-y"), e.y);
  }
  EXPECT_EQ(cget(group(), "-text"), "代理设置");
  // The picture at its own size.
  std::string image = cget(w + ".image_label", "-image");
  EXPECT_EQ(tcl()("image", "width", image), "260");
  // The panel below, started.
  ASSERT_TRUE(pc()._proxy_panel_widgets.has_value());
  EXPECT_FALSE(pc()._proxy_panel_after.empty());
  EXPECT_EQ(cget(pc()._proxy_panel_widgets->panel, "-text"), "教师端代理 · 实时状态");
  // The proxy is off: the restriction's entry and hint are hidden.
  EXPECT_FALSE(placed(w + ".restrict_entry"));
  EXPECT_FALSE(placed(w + ".restrict_hint"));

  // Protocol boxes are usable without students, and applied.
  tcl()(group() + ".socks_check", "invoke");
  EXPECT_EQ(tcl().get_var("proxy_socks_var"), "1");
  EXPECT_EQ(ini_value(dir / "program" / "config" / "dl.ini", "socks_enabled"), "True");
}

TEST_F(ProxyUiTest, EachClickIsAppliedOnceAndTheRestrictionFollowsTheProxyBox) {
  // The console tells the students to use the proxy only when the teacher's machine has a
  // LAN address: a classroom network of the test's own gives it one (10.9.0.1).
  IN_CLASSROOM();
  peers::ClassroomNet lan;
  proxyuitest::shared_port();
  testsupport::FakeTcpServer student([](const std::string&) { return std::string("ok"); }, "127.0.0.2");
  make_app([&](shell::AppOptions& o) {
    o.student_command_port = student.port();
    o.proxy_worker_exe = "/bin/false";  // the in-process proxy serves
  });
  ASSERT_EQ(a().server_ip, peers::ClassroomNet::kTeacher);
  add_student("127.0.0.2", "1", "张三");
  open_window();
  const std::string w = win();
  // Opening loads dl.ini under suspension: nothing is applied or sent.
  ASSERT_TRUE(pc().wait_for_notices(10));
  EXPECT_EQ(student.requests().size(), 0u);
  EXPECT_EQ(cget(w + ".enable_proxy_check", "-state"), "normal");
  EXPECT_EQ(cget(w + ".restrict_check", "-state"), "disabled");  // the proxy box is not ticked

  auto notices = [&] {
    EXPECT_TRUE(pc().wait_for_notices(10));
    std::vector<Json> out;
    for (auto& r : student.requests()) out.push_back(text::json_parse(r)["payload"]);
    return out;
  };
  tcl()(group() + ".http_check", "invoke");
  ASSERT_EQ(notices().size(), 1u);
  tcl()(w + ".enable_proxy_check", "invoke");
  auto sent = notices();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["effective_enabled"], true);
  EXPECT_TRUE(pc().http_proxy_server->is_running());
  EXPECT_EQ(tcl()(a().set_proxy_btn, "cget", "-bg"), "green");
  EXPECT_FALSE(pc()._skip_next_proxy_trace);
  // The restriction box is usable now, the hint shows, the entry waits for the tick.
  EXPECT_EQ(cget(w + ".restrict_check", "-state"), "normal");
  EXPECT_TRUE(placed(w + ".restrict_hint"));
  EXPECT_FALSE(placed(w + ".restrict_entry"));

  tcl()(group() + ".u_check", "invoke");
  sent = notices();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["disable_usb"], true);
  // A protocol box right after a box with a command is applied as well.
  tcl()(group() + ".ftp_check", "invoke");
  EXPECT_EQ(notices().size(), 4u);

  // The restriction: entry shown, both files rewritten, no student told, proxy untouched.
  tcl().set_var("proxy_restrict_sites_var", "  school.test  ");
  tcl()(w + ".restrict_check", "invoke");
  EXPECT_EQ(notices().size(), 4u);
  EXPECT_EQ(place_opt(w + ".restrict_entry", "-x"), "280");
  EXPECT_EQ(place_opt(w + ".restrict_entry", "-y"), "338");
  EXPECT_EQ(place_opt(w + ".restrict_entry", "-width"), "316");
  EXPECT_EQ(place_opt(w + ".restrict_hint", "-y"), "310");
  auto rules = text::json_parse(testsupport::read_text(dir / "tmp" / "sb_proxy" / "rules.json"));
  EXPECT_EQ(rules["enabled"], true);
  EXPECT_EQ(rules["sites"], "school.test");
  EXPECT_EQ(ini_value(dir / "program" / "config" / "dl.ini", "restrict_enabled"), "True");
  // The site entry applies the short way on focus loss.
  tcl().set_var("proxy_restrict_sites_var", "a.test,b.test");
  ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "ismapped", w + ".restrict_entry") == "1"; }));
  tcl()("event", "generate", w + ".restrict_entry", "<FocusOut>");
  EXPECT_EQ(text::json_parse(testsupport::read_text(dir / "tmp" / "sb_proxy" / "rules.json"))["sites"], "a.test,b.test");
  EXPECT_EQ(notices().size(), 4u);

  // Proxy box off: the restriction box is greyed but keeps its tick, entry and hint go.
  tcl()(w + ".enable_proxy_check", "invoke");
  EXPECT_EQ(notices().size(), 5u);
  EXPECT_FALSE(pc().http_proxy_server->is_running());
  EXPECT_EQ(cget(w + ".restrict_check", "-state"), "disabled");
  EXPECT_EQ(tcl().get_var("proxy_restrict_var"), "1");
  EXPECT_FALSE(placed(w + ".restrict_entry"));
  EXPECT_FALSE(placed(w + ".restrict_hint"));
}

// Focus events on an X server of their own (windows of other tests would take the focus).
class ProxyUiFocusTest : public ProxyUiTest {
 protected:
  bool wants_own_display() const override { return true; }
};

TEST_F(ProxyUiFocusTest, PortEntriesRestoreBadPortsAndApplyEveryFocusLoss) {
  testsupport::FakeTcpServer student([](const std::string&) { return std::string("ok"); }, "127.0.0.2");
  make_app([&](shell::AppOptions& o) { o.student_command_port = student.port(); });
  add_student("127.0.0.2", "1", "张三");
  open_window();
  auto focus_out = [&](const char* entry) { tcl()("event", "generate", group() + "." + entry, "<FocusOut>"); };
  testing::internal::CaptureStdout();
  tcl().set_var("proxy_socks_port_var", "70000");
  focus_out("socks_entry");
  tcl().set_var("proxy_ftp_port_var", "0021");
  focus_out("ftp_entry");
  tcl().set_var("proxy_telnet_port_var", "");
  focus_out("telnet_entry");
  focus_out("http_entry");  // unchanged: applied all the same
  ASSERT_TRUE(pc().wait_for_notices(10));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[代理设置] 端口值无效 (70000)，恢复为 1080"), std::string::npos);
  EXPECT_NE(out.find("[代理设置] 端口值无效 ()，恢复为 23"), std::string::npos);
  EXPECT_EQ(tcl().get_var("proxy_socks_port_var"), "1080");
  EXPECT_EQ(tcl().get_var("proxy_ftp_port_var"), "0021");  // kept as typed
  EXPECT_EQ(tcl().get_var("proxy_telnet_port_var"), "23");
  // Four applies; the machine gets the first notice and then the newest (those that came while
  // it was being told are replaced by the one after them).
  std::size_t applies = 0;
  for (std::size_t at = out.find("[调试] 满足下发条件，准备通知学生端"); at != std::string::npos;
       at = out.find("[调试] 满足下发条件，准备通知学生端", at + 1))
    ++applies;
  EXPECT_EQ(applies, 4u);
  auto reqs = student.requests();
  ASSERT_GE(reqs.size(), 1u);
  ASSERT_LE(reqs.size(), 4u);
  for (auto& r : reqs) {
    auto protocols = text::json_parse(r)["payload"]["protocols"];
    EXPECT_EQ(protocols["socks"]["port"], "1080");
    EXPECT_EQ(protocols["ftp"]["port"], "21");
    EXPECT_EQ(protocols["telnet"]["port"], "23");
  }
  EXPECT_EQ(ini_value(dir / "program" / "config" / "dl.ini", "ftp_port"), "21");
  // Return applies too.
  EXPECT_FALSE(tcl()("bind", group() + ".socks_entry", "<Return>").empty());
}

TEST_F(ProxyUiTest, ClosingAppliesOnceAndTheNextOpeningBuildsAfresh) {
  testsupport::FakeTcpServer student([](const std::string&) { return std::string("ok"); }, "127.0.0.2");
  make_app([&](shell::AppOptions& o) { o.student_command_port = student.port(); });
  add_student("127.0.0.2", "1", "张三");
  open_window();
  const std::string first = win();

  // A second call brings the same window forward, also when it went with the minimised
  // console, without a reload. (Its grab let go first: while it holds it, the console stays.)
  ASSERT_TRUE(wait_until([&] { return tcl()("grab", "current") == first; }));
  tcl()("grab", "release", first);
  tcl()("wm", "iconify", ".");
  ASSERT_TRUE(wait_until([&] { return tcl()("wm", "state", first) != "normal"; }));
  std::ofstream(dir / "program" / "config" / "dl.ini") << "[ProxySettings]\r\nsocks_port = 4444\r\n";
  open_window();
  EXPECT_EQ(win(), first);
  EXPECT_EQ(tcl()("wm", "state", first), "normal");
  EXPECT_EQ(tcl().get_var("proxy_socks_port_var"), "1080");
  int windows = 0;
  for (auto& c : tcl().call_list({"winfo", "children", "."}))
    if (tcl()("winfo", "class", c) == "Toplevel" && tcl()("wm", "title", c) == "代理服务") ++windows;
  EXPECT_EQ(windows, 1);

  // A port typed but not confirmed: the closing apply checks it, the entry is not corrected.
  tcl().set_var("proxy_socks_port_var", "abc");
  close_window();
  ASSERT_TRUE(pc().wait_for_notices(10));
  EXPECT_EQ(student.requests().size(), 1u);
  EXPECT_EQ(text::json_parse(student.requests()[0])["payload"]["protocols"]["socks"]["port"], "1080");
  EXPECT_EQ(tcl().get_var("proxy_socks_port_var"), "abc");
  EXPECT_FALSE(tcl().exists(first));
  EXPECT_TRUE(win().empty());
  EXPECT_FALSE(pc()._restrict_widgets.has_value());
  EXPECT_FALSE(pc()._proxy_panel_widgets.has_value());
  EXPECT_TRUE(pc()._proxy_panel_after.empty());
  EXPECT_EQ(tcl()("grab", "current"), "");
  pump(100);
  EXPECT_EQ(student.requests().size(), 1u);  // no focus loss applied it again

  // Reopened: a new window, dl.ini read again.
  std::ofstream(dir / "program" / "config" / "dl.ini") << "[ProxySettings]\r\nsocks_port = 4444\r\n";
  open_window();
  EXPECT_NE(win(), first);
  EXPECT_EQ(tcl().get_var("proxy_socks_port_var"), "4444");
  close_window();
}

TEST_F(ProxyUiTest, ThePictureIsOptionalAndABrokenOneIsReported) {
  make_app();
  std::filesystem::remove(dir / "program" / "img" / "dl.png");
  testing::internal::CaptureStdout();
  open_window();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(tcl().exists(win() + ".image_label"));
  EXPECT_EQ(out.find("加载示意图失败"), std::string::npos);
  close_window();

  std::ofstream(dir / "program" / "img" / "dl.png") << "not a picture";
  testing::internal::CaptureStdout();
  open_window();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[代理设置] 加载示意图失败: "), std::string::npos);
  EXPECT_TRUE(tcl().exists(win() + ".enable_proxy_check"));  // the window goes on
  EXPECT_TRUE(pc()._proxy_panel_widgets.has_value());
}
