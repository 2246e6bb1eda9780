// The monitor panel of the proxy service window, as plain rules: the window's size, the texts
// of the overview, the event flow and the student tree, the merge of the worker's and the
// in-process proxy's per-student figures, and the worker summary line. The window itself
// (proxy_panel_ui.cpp) only reads the proxies and puts these texts into widgets.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "proxy/records.h"
#include "roster/student_record.h"
#include "text/pyjson.h"

namespace proxyui {

// One row of the monitor panel's event flow.
struct PanelEvent {
  double time = 0;
  std::string kind;  // "http", "tunnel", "error", "note"
  std::string address;
  std::string detail;
  std::string status;
  std::int64_t bytes = 0;
  std::optional<double> duration;
};

PanelEvent panel_event_from(const proxy::ProxyEventRecord& ev);

// ---- the proxy service window ----

struct ProxyWindowSize {
  int panel_h = 430;
  int window_height = 822;
};
// The panel's and the window's height on a screen of that height (nothing: the defaults).
ProxyWindowSize proxy_window_size(std::optional<int> screen_height);

// A port entry's text as a port: digits only (of any script), 1..65535; nothing otherwise.
std::optional<int> port_entry_value(const std::string& text);

// ---- values read from records ----

// Python's truth of a value: none, false, 0, "" and empty lists and maps are false.
bool truthy(const text::Json& v);
// The member, or none when it is missing (or `obj` is not a map).
text::Json member(const text::Json& obj, const char* key);
// A count: the whole part of a number, a whole-number text; anything else 0.
std::int64_t json_int(const text::Json& v);
// A text as shown: texts as they are, numbers in decimal, none as the empty text.
std::string json_text(const text::Json& v);

// ---- texts of the panel ----

// A byte count as short text ("0 B", "1.0 KB", "3.5 MB", "1.00 GB").
std::string panel_human(const text::Json& nbytes);

// A student address as a label a teacher knows: "03号-张三", "03号", the name, or the address
// marked as not from this room; "?" for an empty address. `seat_of` and `name_of` are asked
// with the trimmed address; a throwing `seat_of` counts as no seat.
std::string panel_student_tag(const std::string& ip,
                              const std::function<std::optional<std::string>(const std::string&)>& seat_of,
                              const std::function<std::string(const std::string&)>& name_of);
// The trimmed name of the first roster row whose trimmed address is `ip`, or "".
std::string roster_name_by_ip(const roster::StudentInfo& rows, const std::string& ip);

struct PanelCaps {
  std::int64_t max_conn = 600;    // SB_PROXY_MAX_CONN
  std::int64_t dns_workers = 8;   // SB_PROXY_DNS_WORKERS
};

// The record the overview is written from: the in-process proxy's totals (`snap`), or, while
// only the worker runs and its status has been read, the worker's status with the
// supervisor's summary figures.
text::Json panel_figures(const text::Json& snap, const text::Json& summary, bool worker_active);
// The four overview lines of a running proxy (the worker line comes on top of them).
std::vector<std::string> panel_overview_lines(const text::Json& figures, const PanelCaps& caps, double now);
// The two lines shown while no proxy runs.
extern const char* const kPanelOffText;

// ---- the event flow ----

std::string panel_flow_text(const PanelEvent& ev, const std::string& tag);
bool panel_is_notable(const PanelEvent& ev);
// The events the flow shows: those passing both filters, at most the newest `max_lines`.
std::vector<PanelEvent> panel_flow_rows(const std::deque<PanelEvent>& ring, bool only_err,
                                        const std::optional<std::string>& only_peer, std::size_t max_lines);
// "实时流水: " with the filters in force (or "全部") and the number of buffered events.
std::string panel_flow_label(const std::optional<std::string>& peer_tag, bool only_err, bool details,
                             std::size_t buffered);

// ---- the per-student tree ----

// One channel record (PanelChannelRecord) from a row of the supervisor's per-student map.
text::Json panel_worker_row(const std::string& ip, const text::Json& data);
// The channel map: the supervisor's rows first, then the addresses only the in-process proxy
// knows; an address on both carries its in-process figures in the "fb_" keys.
text::Json panel_channel_map(const text::Json& supervisor_map, const std::vector<proxy::StudentTrafficRecord>& students);
// The tree rows (PanelTreeRowRecord), busiest first, at most max(3, tree_rows). Without any
// channel, one fallback row per student that `fallback_students` gives.
std::vector<text::Json> panel_tree_rows(const text::Json& pool_map,
                                        const std::function<std::vector<proxy::StudentTrafficRecord>()>& fallback_students,
                                        std::int64_t tree_rows);
// The "通道/状态" text of a tree row.
std::string panel_worker_text(const text::Json& row);
// "P" and the address with "." and ":" turned into "_".
std::string panel_tree_item_id(const std::string& address);

// What the tree shows for one row: the item and its optional detail child.
struct PanelTreeItem {
  std::string iid, address, text;
  std::vector<std::string> values;
  bool has_child = false;
  std::string child_text;
  std::vector<std::string> child_values;
};
std::string panel_tree_address(const text::Json& row);
PanelTreeItem panel_tree_item(const text::Json& row, const std::string& tag, bool details);

// ---- the worker summary ----

struct WorkerMemory {
  double idle_mb = 7.5;          // SB_PROXY_WORKER_MEM_IDLE_MB
  double per_conn_kb = 17.0;     // SB_PROXY_WORKER_MEM_PER_CONN_KB
};
// The worker's current connections and cumulative requests: the supervisor's summary
// (`shared_status`, the worker's own quota and totals) when there is one, else the worker
// record's "sh_conn" and "sh_reqs" (else "reqs").
std::pair<std::int64_t, std::int64_t> panel_worker_counts(const text::Json& worker_record, const text::Json& shared_status);
// The overview's worker line, or "" when there is nothing to say.
std::string panel_pool_summary(const text::Json& pool_map, const text::Json& shared_status, const WorkerMemory& mem);
// The memory estimate of the worker ("0 MB", "9 MB", "2.00 GB").
std::string panel_pool_mem(const text::Json& pool_map, std::int64_t connections, const WorkerMemory& mem);

}  // namespace proxyui
