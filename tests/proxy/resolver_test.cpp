// The failure labels, the resolver's caches, negative cache and lookup gate (with a stub
// lookup and clock), and address classification.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "proxy/failure.h"
#include "proxy/ip_address.h"
#include "proxy/resolver.h"

using namespace proxy;

// The kind or errno decides before the text does: an AddrLookup failure gets the DNS label
// although its message is in English. Only a General failure is searched for known phrases,
// without regard to case ("Timed Out"). Text that matches nothing is shown with its white space
// reduced to single blanks, and an empty text becomes "Error".
TEST(ShortExc, LabelsByKindErrnoAndText) {
  struct Case {
    // Held as a plain SbFailure, so the busy and the failed DNS case must be told apart by what
    // that type carries and not by the class they were built as.
    SbFailure f;
    const char* want;
  } cases[] = {
      {SbFailure(FailKind::Timeout, "timed out"), "超时"},
      {SbDnsBusy("域名解析排队已满（8 个在做），请稍后重试"), "DNS忙"},
      {SbDnsFail("解析不出地址"), "域名解析失败"},
      {SbFailure(FailKind::AddrLookup, "[Errno -2] Name or service not known"), "域名解析失败"},
      {failure_from_errno(ECONNREFUSED), "对方拒绝连接"},
      {failure_from_errno(ECONNRESET), "连接被断开"},
      {failure_from_errno(ECONNABORTED), "连接被断开"},
      {failure_from_errno(ETIMEDOUT), "超时"},
      {failure_from_errno(EPIPE), "客户端已断开"},
      {SbFailure(FailKind::ConnReset, "reset by peer"), "连接被重置"},
      {SbFailure(FailKind::General, "[WinError 10061] 由于目标计算机积极拒绝，无法连接。"), "对方拒绝连接"},
      {SbFailure(FailKind::General, "operation Timed Out somewhere"), "超时"},
      {SbFailure(FailKind::General, "  short\ntext  "), "short text"},
      {SbFailure(FailKind::General, ""), "Error"},
  };
  for (const auto& c : cases) EXPECT_EQ(_sb_short_exc(c.f), c.want) << c.f.what();
  // A 40-character text that no rule knows: its first 27 characters and an ellipsis.
  SbFailure long_text(FailKind::General, std::string(40, 'x'));
  EXPECT_EQ(_sb_short_exc(long_text), std::string(27, 'x') + "…");
  SbFailure chinese(FailKind::General, "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十");
  // The limit counts characters, not bytes. These characters take 3 bytes each in UTF-8, so a cut
  // at 27 bytes would leave only 9 of the 30; expected are 27 and the ellipsis.
  EXPECT_EQ(_sb_short_exc(chinese), "一二三四五六七八九十一二三四五六七八九十一二三四五六七…");
  // An errno without a label of its own falls through to the system's message, which at 16
  // characters is short enough to stay whole.
  EXPECT_EQ(_sb_short_exc(failure_from_errno(EHOSTUNREACH)), "No route to host");
}

// This reason is what the negative cache later repeats inside its brackets. An SbDnsFail keeps its
// own words, both lookup kinds share one fixed phrase whatever their text, and a blank text gets a
// default. Longer text is cut at 28 characters without the ellipsis that _sb_short_exc adds.
TEST(NegReason, Rules) {
  EXPECT_EQ(_sb_neg_reason(SbDnsFail("只有 IPv6 记录（AAAA）而本机无可用 IPv6")), "只有 IPv6 记录（AAAA）而本机无可用 IPv6");
  EXPECT_EQ(_sb_neg_reason(SbFailure(FailKind::AddrLookup, "x")), "查不到地址");
  EXPECT_EQ(_sb_neg_reason(SbFailure(FailKind::Lookup, "codec")), "查不到地址");
  EXPECT_EQ(_sb_neg_reason(SbFailure(FailKind::General, "   ")), "解析失败");
  EXPECT_EQ(_sb_neg_reason(SbFailure(FailKind::General, std::string(30, 'a'))), std::string(28, 'a'));
}

namespace {

// Replaces the system lookup, the clock and the IPv6 test. The functions given to the resolver
// hold a pointer to this object, so it must outlive the resolver and stay where it is; in return,
// a test can change now or answers after make() and the resolver sees it.
struct Stub {
  double now = 1000.0;
  // Atomic because a test may run a lookup on a second thread.
  std::atomic<int> calls{0};
  std::map<std::string, std::vector<LookupEntry>> answers;  // missing: the name does not exist
  std::function<void()> during;                             // runs inside a lookup
  bool ipv6 = false;

  std::unique_ptr<HostResolver> make(ResolverSettings s = {}) {
    return std::make_unique<HostResolver>(
        s,
        [this](const std::string& host) {
          ++calls;
          if (during) during();
          auto it = answers.find(host);
          // A missing name throws, whereas a listed name with no usable address returns normally.
          // The resolver words these two failures differently.
          if (it == answers.end()) throw SbFailure(FailKind::AddrLookup, "[Errno -2] Name or service not known");
          return it->second;
        },
        [this] { return now; }, [this] { return ipv6; });
  }
};

// Turns the outcome into text whose prefix names the exception type, so one comparison checks type
// and message. The first matching handler wins, so SbFailure has to stay last or the prefixes of
// the narrower types could be lost.
std::string fail_text(HostResolver& r, const std::string& host) {
  try {
    r.resolve(host);
  } catch (const SbDnsFail& e) {
    return std::string("fail:") + e.what();
  } catch (const SbDnsBusy& e) {
    return std::string("busy:") + e.what();
  } catch (const SbFailure& e) {
    return std::string("other:") + e.what();
  }
  return "ok";
}

}  // namespace

TEST(Resolver, CachesUnderTrimmedLowerKeyAndPrefersIPv4) {
  Stub st;
  // The IPv6 entry stands first, yet the first IPv4 address must win; the repeated, the empty and
  // the later entry must not change that.
  st.answers["Example.ORG"] = {{AF_INET6, "2001:db8::1"}, {AF_INET, "93.184.216.34"}, {AF_INET, "93.184.216.34"},
                               {AF_INET, ""}, {AF_INET, "93.184.216.35"}};
  auto r = st.make();
  // The stub's keys are case sensitive, so asking for it with the blanks or in lower case would
  // throw.
  EXPECT_EQ(r->resolve("  Example.ORG "), "93.184.216.34");  // looked up with its capitals
  EXPECT_EQ(st.calls, 1);
  // With no answers left, another lookup would fail, so the next address can only come from the
  // cache.
  st.answers.clear();
  EXPECT_EQ(r->resolve("example.org"), "93.184.216.34");  // a hit, no lookup
  EXPECT_EQ(st.calls, 1);
  DnsStats s = r->stats();
  EXPECT_EQ(s.miss, 1);
  EXPECT_EQ(s.hit, 1);
  EXPECT_EQ(s.running, 0);
  EXPECT_EQ(r->cache_size(), 1u);
}

TEST(Resolver, LiteralsAndEmptyTouchNothing) {
  Stub st;
  auto r = st.make();
  // Literals come back as typed: 2398766094 is not rewritten in dotted form, nor is 2001:DB8::1
  // put in lower case.
  for (const char* lit : {"10.9.0.2", "::1", "2001:DB8::1", "2398766094", "127.1"}) EXPECT_EQ(r->resolve(lit), lit);
  EXPECT_EQ(fail_text(*r, "   "), "other:空域名");
  EXPECT_EQ(st.calls, 0);
  DnsStats s = r->stats();
  EXPECT_EQ(s.hit + s.miss + s.fail + s.busy + s.stale + s.neg, 0);
}

TEST(Resolver, NegativeCacheRemembersFailures) {
  Stub st;
  auto r = st.make();
  EXPECT_EQ(fail_text(*r, "nx.example"), "fail:查不到地址");
  st.now += 0.01;
  // The time left is rounded up: 59.99 seconds read as 60 here, and 0.49 as 1 further down, so the
  // message does not promise 0 seconds while the entry is still in force.
  EXPECT_EQ(fail_text(*r, "nx.example"), "fail:最近解析失败（查不到地址），60 秒内不再重试");
  st.now += 59.5;
  EXPECT_EQ(fail_text(*r, "NX.example"), "fail:最近解析失败（查不到地址），1 秒内不再重试");
  EXPECT_EQ(st.calls, 1);
  st.now += 1;  // expired: looked up again
  st.answers["nx.example"] = {{AF_INET, "192.0.2.7"}};
  EXPECT_EQ(r->resolve("nx.example"), "192.0.2.7");
  EXPECT_EQ(r->neg_size(), 0u);  // a success removes the failure
  DnsStats s = r->stats();
  // Each call lands in one counter: the failed lookup in fail, the two repeated answers in neg,
  // the later success in miss.
  EXPECT_EQ(s.fail, 1);
  EXPECT_EQ(s.neg, 2);
  EXPECT_EQ(s.miss, 1);
}

TEST(Resolver, NoNegativeCacheAndZeroTtl) {
  Stub st;
  // As the tests use them, the settings are the size of the lookup gate, the lifetime of an
  // answer, the lifetime of a failure, and whether an IPv6-only name is refused on a machine
  // without IPv6.
  auto r = st.make({8, 0, 0, true});
  EXPECT_EQ(fail_text(*r, "nx.example"), "fail:查不到地址");
  EXPECT_EQ(fail_text(*r, "nx.example"), "fail:查不到地址");
  EXPECT_EQ(st.calls, 2);
  st.answers["a.example"] = {{AF_INET, "192.0.2.1"}};
  r->resolve("a.example");
  r->resolve("a.example");
  EXPECT_EQ(st.calls, 4);  // TTL 0: never a hit
}

TEST(Resolver, NoAddressAndIPv6Only) {
  Stub st;
  st.answers["empty.example"] = {{AF_INET, ""}};
  st.answers["v6.example"] = {{AF_INET6, "2001:db8::5"}};
  auto r = st.make();
  EXPECT_EQ(fail_text(*r, "empty.example"), "fail:解析不出地址");
  EXPECT_EQ(fail_text(*r, "v6.example"), "fail:只有 IPv6 记录（AAAA）而本机无可用 IPv6");
  Stub st2;
  st2.answers = st.answers;
  // With the last setting off, the IPv6 address is given although the stub reports no IPv6. The
  // third stub below keeps the setting on and reports IPv6 instead, with the same result.
  auto off = st2.make({8, 300, 60, false});
  EXPECT_EQ(off->resolve("v6.example"), "2001:db8::5");
  Stub st3;
  st3.answers = st.answers;
  st3.ipv6 = true;
  EXPECT_EQ(st3.make()->resolve("v6.example"), "2001:db8::5");
}

TEST(Resolver, FullGateGivesStaleAnswerOrBusyAndFreesItsPermits) {
  Stub st;
  st.answers["slow.example"] = {{AF_INET, "192.0.2.10"}};
  st.answers["old.example"] = {{AF_INET, "192.0.2.20"}};
  auto r = st.make({1, 300, 60, true});
  r->resolve("old.example");
  st.now += 301;  // old.example is now only a stale answer

  // inside tells the test that the slow lookup has taken the only permit; go_on keeps it there
  // until the full gate has been examined.
  std::promise<void> inside, go_on;
  auto go = go_on.get_future().share();
  st.during = [&] {
    inside.set_value();
    go.wait();
  };
  auto slow = std::async(std::launch::async, [&] { return r->resolve("slow.example"); });
  inside.get_future().wait();
  st.during = nullptr;
  // These checks are EXPECT and not ASSERT for a reason: an early return would destroy slow, whose
  // destructor waits for a lookup that is itself waiting for go_on.
  EXPECT_EQ(r->stats().running, 1);
  EXPECT_EQ(r->resolve("old.example"), "192.0.2.20");
  EXPECT_EQ(fail_text(*r, "new.example"), "busy:域名解析排队已满（1 个在做），请稍后重试");
  EXPECT_EQ(r->cache_size(), 1u);  // neither added an entry
  // Has to come before slow.get(), or both threads would wait for each other.
  go_on.set_value();
  EXPECT_EQ(slow.get(), "192.0.2.10");
  DnsStats s = r->stats();
  EXPECT_EQ(s.stale, 1);
  EXPECT_EQ(s.busy, 1);
  EXPECT_EQ(s.running, 0);
  // The permit is free again: a failing lookup takes it and gives it back too.
  EXPECT_EQ(fail_text(*r, "nx.example"), "fail:查不到地址");
  EXPECT_EQ(r->resolve("old.example"), "192.0.2.20");
  EXPECT_EQ(r->stats().running, 0);
}

// A stale answer is for a full gate only. Here a permit is free, so the entry, 400 seconds old
// with a lifetime of 300, is looked up again and the real failure is reported. From then on the
// remembered failure answers, although the old address is still in the cache.
TEST(Resolver, FreshFailureWinsOverStaleAnswer) {
  Stub st;
  st.answers["flip.example"] = {{AF_INET, "192.0.2.30"}};
  auto r = st.make();
  r->resolve("flip.example");
  st.now += 400;
  st.answers.clear();
  EXPECT_EQ(fail_text(*r, "flip.example"), "fail:查不到地址");  // the gate has room: looked up, failed
  EXPECT_EQ(r->cache_size(), 1u);                               // the expired entry stays
  st.now += 0.5;
  EXPECT_EQ(fail_text(*r, "flip.example"), "fail:最近解析失败（查不到地址），60 秒内不再重试");
}

// Only the Lookup kind gets a second try; the negative cache test shows that a name that does not
// exist is asked for once.
TEST(Resolver, CodecFailureIsRetriedOnce) {
  int calls = 0;
  HostResolver r({}, [&](const std::string&) -> std::vector<LookupEntry> {
    if (++calls == 1) throw SbFailure(FailKind::Lookup, "unknown encoding: idna");
    return {{AF_INET, "192.0.2.40"}};
  });
  EXPECT_EQ(r.resolve("idn.example"), "192.0.2.40");
  EXPECT_EQ(calls, 2);
}

TEST(Resolver, PruneRemovesOnlyExpiredEntries) {
  Stub st;
  auto r = st.make();
  for (int i = 0; i < 512; ++i) st.answers["h" + std::to_string(i) + ".example"] = {{AF_INET, "192.0.2.1"}};
  st.answers["last.example"] = {{AF_INET, "192.0.2.2"}};
  for (int i = 0; i < 512; ++i) r->resolve("h" + std::to_string(i) + ".example");
  r->resolve("last.example");
  // The cache has no hard limit at 512 entries: fresh ones stay even when that makes it larger.
  EXPECT_EQ(r->cache_size(), 513u);  // all fresh: nothing pruned
  st.now += 301;
  st.answers["later.example"] = {{AF_INET, "192.0.2.3"}};
  r->resolve("later.example");
  // After 301 seconds the 513 old entries have expired, and adding one new name clears them.
  // Expiry alone removes nothing, as the gate test shows, where a stale entry is still there to be
  // used.
  EXPECT_EQ(r->cache_size(), 1u);
}

TEST(IpAddress, ClassifiedByTheAddressNotTheSpelling) {
  struct Case {
    const char* text;
    bool literal, priv, local;
  } cases[] = {
      {"127.0.0.1", true, true, true},      {"127.1", true, true, true},
      {"2130706433", true, true, true},     {"0x7f.1", true, true, true},
      {"2398766094", true, false, false},   {"8.8.8.8", true, false, false},
      {"100.64.0.2", true, false, false},   {"10.1.2.3", true, true, false},
      {"169.254.1.1", true, true, true},    {"172.20.0.5", true, true, false},
      {"192.168.1.20", true, true, false},  {"198.19.0.1", true, true, false},
      {"224.0.0.251", true, true, false},   {"255.255.255.255", true, true, false},
      {"0.0.0.0", true, true, true},        {"::1", true, true, true},
      {"::", true, true, true},             {"fe80::1%eth0", true, true, true},
      {"2606:4700::1111", true, false, false}, {"2001:db8::1", true, true, false},
      {"::ffff:8.8.8.8", true, false, false}, {"::ffff:127.0.0.1", true, true, true},
      {"::ffff:a00:1", true, true, false},  {"64:ff9b::808:808", true, false, false},
      {"fc00::1", true, true, false},       {"fec0::1", true, false, false},
      {"example.com", false, false, false}, {"1.2.3.4 x", false, false, false},
      {"1.2.3.4.5", false, false, false},   {"", false, false, false},
  };
  for (const auto& c : cases) {
    auto a = parse_ip_literal(c.text);
    EXPECT_EQ(a.has_value(), c.literal) << c.text;
    // Without this, text such as "example.com" would go on to read an empty optional.
    if (!a) continue;
    EXPECT_EQ(ip_is_private(*a), c.priv) << c.text;
    EXPECT_EQ(ip_is_machine_local(*a), c.local) << c.text;
  }
  // The single number is the address in base 256: 142, 250, 68 and 14.
  EXPECT_EQ(parse_ip_literal("2398766094")->text(), "142.250.68.14");
  EXPECT_EQ(parse_ip_literal("2001:DB8:0::1")->text(), "2001:db8::1");
}
