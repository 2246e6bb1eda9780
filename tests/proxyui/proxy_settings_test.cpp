#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "proxyui/proxy_settings.h"
#include "support/fake_server.h"
#include "text/pyjson.h"

using namespace proxyui;
using text::Json;

TEST(ProxySettings, PortChecking) {
  struct {
    const char* in;
    const char* def;
    const char* out;
  } rows[] = {{" 0080 ", "808", "80"}, {"0", "1080", "1080"}, {"65536", "1080", "1080"}, {"abc", "21", "21"},
              {"", "23", "23"},        {"+21", "1", "21"},     {"65535", "1", "65535"}, {"-5", "9", "9"}};
  for (auto& r : rows) EXPECT_EQ(sanitize_port(r.in, r.def), r.out) << r.in;
}

TEST(ProxySettings, RecordOrderPinnedHttpPortAndFile) {
  ProxyVars v;
  v.enable = true;
  v.socks = true;
  v.http_port = "9000";
  v.socks_port = "0";
  v.ftp_port = " 0021 ";
  v.restrict = true;
  v.restrict_sites = "  百度.com,  qq.com  ";
  RecordContext ctx;
  ctx.teacher_ip = "10.0.0.1";
  ctx.port_map = Json::object({{"10.0.0.5", 808}});
  Json r = collect_proxy_settings(v, ctx);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "has_protocol", "effective_enabled", "teacher_ip", "protocols",
                                            "disable_usb", "restrict_enabled", "restrict_sites", "arch", "shared_port",
                                            "worker_base", "worker_span", "port_map"}));
  EXPECT_EQ(r["has_protocol"], false);
  EXPECT_EQ(r["effective_enabled"], false);  // the proxy box without HTTP is not enough
  EXPECT_EQ(r["protocols"]["http"]["port"], "808");
  EXPECT_EQ(r["protocols"]["socks"]["port"], "1080");
  EXPECT_EQ(r["protocols"]["ftp"]["port"], "21");
  EXPECT_EQ(r["restrict_sites"], "百度.com,  qq.com");
  EXPECT_EQ(proxy_settings_ini(v, r),
            "[ProxySettings]\r\nhttp_enabled = False\r\nhttp_port = 808\r\nsocks_enabled = True\r\nsocks_port = 1080\r\n"
            "ftp_enabled = False\r\nftp_port = 21\r\ntelnet_enabled = False\r\ntelnet_port = 23\r\nu_disable = False\r\n"
            "restrict_enabled = True\r\nrestrict_sites = 百度.com,  qq.com\r\nenable_proxy = False\r\n\r\n");
  // The notice carries everything but the port map, unescaped.
  std::string msg = proxy_notice_message(r);
  EXPECT_EQ(msg.rfind(R"({"type": "proxy_settings", "payload": {"enabled": true, "has_protocol": false)", 0), 0u);
  EXPECT_EQ(msg.find("port_map"), std::string::npos);
  EXPECT_NE(msg.find("百度.com"), std::string::npos);
}

TEST(ProxySettings, LoadingTheFile) {
  ProxyVars v;
  v.enable = true;
  ASSERT_TRUE(load_proxy_settings("[ProxySettings]\nhttp_enabled = yes\nftp_enabled = 0\nENABLE_PROXY = True\nrestrict_sites = a%b\n", v, true));
  EXPECT_TRUE(v.http);
  EXPECT_FALSE(v.ftp);
  EXPECT_TRUE(v.enable);  // preserved
  EXPECT_EQ(v.restrict_sites, "a%b");
  EXPECT_EQ(v.socks_port, "1080");
  ProxyVars w;
  w.restrict_sites = "keep";
  EXPECT_THROW(load_proxy_settings("[ProxySettings]\nhttp_enabled = 1\nu_disable = maybe\nrestrict_sites = new\n", w, false), std::runtime_error);
  EXPECT_TRUE(w.http);  // read before the bad key
  EXPECT_EQ(w.restrict_sites, "keep");
  ProxyVars x;
  EXPECT_FALSE(load_proxy_settings("[Other]\nhttp_enabled = 1\n", x, false));
  EXPECT_FALSE(x.http);
}

TEST(ProxySettings, RulesFileAndNote) {
  Json s = Json::object({{"effective_enabled", true}, {"restrict_enabled", true}, {"restrict_sites", "百度.com"}});
  EXPECT_EQ(rules_json_text(s, 1760000000.25), R"({"enabled": true, "sites": "百度.com", "updated": 1760000000.25})");
  EXPECT_EQ(rules_json_text(Json::object({{"restrict_enabled", true}}), 1.5), R"({"enabled": false, "sites": "", "updated": 1.5})");
  EXPECT_EQ(rules_note(false, "x"), "限制访问站点：已关闭");
  EXPECT_EQ(rules_note(true, "a.com b.com"), "限制访问站点：只放行 a.com b.com");
  EXPECT_EQ(rules_note(true, ""), "限制访问站点：白名单是空的 → 除内网外全部拦截");
  EXPECT_TRUE(is_proxy_ack("OK"));
  EXPECT_TRUE(is_proxy_ack("xPROXY_RECEIVEDx"));
  EXPECT_TRUE(is_proxy_ack("looked"));
  EXPECT_FALSE(is_proxy_ack("received"));
  EXPECT_EQ(text::py_repr(std::string("百度 'x'\n")), "\"百度 'x'\\n\"");
  EXPECT_EQ(text::py_repr(std::string("a\u3000b")), "'a\\u3000b'");
}

TEST(ProxyNotice, MachinesInParallelEachWithItsOutcome) {
  testsupport::FakeTcpServer ack([](const std::string&) { return std::string("proxy_received"); }, "127.0.0.2");
  testsupport::FakeTcpServer rude([](const std::string&) { return std::string("no"); }, "127.0.0.3", ack.port());
  std::vector<std::unique_ptr<testsupport::FakeTcpServer>> silent;
  for (int i = 4; i <= 7; ++i) {
    silent.push_back(std::make_unique<testsupport::FakeTcpServer>(nullptr, "127.0.0." + std::to_string(i), ack.port()));
    silent.back()->silent = true;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  ProxyNoticeSender::Options o;
  o.port = ack.port();
  o.timeout_s = 0.5;
  o.pause_s = 0.05;
  o.log = [&](const std::string& l) {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(l);
  };
  ProxyNoticeSender sender(o);
  const auto t0 = std::chrono::steady_clock::now();
  sender.notify({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.9"},
                R"({"type": "proxy_settings"})", 808);
  ASSERT_TRUE(sender.wait_idle(10));
  // Four silent machines wait out their time-outs side by side, not one after another.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(ack.requests(), std::vector<std::string>{R"({"type": "proxy_settings"})"});
  EXPECT_EQ(rude.connections(), 3);  // answered without a token: three quick tries
  using O = NoticeOutcome;
  EXPECT_EQ(sender.outcomes(), (std::map<std::string, O>{{"127.0.0.2", O::Acknowledged},
                                                         {"127.0.0.3", O::Failed},
                                                         {"127.0.0.4", O::Unconfirmed},
                                                         {"127.0.0.5", O::Unconfirmed},
                                                         {"127.0.0.6", O::Unconfirmed},
                                                         {"127.0.0.7", O::Unconfirmed},
                                                         {"127.0.0.9", O::Failed}}));
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("[代理设置][教师端] 127.0.0.2 已更新代理/USB策略"));
  EXPECT_TRUE(has("[代理设置][教师端] 127.0.0.3 更新代理失败，请检查网络"));
  EXPECT_TRUE(has("[代理设置][教师端] 127.0.0.4 未确认代理/USB策略（学生端没有应答）"));
  EXPECT_FALSE(has("[代理设置][教师端] 127.0.0.4 已更新代理/USB策略"));
  EXPECT_TRUE(has("[代理设置][教师端] 127.0.0.9 更新代理失败，请检查网络"));
  EXPECT_TRUE(has("[代理设置][教师端] 已向 127.0.0.2 发送代理配置（共享端口 808）"));
}

TEST(ProxyNotice, TheLatestSettingWinsAtEachMachine) {
  // The machine takes its time over the first notice; two more changes come meanwhile. It gets
  // the first and then only the newest, never an older one after a newer one.
  std::atomic<int> calls{0};
  testsupport::FakeTcpServer slow(
      [&](const std::string&) {
        if (calls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return std::string("ok");
      },
      "127.0.0.2");
  ProxyNoticeSender::Options o;
  o.port = slow.port();
  o.timeout_s = 2;
  ProxyNoticeSender sender(o);
  sender.notify({"127.0.0.2"}, "first", 808);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sender.notify({"127.0.0.2"}, "second", 808);
  sender.notify({"127.0.0.2"}, "third", 808);
  ASSERT_TRUE(sender.wait_idle(10));
  EXPECT_EQ(slow.requests(), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(sender.outcomes().at("127.0.0.2"), NoticeOutcome::Acknowledged);
  EXPECT_TRUE(is_loopback_address("127.0.0.1"));
  EXPECT_TRUE(is_loopback_address(" 127.1.2.3 "));
  EXPECT_TRUE(is_loopback_address(""));
  EXPECT_FALSE(is_loopback_address("192.168.1.10"));
}
