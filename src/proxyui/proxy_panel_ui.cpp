// The monitor panel at the bottom of the proxy service window. A UI timer polls what the
// in-process proxy and the worker supervisor keep under their own locks (never the network,
// never a file) and writes it into the overview, the student tree and the event flow.
#include <algorithm>
#include <chrono>
#include <set>

#include "proxy/proxy_server.h"
#include "proxyui/proxy_control.h"
#include "proxyworker/supervisor.h"
#include "roster/roster.h"
#include "shell/app.h"
#include "shell/constants.h"
#include "shell/window_place.h"
#include "studentlink/studentlink.h"
#include "text/pytext.h"
#include "tk/fit.h"
#include "tk/tk.h"

namespace proxyui {

using text::Json;

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> font(const char* family, int size) { return {family, std::to_string(size)}; }

const proxy::ProxyConstants& cfg() { return shell::constants().proxy; }

}  // namespace

int ProxyControl::_proxy_panel_overview_extra() {
  // The figures and the worker's line each take two lines once a class is busy: eight in all.
  int line = 15;
  try {
    line = std::stoi(app_.interp()("font", "metrics", font("Arial", 9), "-linespace"));
  } catch (...) {
  }
  return std::max(0, 8 * line + 2 - 88);
}

void ProxyControl::_proxy_panel_build(const std::string& window, int x, int y, int w, int h) {
  tk::Interp& tcl = app_.interp();
  const int extra = _proxy_panel_overview_extra();
  PanelWidgets pw;
  pw.panel = window + ".panel";
  tcl("ttk::labelframe", pw.panel, "-text", "教师端代理 · 实时状态", "-padding", 6);
  tcl("place", pw.panel, "-x", x, "-y", y, "-width", w, "-height", h);
  const int inner_w = w - 28;

  pw.overview = pw.panel + ".overview";
  tcl("label", pw.overview, "-text", "代理未启用", "-foreground", "#10305a", "-font", font("Arial", 9), "-anchor", "nw",
      "-justify", "left", "-wraplength", inner_w);
  pw.overview_height = 88 + extra;
  tcl("place", pw.overview, "-x", 8, "-y", 4, "-width", inner_w, "-height", pw.overview_height);

  pw.tree = pw.panel + ".tree";
  tcl("ttk::treeview", pw.tree, "-columns", std::vector<std::string>{"conn", "reqs", "bytes", "last"}, "-show",
      std::vector<std::string>{"tree", "headings"}, "-height", 6, "-selectmode", "browse");
  struct Column {
    const char* id;
    const char* heading;
    int width;
    const char* anchor;
  } columns[] = {{"#0", "学生机", 186, "w"},
                 {"conn", "连接", 52, "center"},
                 {"reqs", "请求", 62, "center"},
                 {"bytes", "流量", 86, "e"},
                 {"last", "通道/状态", 96, "center"}};
  for (const auto& c : columns) {
    tcl(pw.tree, "heading", c.id, "-text", c.heading);
    tcl(pw.tree, "column", c.id, "-width", c.width, "-anchor", c.anchor);
  }
  tk::fit_columns(tcl, pw.tree);
  tcl("place", pw.tree, "-x", 8, "-y", 96 + extra, "-width", inner_w, "-height", 146);

  pw.flow_label = pw.panel + ".flow_label";
  tcl("label", pw.flow_label, "-text", "实时流水: 全部", "-font", font("Arial", 9), "-anchor", "w", "-justify", "left");
  tcl("place", pw.flow_label, "-x", 8, "-y", 246 + extra, "-width", inner_w, "-height", 18);

  pw.flow = pw.panel + ".flow";
  tcl("listbox", pw.flow, "-font", font("Microsoft YaHei", 9), "-activestyle", "none", "-selectmode", "browse",
      "-highlightthickness", 0);
  tcl("place", pw.flow, "-x", 8, "-y", 266 + extra, "-width", inner_w, "-height", h - 266 - extra - 62 - 8);

  struct Button {
    const char* name;
    const char* text;
    int x, width;
    void (ProxyControl::*command)();
  } buttons[] = {{"clear", "清空流水", 8, 96, &ProxyControl::_proxy_panel_clear},
                 {"only_err", "只看异常", 110, 96, &ProxyControl::_proxy_panel_toggle_only_err},
                 {"only_peer", "只看选中学生", 212, 120, &ProxyControl::_proxy_panel_toggle_only_peer},
                 {"details", "看主进程兜底", 338, 108, &ProxyControl::_proxy_panel_toggle_details}};
  for (const auto& b : buttons) {
    const std::string path = pw.panel + "." + b.name;
    auto command = b.command;
    tcl("button", path, "-text", b.text, "-font", font("Arial", 9), "-command",
        window_command([this, command] { (this->*command)(); }));
    tcl("place", path, "-x", b.x, "-y", h - 62, "-width", b.width, "-height", 26);
  }

  _proxy_panel_widgets = pw;
  _proxy_panel_events.clear();
  _proxy_panel_only_err = false;
  _proxy_panel_only_peer.reset();
  _proxy_panel_details = true;
  _proxy_panel_last_running.reset();
  _proxy_panel_pool_cache = {Json::object(), now_seconds()};
  tcl.bind(pw.tree, "<<TreeviewSelect>>", [this](const tk::Event&) {
    _proxy_panel_on_tree_select();
    return std::string();
  });
}

void ProxyControl::_proxy_panel_start() {
  if (!_proxy_panel_after.empty()) return;
  try {
    _proxy_panel_after = app_.interp().after(static_cast<int>(cfg().SB_PROXY_PANEL_MS), [this] { _proxy_panel_tick(); });
  } catch (...) {
    _proxy_panel_after.clear();
  }
}

void ProxyControl::_proxy_panel_stop() {
  std::string id = std::move(_proxy_panel_after);
  _proxy_panel_after.clear();
  if (!id.empty()) {
    try {
      app_.interp().after_cancel(id);
    } catch (...) {
    }
  }
  _proxy_panel_widgets.reset();
}

void ProxyControl::_proxy_panel_tick() {
  _proxy_panel_after.clear();
  bool alive = false;
  if (!proxy_settings_window.empty()) alive = app_.interp().exists(proxy_settings_window);
  if (!_proxy_panel_widgets || !alive) {
    _proxy_panel_stop();
    return;
  }
  Json snap;
  try {
    snap = http_proxy_server->traffic_stats().to_json();
  } catch (...) {
    snap = nullptr;
  }
  if (snap.is_object() && !snap.empty()) {
    try {
      _proxy_panel_render(snap);
    } catch (...) {
    }
  }
  _proxy_panel_start();
}

void ProxyControl::_proxy_panel_render(const Json& snap) {
  tk::Interp& tcl = app_.interp();
  proxy::TeacherProxyServer& srv = *http_proxy_server;
  Json summary;
  bool worker_active = false;
  if (proxy_pool) {
    try {
      summary = proxy_pool->shared_status();
      worker_active = truthy(member(summary, "enabled")) && truthy(member(summary, "alive"));
    } catch (...) {
      summary = nullptr;
      worker_active = false;
    }
  }
  const bool running = truthy(member(snap, "running")) || worker_active;
  const Json figures = panel_figures(snap, summary, worker_active);
  if (!figures.contains("quota")) return;

  if (!_proxy_panel_last_running || *_proxy_panel_last_running != running) {
    _proxy_panel_last_running = running;
    if (running) {
      _proxy_panel_events.clear();
      try {
        srv.clear_events();
      } catch (...) {
      }
      push_panel_note("代理已启用", "启动");
    }
  }

  const std::string overview = _proxy_panel_widgets ? _proxy_panel_widgets->overview : std::string();
  if (!running) {
    tcl(overview, "configure", "-text", kPanelOffText, "-foreground", "#8a2b2b");
  } else {
    PanelCaps caps;
    caps.max_conn = cfg().SB_PROXY_MAX_CONN;
    caps.dns_workers = cfg().SB_PROXY_DNS_WORKERS;
    std::vector<std::string> lines = panel_overview_lines(figures, caps, now_seconds());
    std::string pool_line = _proxy_panel_pool_summary(srv);
    if (!pool_line.empty()) lines.push_back(pool_line);
    tcl(overview, "configure", "-text", text::join(lines, "\n"), "-foreground", "#0a6b2d");
  }
  _proxy_panel_keep_overview_whole();

  for (const auto& ev : srv.drain_events()) push_panel_event(panel_event_from(ev));

  if (running) {
    Json pool_map;
    try {
      pool_map = _proxy_panel_pool_snapshot(srv);
    } catch (...) {
      pool_map = Json::object();
    }
    std::vector<Json> rows;
    try {
      rows = _proxy_panel_tree_rows(srv, pool_map);
    } catch (...) {
      rows.clear();
    }
    _proxy_panel_redraw_tree(rows);
  }
  _proxy_panel_redraw_flow();
}

void ProxyControl::_proxy_panel_keep_overview_whole() {
  if (!_proxy_panel_widgets) return;
  tk::Interp& tcl = app_.interp();
  PanelWidgets& pw = *_proxy_panel_widgets;
  int height = 0;
  const std::vector<std::string> info = tcl.call_list({"place", "info", pw.overview});
  for (std::size_t i = 0; i + 1 < info.size(); i += 2)
    if (info[i] == "-height") height = std::stoi(info[i + 1]);
  const auto need = tk::text_need(tcl, pw.overview);
  // Once for each growth of its text (the lists may have no more to give).
  if (!need || need->height <= height || height >= pw.overview_height || need->height <= pw.overview_asked) return;
  pw.overview_asked = need->height;
  shell::place_again(tcl, proxy_settings_window);
}

void ProxyControl::_proxy_panel_clear() {
  try {
    http_proxy_server->clear_events();
  } catch (...) {
  }
  _proxy_panel_events.clear();
  if (_proxy_panel_widgets) app_.interp().try_call({_proxy_panel_widgets->flow, "delete", 0, "end"});
}

std::string ProxyControl::_proxy_student_tag(const std::string& ip) {
  auto seat_of = [this](const std::string& address) -> std::optional<std::string> {
    return app_.studentlink ? app_.studentlink->get_seat_by_ip(address) : std::nullopt;
  };
  auto name_of = [this](const std::string& address) -> std::string {
    if (!app_.roster) return {};
    std::lock_guard<std::mutex> lk(app_.roster->mutex);
    return roster_name_by_ip(app_.roster->student_info, address);
  };
  return panel_student_tag(ip, seat_of, name_of);
}

// ---- the per-student tree ----

const Json& ProxyControl::_proxy_panel_pool_snapshot(proxy::TeacherProxyServer& srv, double max_age) {
  const double now = now_seconds();
  auto& [cached, built] = _proxy_panel_pool_cache;
  if (!cached.empty() && now - built < max_age) return cached;
  Json supervisor_map = Json::object();
  if (proxy_pool) {
    try {
      supervisor_map = proxy_pool->snapshot_map();
    } catch (...) {
      supervisor_map = Json::object();
    }
  }
  std::vector<proxy::StudentTrafficRecord> students;
  try {
    students = srv.student_snapshot(std::max<std::int64_t>(cfg().SB_PROXY_PANEL_TREE_ROWS, 40));
  } catch (...) {
    students.clear();
  }
  Json map = panel_channel_map(supervisor_map, students);
  _proxy_panel_pool_cache = {std::move(map), now};
  return _proxy_panel_pool_cache.first;
}

std::vector<Json> ProxyControl::_proxy_panel_tree_rows(proxy::TeacherProxyServer& srv, const Json& pool_map) {
  const std::int64_t n = cfg().SB_PROXY_PANEL_TREE_ROWS;
  return panel_tree_rows(pool_map, [&srv, n] { return srv.student_snapshot(std::max<std::int64_t>(3, n)); }, n);
}

void ProxyControl::_proxy_panel_redraw_tree(const std::vector<Json>& rows) {
  if (!_proxy_panel_widgets) return;
  tk::Interp& tcl = app_.interp();
  const std::string tree = _proxy_panel_widgets->tree;
  const bool details = _proxy_panel_details;
  std::map<std::string, std::string> iid2ip;
  try {
    const std::vector<std::string> existing_list = tcl.call_list({tree, "children", ""});
    const std::set<std::string> existing(existing_list.begin(), existing_list.end());
    std::set<std::string> wanted;
    for (const auto& row : rows) {
      PanelTreeItem item = panel_tree_item(row, _proxy_student_tag(panel_tree_address(row)), details);
      iid2ip[item.iid] = item.address;
      wanted.insert(item.iid);
      if (existing.count(item.iid))
        tcl(tree, "item", item.iid, "-text", item.text, "-values", item.values);
      else
        tcl(tree, "insert", "", "end", "-id", item.iid, "-text", item.text, "-values", item.values);
      std::vector<std::string> children = tcl.call_list({tree, "children", item.iid});
      if (!children.empty()) tcl(tree, "delete", children);
      if (item.has_child)
        tcl(tree, "insert", item.iid, "end", "-id", item.iid + "_d", "-text", item.child_text, "-values",
            item.child_values);
    }
    for (const auto& iid : existing_list) {
      std::string still;
      if (!wanted.count(iid) && tcl.try_call({tree, "exists", iid}, &still) && still == "1")
        tcl(tree, "delete", std::vector<std::string>{iid});
    }
    _proxy_panel_iid2ip = std::move(iid2ip);
    tk::fit_columns(tcl, tree);
  } catch (...) {
  }
}

// ---- the worker summary ----

std::string ProxyControl::_proxy_panel_pool_summary(proxy::TeacherProxyServer& srv) {
  try {
    const Json& pool_map = _proxy_panel_pool_snapshot(srv);
    Json status = proxy_pool ? proxy_pool->shared_status() : Json();
    WorkerMemory mem;
    mem.idle_mb = shell::constants().SB_PROXY_WORKER_MEM_IDLE_MB;
    mem.per_conn_kb = shell::constants().SB_PROXY_WORKER_MEM_PER_CONN_KB;
    return panel_pool_summary(pool_map, status, mem);
  } catch (...) {
    return {};
  }
}

std::string ProxyControl::_proxy_panel_pool_mem(const Json& pool_map) {
  WorkerMemory mem;
  mem.idle_mb = shell::constants().SB_PROXY_WORKER_MEM_IDLE_MB;
  mem.per_conn_kb = shell::constants().SB_PROXY_WORKER_MEM_PER_CONN_KB;
  Json worker;
  for (auto it = pool_map.begin(); pool_map.is_object() && it != pool_map.end(); ++it)
    if (member(it.value(), "arch") == Json("shared")) {
      worker = it.value();
      break;
    }
  Json status = proxy_pool ? proxy_pool->shared_status() : Json();
  return panel_pool_mem(pool_map, panel_worker_counts(worker, status).first, mem);
}

// ---- the event flow ----

void ProxyControl::_proxy_panel_redraw_flow() {
  if (!_proxy_panel_widgets) return;
  tk::Interp& tcl = app_.interp();
  const PanelWidgets& pw = *_proxy_panel_widgets;
  const std::size_t max_lines = static_cast<std::size_t>(cfg().SB_PROXY_PANEL_LINES);
  std::vector<PanelEvent> rows = panel_flow_rows(_proxy_panel_events, _proxy_panel_only_err, _proxy_panel_only_peer, max_lines);
  try {
    // At its bottom the list follows the newest line; scrolled up (the teacher reads an older
    // one), it stays where it is.
    const std::vector<std::string> view = tcl.call_list({pw.flow, "yview"});
    const bool follow = view.size() < 2 || std::stod(view[1]) >= 1.0;
    const std::string first = tcl(pw.flow, "nearest", 0);
    tcl(pw.flow, "delete", 0, "end");
    for (const auto& ev : rows) tcl(pw.flow, "insert", "end", panel_flow_text(ev, _proxy_student_tag(ev.address)));
    if (!rows.empty()) tcl(pw.flow, follow ? "see" : "yview", follow ? "end" : first);
  } catch (...) {
    return;
  }
  std::optional<std::string> peer_tag;
  if (_proxy_panel_only_peer) peer_tag = _proxy_student_tag(*_proxy_panel_only_peer);
  tcl(pw.flow_label, "configure", "-text",
      panel_flow_label(peer_tag, _proxy_panel_only_err, _proxy_panel_details, _proxy_panel_events.size()));
}

std::optional<std::string> ProxyControl::_proxy_panel_selected_ip() {
  if (!_proxy_panel_widgets) return std::nullopt;
  std::vector<std::string> selection;
  try {
    selection = app_.interp().call_list({_proxy_panel_widgets->tree, "selection"});
  } catch (...) {
    return std::nullopt;
  }
  if (selection.empty()) return std::nullopt;
  auto it = _proxy_panel_iid2ip.find(selection.front());
  if (it == _proxy_panel_iid2ip.end()) return std::nullopt;
  return it->second;
}

void ProxyControl::_proxy_panel_on_tree_select() {
  _proxy_panel_only_peer = _proxy_panel_selected_ip();
  _proxy_panel_redraw_flow();
}

void ProxyControl::_proxy_panel_toggle_only_err() {
  _proxy_panel_only_err = !_proxy_panel_only_err;
  _proxy_panel_redraw_flow();
}

void ProxyControl::_proxy_panel_toggle_only_peer() {
  if (_proxy_panel_only_peer)
    _proxy_panel_only_peer.reset();
  else
    _proxy_panel_only_peer = _proxy_panel_selected_ip();
  _proxy_panel_redraw_flow();
}

void ProxyControl::_proxy_panel_toggle_details() {
  _proxy_panel_details = !_proxy_panel_details;
  _proxy_panel_redraw_flow();
}

}  // namespace proxyui
