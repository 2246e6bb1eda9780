// The proxy self test (SB_PROXY_SELFTEST): some seconds after start it ticks the proxy box as
// the teacher would, logs who hosts the worker and what the supervisor knows, and a few
// seconds later logs again and probes whether the shared port takes a local connection.
#include "net/socket.h"
#include "proxy/proxy_server.h"
#include "proxyui/proxy_control.h"
#include "proxyworker/supervisor.h"
#include "shell/app.h"
#include "shell/print.h"
#include "tk/tk.h"

namespace proxyui {

using text::Json;
using text::py_repr;

Json ProxyControl::proxy_status_for_selftest() {
  if (!proxy_pool) return Json::object();
  try {
    return proxy_pool->shared_status();
  } catch (const std::exception& e) {
    Json st = Json::object();
    st["error"] = "shared_status 异常 " + py_repr(std::string(e.what()));
    return st;
  }
}

void ProxyControl::_proxy_selftest() {
  try {
    shell::print("[代理设置][自测] 开始：模拟勾选「启用教师端代理」");
    // The write's own trace leaves it alone; the apply below handles it once.
    _skip_next_proxy_trace = true;
    app_.interp().set_var(proxy_enable_var, 1);
    _skip_next_proxy_trace = false;
    _handle_proxy_setting_change(false);
    Json st = proxy_status_for_selftest();
    auto m = [&](const char* key) { return py_repr(member(st, key)); };
    Json host = proxy_pool && proxy_pool->_worker_host ? Json(*proxy_pool->_worker_host) : Json();
    Json is_self = proxy_pool ? Json(proxy_pool->_worker_host_is_self) : Json();
    shell::print("[代理设置][自测] 承载子进程的程序: " + py_repr(host) + " 是本程序=" + py_repr(is_self));
    shell::print("[代理设置][自测] 子进程: enabled=" + m("enabled") + " alive=" + m("alive") + " pid=" + m("pid") +
                 " port=" + m("port") + " ready=" + m("ready") + " err=" + m("error"));
    shell::print(std::string("[代理设置][自测] 主进程兜底代理在跑=") +
                 (http_proxy_server->is_running() ? "True" : "False"));
  } catch (const std::exception& e) {
    shell::print(std::string("[代理设置][自测] 第一拍异常:\n") + e.what());
  }
  try {
    app_.interp().after(_proxy_selftest_report_ms, [this] { _proxy_selftest_report(); });
  } catch (...) {
  }
}

void ProxyControl::_proxy_selftest_report() {
  try {
    Json st = proxy_status_for_selftest();
    auto m = [&](const char* key) { return py_repr(member(st, key)); };
    Json port_member = member(st, "port");
    int probe_port = truthy(port_member) ? static_cast<int>(json_int(port_member)) : 808;
    net::IoError err;
    auto sock = net::connect_tcp("127.0.0.1", probe_port, 2.0, &err);
    std::string reachable = sock ? "True" : py_repr("失败: " + err.message);
    if (sock) sock->close();
    shell::print("[代理设置][自测] 结果: enabled=" + m("enabled") + " alive=" + m("alive") + " pid=" + m("pid") +
                 " port=" + m("port") + " ready=" + m("ready") + " " + std::to_string(probe_port) +
                 "可连接=" + reachable);
    shell::print("[代理设置][自测] 结束");
  } catch (const std::exception& e) {
    shell::print("[代理设置][自测] 第二拍异常: " + py_repr(std::string(e.what())));
  }
}

}  // namespace proxyui
