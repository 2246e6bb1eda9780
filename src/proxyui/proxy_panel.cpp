#include "proxyui/proxy_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "text/cformat.h"
#include "text/pytext.h"

namespace proxyui {

using text::Json;

namespace {

template <class... A>
std::string fmt(const char* format, A... args) {
  return text::cformat(format, args...);
}

std::string num(std::int64_t v) { return std::to_string(v); }

constexpr int kPanelY = 378;
constexpr int kPanelFoot = 14;

}  // namespace

PanelEvent panel_event_from(const proxy::ProxyEventRecord& ev) {
  PanelEvent p;
  p.time = ev.time;
  p.kind = ev.kind;
  p.address = ev.ip;
  p.detail = ev.detail;
  p.status = ev.status;
  p.bytes = ev.bytes;
  p.duration = ev.cost;
  return p;
}

ProxyWindowSize proxy_window_size(std::optional<int> screen_height) {
  ProxyWindowSize s;
  s.window_height = kPanelY + s.panel_h + kPanelFoot;
  if (!screen_height) return s;
  int max_h = static_cast<int>(0.94 * *screen_height);
  if (s.window_height > max_h) {
    s.panel_h = std::max(366, max_h - kPanelY - kPanelFoot);
    s.window_height = kPanelY + s.panel_h + kPanelFoot;
  }
  return s;
}

std::optional<int> port_entry_value(const std::string& t) {
  bool ok = false;
  std::u32string cps = text::utf8_decode(t, &ok);
  if (!ok || cps.empty()) return std::nullopt;
  for (char32_t c : cps)
    if (text::digit_value(c) < 0) return std::nullopt;
  auto n = text::parse_int(t);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

// ---- values ----

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    default: return !v.empty();
  }
}

Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

std::int64_t json_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) ? static_cast<std::int64_t>(d) : 0;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return text::parse_int(v.get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::string json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  if (v.is_number_float()) return text::format_float(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number()) return num(json_int(v));
  return text::py_repr(v);
}

// ---- texts ----

std::string panel_human(const Json& nbytes) {
  double n = 0;
  if (nbytes.is_number() || nbytes.is_boolean()) {
    n = nbytes.is_boolean() ? (nbytes.get<bool>() ? 1 : 0) : nbytes.get<double>();
  } else if (nbytes.is_string()) {
    auto v = text::parse_float(text::strip(nbytes.get_ref<const std::string&>()));
    if (!v) return "0 B";
    n = *v;
  } else if (!nbytes.is_null()) {
    return "0 B";
  }
  if (n < 1024) return fmt("%lld B", static_cast<long long>(n));
  if (n < 1048576) return fmt("%.1f KB", n / 1024);
  if (n < 1073741824) return fmt("%.1f MB", n / 1024 / 1024);
  return fmt("%.2f GB", n / 1024 / 1024 / 1024);
}

std::string panel_student_tag(const std::string& ip,
                              const std::function<std::optional<std::string>(const std::string&)>& seat_of,
                              const std::function<std::string(const std::string&)>& name_of) {
  std::string address = text::strip(ip);
  if (address.empty()) return "?";
  std::string seat, name;
  try {
    seat = seat_of ? seat_of(address).value_or("") : "";
  } catch (...) {
    seat.clear();
  }
  try {
    name = name_of ? name_of(address) : "";
  } catch (...) {
    name.clear();
  }
  if (!seat.empty() && !name.empty()) return seat + "号-" + name;
  if (!seat.empty()) return seat + "号";
  if (!name.empty()) return name;
  return address + "(非本机学生)";
}

std::string roster_name_by_ip(const roster::StudentInfo& rows, const std::string& ip) {
  for (const auto& row : rows) {
    if (!row) continue;
    if (text::strip(row->get("学生机IP")) == ip) return text::strip(row->get("姓名"));
  }
  return {};
}

const char* const kPanelOffText = "○ 未启用\n把上面的「启用教师端代理」打上勾，这里就显示每个学生机的连接与转发情况。";

Json panel_figures(const Json& snap, const Json& summary, bool worker_active) {
  bool main_running = truthy(member(snap, "running"));
  Json data = member(summary, "data");
  if (main_running || !worker_active || !data.is_object() || data.empty()) {
    Json fig = snap;
    // While the worker has not reported yet, its port is the one the summary names.
    if (!main_running && worker_active && member(fig, "port").is_null()) fig["port"] = member(summary, "port");
    return fig;
  }
  Json fig = data;
  auto or_default = [&](const char* key, Json fallback) {
    Json v = member(summary, key);
    return truthy(v) ? v : fallback;
  };
  fig["running"] = true;
  fig["port"] = member(summary, "port");
  fig["since"] = member(summary, "since");
  fig["quota"] = or_default("quota", Json::object());
  fig["reqs"] = or_default("reqs", 0);
  fig["bytes"] = or_default("bytes", 0);
  fig["dns"] = or_default("dns", Json::object());
  fig["inflight"] = or_default("inflight", Json::object());
  return fig;
}

std::vector<std::string> panel_overview_lines(const Json& figures, const PanelCaps& caps, double now) {
  // The quota counters of a worker that has not reported yet read as 0.
  Json q = member(figures, "quota");
  Json dns = member(figures, "dns");
  if (!truthy(dns)) dns = Json::object();
  Json inflight = member(figures, "inflight");
  if (!truthy(inflight)) inflight = Json::object();
  auto qi = [&](const char* k) { return json_int(member(q, k)); };
  auto di = [&](const char* k) { return json_int(member(dns, k)); };

  std::string host = json_text(member(figures, "host"));
  if (host.empty()) host = "0.0.0.0";
  std::string port = json_text(member(figures, "port"));
  if (port.empty()) port = "-";
  std::string uptime = "-";
  Json since = member(figures, "since");
  if (since.is_number() && since.get<double>() != 0) {
    auto up = static_cast<long long>(std::max(0.0, now - since.get<double>()));
    uptime = fmt("%02lld:%02lld:%02lld", up / 3600, (up % 3600) / 60, up % 60);
  }
  std::vector<std::string> lines;
  lines.push_back("● 运行中  监听 " + host + ":" + port + "  已运行 " + uptime);
  lines.push_back(fmt("连接 %lld/%lld（峰值 %lld，本机学生 %lld 个） 累计请求 %lld  流量 ", (long long)qi("active"),
                      (long long)caps.max_conn, (long long)qi("peak"), (long long)qi("ips"),
                      (long long)json_int(member(figures, "reqs"))) +
                  panel_human(member(figures, "bytes")));
  lines.push_back(fmt("超限拒绝 %lld  空闲让位 %lld  排队等待 %lld  中继失败 %lld  连接异常 %lld  DNS 命中 %lld/未命中 %lld/忙 %lld",
                      (long long)qi("refused"), (long long)qi("evicted"), (long long)qi("waited"),
                      (long long)json_int(member(figures, "fails")), (long long)qi("errors"), (long long)di("hit"),
                      (long long)di("miss"), (long long)di("busy")));
  std::string l4 = fmt("在办: HTTP %lld 条 / 隧道 %lld 条   卡在解析 %lld/%lld   域名不可用(负缓存) %lld",
                       (long long)json_int(member(inflight, "http")), (long long)json_int(member(inflight, "tunnel")),
                       (long long)di("running"), (long long)caps.dns_workers, (long long)di("neg"));
  std::vector<std::string> warn;
  if (static_cast<double>(qi("active")) >= 0.9 * static_cast<double>(caps.max_conn)) warn.push_back("名额即将用满");
  if (di("running") >= caps.dns_workers) warn.push_back("解析排满（DNS 慢）");
  if (di("busy") > 0) warn.push_back(fmt("曾有 %lld 次解析被直接拒", (long long)di("busy")));
  if (!warn.empty()) l4 += "   ⚠ " + text::join(warn, "；");
  lines.push_back(l4);
  return lines;
}

// ---- the event flow ----

namespace {
bool status_is_failure(const std::string& status) { return !status.empty() && (status[0] == '4' || status[0] == '5'); }
}  // namespace

std::string panel_flow_text(const PanelEvent& ev, const std::string& tag) {
  std::string mark = "·";
  if (ev.kind == "error")
    mark = "✗";
  else if (ev.kind == "tunnel")
    mark = "⇄";
  else if (status_is_failure(ev.status))
    mark = "!";
  std::string dur;
  if (ev.duration && *ev.duration >= 0.5) dur = fmt(" %.1fs", *ev.duration);
  std::time_t t = static_cast<std::time_t>(std::floor(ev.time));
  std::tm tm{};
  char clock[16] = "";
  if (localtime_r(&t, &tm)) std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  return std::string(clock) + " " + mark + " " + tag + "  " + ev.detail + "  " + ev.status + dur;
}

bool panel_is_notable(const PanelEvent& ev) {
  if (ev.kind == "error") return true;
  if (status_is_failure(ev.status)) return true;
  return ev.kind == "tunnel";
}

std::vector<PanelEvent> panel_flow_rows(const std::deque<PanelEvent>& ring, bool only_err,
                                        const std::optional<std::string>& only_peer, std::size_t max_lines) {
  std::vector<PanelEvent> rows;
  for (const auto& ev : ring) {
    if (only_peer && ev.address != *only_peer) continue;
    if (only_err && !panel_is_notable(ev)) continue;
    rows.push_back(ev);
  }
  if (rows.size() > max_lines) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(max_lines));
  return rows;
}

std::string panel_flow_label(const std::optional<std::string>& peer_tag, bool only_err, bool details,
                             std::size_t buffered) {
  std::vector<std::string> parts;
  if (peer_tag) parts.push_back("只看 " + *peer_tag);
  if (only_err) parts.push_back("只看异常");
  if (!details) parts.push_back("已折叠学生明细");
  return "实时流水: " + (parts.empty() ? std::string("全部") : text::join(parts, "、")) + "（共 " +
         std::to_string(buffered) + " 条在缓冲）";
}

// ---- the per-student tree ----

namespace {
Json first_set(const Json& data, const char* a, const char* b) {
  Json v = member(data, a);
  return v.is_null() ? member(data, b) : v;
}
}  // namespace

Json panel_worker_row(const std::string& ip, const Json& data) {
  Json q = member(data, "quota");
  if (!q.is_object() || q.empty()) q = Json::object();
  Json students = member(data, "students");
  if (!students.is_array()) students = Json::array();
  Json own;  // none: no own counters
  Json row_ip = member(data, "ip");
  if (row_ip.is_string() && row_ip.get<std::string>() == ip) {
    own = data;
  } else if (!students.empty()) {
    for (const auto& e : students)
      if (e.is_object() && member(e, "ip") == Json(ip)) {
        own = e;
        break;
      }
    if (own.is_null()) {
      bool all_maps = std::all_of(students.begin(), students.end(), [](const Json& e) { return e.is_object(); });
      if (all_maps) {
        const Json* best = &students[0];
        for (const auto& e : students)
          if (json_int(member(e, "reqs")) > json_int(member(*best, "reqs"))) best = &e;
        own = *best;
      } else if (students[0].is_object()) {
        own = students[0];
      }
    }
  }
  Json alive = member(data, "_alive");
  Json r = Json::object();
  r["arch"] = "shared";
  r["alive"] = alive.is_null() ? true : truthy(alive);
  r["pending"] = truthy(member(data, "_pending"));
  r["port"] = first_set(data, "_port", "port");
  r["pid"] = first_set(data, "_pid", "pid");
  r["conn"] = json_int(member(own, "conn"));
  r["reqs"] = json_int(member(own, "reqs"));
  r["bytes"] = json_int(member(own, "bytes"));
  r["status"] = json_text(member(own, "status"));
  r["target"] = json_text(member(own, "target"));
  r["sh_conn"] = json_int(member(q, "active"));
  r["sh_reqs"] = json_int(member(data, "reqs"));
  r["sh_pid"] = r["pid"];
  return r;
}

namespace {
// The channel of an address that only the in-process proxy knows: nothing through the worker.
Json fallback_channel(const char* status) {
  Json fb = Json::object();
  fb["arch"] = "fallback";
  fb["alive"] = nullptr;
  fb["port"] = nullptr;
  fb["pid"] = nullptr;
  fb["conn"] = 0;
  fb["reqs"] = 0;
  fb["bytes"] = 0;
  fb["status"] = status;
  fb["target"] = "";
  return fb;
}

void set_fallback_figures(Json& rec, const proxy::StudentTrafficRecord& st) {
  rec["fb_conn"] = st.conn;
  rec["fb_reqs"] = st.reqs;
  rec["fb_bytes"] = st.bytes;
  rec["fb_status"] = st.status;
  rec["fb_target"] = st.target;
}
}  // namespace

Json panel_channel_map(const Json& supervisor_map, const std::vector<proxy::StudentTrafficRecord>& students) {
  Json out = Json::object();
  if (supervisor_map.is_object())
    for (auto it = supervisor_map.begin(); it != supervisor_map.end(); ++it)
      if (it.value().is_object()) out[it.key()] = panel_worker_row(it.key(), it.value());
  for (const auto& st : students) {
    std::string ip = st.ip.empty() ? "?" : st.ip;
    if (!out.contains(ip)) out[ip] = fallback_channel("兜底");
    set_fallback_figures(out[ip], st);
  }
  return out;
}

std::vector<Json> panel_tree_rows(const Json& pool_map,
                                  const std::function<std::vector<proxy::StudentTrafficRecord>()>& fallback_students,
                                  std::int64_t tree_rows) {
  const std::int64_t limit = std::max<std::int64_t>(3, tree_rows);
  std::vector<Json> rows;
  auto score = [](std::int64_t a, std::int64_t b) { return Json::array({a, b}); };
  if (pool_map.is_object()) {
    for (auto it = pool_map.begin(); it != pool_map.end(); ++it) {
      const Json& rec = it.value();
      Json r = Json::object();
      r["ip"] = it.key();
      r["arch"] = member(rec, "arch");
      r["alive"] = member(rec, "alive");
      r["pending"] = truthy(member(rec, "pending"));
      r["port"] = member(rec, "port");
      for (const char* k : {"conn", "reqs", "bytes", "fb_conn", "fb_reqs", "fb_bytes"}) r[k] = json_int(member(rec, k));
      for (const char* k : {"status", "target", "fb_status", "fb_target"}) r[k] = json_text(member(rec, k));
      r["_score"] = score(r["conn"].get<std::int64_t>() + r["fb_conn"].get<std::int64_t>(),
                          r["reqs"].get<std::int64_t>() + r["fb_reqs"].get<std::int64_t>());
      rows.push_back(std::move(r));
    }
  }
  if (rows.empty() && fallback_students) {
    std::vector<proxy::StudentTrafficRecord> students;
    try {
      students = fallback_students();
    } catch (...) {
      students.clear();
    }
    for (const auto& st : students) {
      Json r = fallback_channel("");
      r["ip"] = st.ip.empty() ? "?" : st.ip;
      r["pending"] = false;
      set_fallback_figures(r, st);
      r["_score"] = score(st.conn, st.reqs);
      rows.push_back(std::move(r));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    auto ka = std::make_tuple(-a["_score"][0].get<std::int64_t>(), -a["_score"][1].get<std::int64_t>(), json_text(a["ip"]));
    auto kb = std::make_tuple(-b["_score"][0].get<std::int64_t>(), -b["_score"][1].get<std::int64_t>(), json_text(b["ip"]));
    return ka < kb;
  });
  if (static_cast<std::int64_t>(rows.size()) > limit) rows.resize(static_cast<std::size_t>(limit));
  return rows;
}

std::string panel_worker_text(const Json& row) {
  if (member(row, "arch") == Json("fallback")) return "兜底(旧学生端)";
  if (truthy(member(row, "pending"))) return "启动中…";
  if (!truthy(member(row, "alive"))) return "已退出(下次自动起)";
  std::int64_t conn = json_int(member(row, "conn"));
  return conn != 0 ? "共享 808" + fmt(" (%lld 连)", (long long)conn) : std::string("共享 808");
}

std::string panel_tree_item_id(const std::string& address) {
  std::string id = "P";
  for (char c : address) id += (c == '.' || c == ':') ? '_' : c;
  return id;
}

std::string panel_tree_address(const Json& row) {
  std::string a = json_text(member(row, "ip"));
  return a.empty() ? "?" : a;
}

PanelTreeItem panel_tree_item(const Json& row, const std::string& tag, bool details) {
  PanelTreeItem it;
  it.address = panel_tree_address(row);
  it.iid = panel_tree_item_id(it.address);
  const bool worker = member(row, "arch") == Json("shared");
  auto ri = [&](const char* k) { return json_int(member(row, k)); };
  auto rt = [&](const char* k) { return json_text(member(row, k)); };
  std::int64_t conn = worker ? ri("conn") : ri("fb_conn");
  std::int64_t reqs = worker ? ri("reqs") : ri("fb_reqs");
  std::int64_t bytes = worker ? ri("bytes") : ri("fb_bytes");
  it.values = {conn == 0 ? std::string("-") : num(conn), num(reqs), panel_human(bytes), panel_worker_text(row)};
  it.text = tag;
  Json port = member(row, "port");
  if (worker && truthy(port)) it.text = tag + "  :" + json_text(port);
  std::string detail;
  for (const char* k : {"fb_target", "target", "fb_status", "status"})
    if (detail.empty()) detail = rt(k);
  if (worker && ri("fb_conn") != 0) {
    if (details) {
      it.has_child = true;
      it.child_text = fmt("  ↳ 兜底 %lld 条 / %lld 请求", (long long)ri("fb_conn"), (long long)ri("fb_reqs"));
      it.child_values = {"", "", "", detail};
    }
  } else if (!worker && !detail.empty()) {
    it.has_child = true;
    it.child_text = "  ↳ " + detail;
    std::string st = rt("fb_status");
    if (st.empty()) st = rt("status");
    it.child_values = {"", "", "", st};
  }
  return it;
}

// ---- the worker summary ----

namespace {
const Json* worker_record(const Json& pool_map) {
  if (!pool_map.is_object()) return nullptr;
  for (auto it = pool_map.begin(); it != pool_map.end(); ++it)
    if (member(it.value(), "arch") == Json("shared")) return &it.value();
  return nullptr;
}
}  // namespace

std::pair<std::int64_t, std::int64_t> panel_worker_counts(const Json& worker, const Json& shared_status) {
  if (shared_status.is_object()) {
    Json q = member(shared_status, "quota");
    return {json_int(member(q, "active")), json_int(member(shared_status, "reqs"))};
  }
  std::int64_t reqs = json_int(member(worker, "sh_reqs"));
  if (reqs == 0) reqs = json_int(member(worker, "reqs"));
  return {json_int(member(worker, "sh_conn")), reqs};
}

std::string panel_pool_mem(const Json& pool_map, std::int64_t connections, const WorkerMemory& m) {
  double mem = 0;
  if (const Json* w = worker_record(pool_map)) {
    if (truthy(member(*w, "pending")))
      mem = m.idle_mb;
    else if (truthy(member(*w, "alive")))
      mem = m.idle_mb + static_cast<double>(connections) * m.per_conn_kb / 1024;
  }
  if (mem <= 0) return "0 MB";
  if (mem < 1024) return fmt("%.0f MB", mem);
  return fmt("%.2f GB", mem / 1024);
}

std::string panel_pool_summary(const Json& pool_map, const Json& shared_status, const WorkerMemory& mem) {
  if (!pool_map.is_object() || pool_map.empty()) return {};
  const Json* worker = nullptr;
  std::int64_t machines = 0, fallback = 0;
  for (auto it = pool_map.begin(); it != pool_map.end(); ++it) {
    const Json& rec = it.value();
    if (member(rec, "arch") == Json("shared")) {
      if (!worker) worker = &rec;
      ++machines;
    }
    fallback += json_int(member(rec, "fb_conn"));
  }
  if (!worker) {
    if (fallback <= 0) return {};
    return fmt("共享代理子进程：未运行   主进程手上连接 %lld 条（旧版兜底路径）", (long long)fallback);
  }
  std::string state = truthy(member(*worker, "pending")) ? "启动中…"
                      : truthy(member(*worker, "alive")) ? "运行中"
                                                          : "已退出（下次自动拉起）";
  Json pid = member(*worker, "sh_pid");
  if (pid.is_null()) pid = member(*worker, "pid");
  std::string pid_text = pid.is_null() ? "?" : json_text(pid);
  auto [conn, reqs] = panel_worker_counts(*worker, shared_status);
  std::string line = "共享代理子进程 1 个（" + state + "）：监听 808、pid " + pid_text +
                     fmt("、当前 %lld 条连接、累计 %lld 请求；本拍 %lld 个学生机在上网", (long long)conn, (long long)reqs,
                         (long long)machines);
  if (truthy(member(*worker, "alive"))) {
    try {
      line += "   约 " + panel_pool_mem(pool_map, conn, mem);
    } catch (...) {
    }
  }
  if (fallback > 0) line += fmt("   ⚠ 有 %lld 条连接走主进程兜底（子进程没起来或旧版学生端）", (long long)fallback);
  return line;
}

}  // namespace proxyui
