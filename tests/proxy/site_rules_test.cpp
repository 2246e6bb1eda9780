// The private-host test, the list parse, the allow decision, reloads of rules.json and the
// sb_proxy state folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "proxy/site_rules.h"
#include "proxy/state_dir.h"
#include "support/temp_dir.h"

using namespace proxy;
using testsupport::TempDir;
using testsupport::write_text;

// A name without a dot counts as private, and so does an empty one, but a number is judged as the
// address it spells: 2398766094 has no dot and is still public, while 167772161 is 10.0.0.1.
// Brackets and one trailing dot do not affect the result.
TEST(SiteRules, PrivateHosts) {
  struct Case {
    const char* host;
    bool priv;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"localhost", true},
      {"SCHOOL-SERVER", true},
      {"10.1.2.3", true},
      {"127.0.0.1", true},
      {"169.254.1.1", true},
      {"172.20.0.5", true},
      {"192.168.1.20", true},
      {"198.19.0.1", true},
      {"224.0.0.251", true},
      {"100.64.0.1", false},
      {"8.8.8.8", false},
      {"example.com", false},
      {"EXAMPLE.com.", false},
      {"[::1]", true},
      {"[fe80::1%eth0]", true},
      {"[2606:4700::1111]", false},     // a public IPv6 literal is public
      {"[::ffff:8.8.8.8]", false},      // IPv4-mapped: classified as 8.8.8.8
      {"[::ffff:192.168.0.1]", true},
      {"2398766094", false},            // dot-less IPv4 of a public address
      {"167772161", true},              // 10.0.0.1
      {"127.1", true},
      {"10.1.2.3.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(_sb_is_private_host(c.host), c.priv) << c.host;
}

TEST(SiteRules, ListParse) {
  SiteHosts h = _sb_parse_site_hosts(std::string_view(
      "example.com，www.Example.com；EXAMPLE.COM;b.org、c.net|d.io,e.cn\nf.cn\rg.cn\th.cn  i.cn"
      " https://user:pw@www.Test.org:8443/path?q=1 intranet 8.8.8.8 [2001:DB8::1]:443 www.com http:// "
      "a.com?x=http://b.com 例子.测试 j.cn　k.cn"));
  std::vector<std::string> bases = {"example.com", "b.org", "c.net", "d.io", "e.cn", "f.cn", "g.cn", "h.cn", "i.cn",
                                    "test.org", "com", "xn--fsqu00a.xn--0zwm56d"};
  // "a.com?x=http://..." has "://" only in its query and gives nothing; the ideographic
  // space does not separate entries (one malformed entry).
  bases.push_back(_sb_parse_site_hosts(std::string_view("j.cn　k.cn")).bases.at(0));
  // Order matters in this comparison: bases stand in order of first appearance, and later
  // spellings of the same one add nothing.
  EXPECT_EQ(h.bases, bases);
  // Single-label names and addresses go here and not to the bases, as they have no subdomains to
  // cover. The IPv6 entry has lost its brackets and port.
  EXPECT_EQ(h.exact, (std::vector<std::string>{"intranet", "8.8.8.8", "2001:db8::1"}));
  EXPECT_EQ(h.raw.substr(0, 50), "example.com www.Example.com EXAMPLE.COM b.org c.ne");
  EXPECT_EQ(h.raw.find("http:// "), std::string::npos);  // a scheme alone gives no echo

  SiteHosts three = _sb_parse_site_hosts(std::string_view("d.com www.d.com D.COM"));
  EXPECT_EQ(three.bases, std::vector<std::string>{"d.com"});
  // The echo keeps each entry as typed, repeats included, although all three give one base.
  EXPECT_EQ(three.raw, "d.com www.d.com D.COM");

  text::Json arr = text::Json::array({"a.com", "b.com"});
  EXPECT_EQ(_sb_parse_site_hosts(arr).bases, (std::vector<std::string>{"a.com", "b.com"}));
  // A null value is an empty list, not an error.
  EXPECT_TRUE(_sb_parse_site_hosts(text::Json()).bases.empty());
}

namespace {

struct RulesFile {
  // Must stay declared before path, whose initialiser uses it; members are initialised in order of
  // declaration.
  TempDir dir;
  double now = 5000.0;
  std::filesystem::path path = dir / "rules.json";
  // The caller must pass a new mtime_step for each rewrite of the same file, as nothing here
  // counts it up.
  void write(const std::string& body, int mtime_step) {
    write_text(path, body);
    // Each rewrite gets its own modification time, whatever the file system's resolution.
    struct timespec ts[2] = {{1700000000 + mtime_step, 0}, {1700000000 + mtime_step, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
  std::unique_ptr<SbSiteRules> make() {
    // The clock reads now through this object, so the RulesFile has to outlive the rules made from
    // it.
    return std::make_unique<SbSiteRules>(path.string(), [this] { return now; });
  }
};

}  // namespace

TEST(SiteRules, AllowDecisions) {
  RulesFile f;
  f.write(R"({"enabled": true, "sites": "www.d.com 8.8.8.8 [2606:4700::1111] intranet 例子.测试", "updated": 1})", 1);
  auto r = f.make();
  struct Case {
    const char* host;
    bool pass;
  } cases[] = {
      {"d.com", true},          {"www.d.com", true},      {"img.d.com", true},
      {"a.b.d.com", true},      {"IMG.D.COM.", true},     {"xd.com", false},
      {"d.com.cn", false},      {"d.com:443", false},     {"other.org", false},
      {"8.8.8.8", true},        {"134744072", true},      {"[::ffff:8.8.8.8]", true},
      {"8.8.4.4", false},       {"2398766094", false},    {"[2606:4700::1111]", true},
      {"[2606:4700:0::1111]", true}, {"[2606:4700::1001]", false}, {"[::1]", true},
      {"10.9.0.2", true},       {"100.64.0.2", false},    {"intranet", true},
      {"anything", true},       {"", true},               {"xn--fsqu00a.xn--0zwm56d", true},
      {"例子.测试", true},       {"www.例子.测试", true},   {"其他.测试", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r->allows(c.host), c.pass) << c.host;
  SiteRulesSnapshot s = r->snapshot();
  EXPECT_TRUE(s.enabled);
  // Bases come first and exact entries after them, so the Chinese name, written last in the file,
  // stands second here.
  EXPECT_EQ(s.ver, 1);
  EXPECT_EQ(s.hosts, (std::vector<std::string>{"d.com", "xn--fsqu00a.xn--0zwm56d", "8.8.8.8", "2606:4700::1111",
                                               "intranet"}));
}

TEST(SiteRules, RestrictionOnWithoutEntriesAndOff) {
  RulesFile f;
  f.write(R"({"enabled": 1, "sites": ""})", 1);
  auto on = f.make();
  // Switched on with an empty list, the restriction blocks public hosts altogether; private ones
  // still pass.
  EXPECT_FALSE(on->allows("example.com"));
  EXPECT_TRUE(on->allows("server"));
  EXPECT_TRUE(on->allows("192.168.3.4"));
  // Valid JSON without a true "enabled" means no restriction, even when sites are listed or the
  // document is not an object.
  for (const char* body : {R"({"enabled": null, "sites": "x.com"})", R"({"sites": "x.com"})", "[1, 2]", "0", "{}"}) {
    RulesFile g;
    g.write(body, 1);
    EXPECT_TRUE(g.make()->allows("example.com")) << body;
  }
}

TEST(SiteRules, ReloadsOnChangeWithinRefreshTime) {
  RulesFile f;
  f.write(R"({"enabled": true, "sites": "a.com"})", 1);
  auto r = f.make();
  EXPECT_TRUE(r->allows("a.com"));
  EXPECT_FALSE(r->allows("b.com"));  // examined at 5000: the next look is at 5002

  f.write(R"({"enabled": true, "sites": "b.com"})", 2);
  f.now += 1.5;
  EXPECT_FALSE(r->allows("b.com"));  // not examined yet
  f.now += 0.5;
  // Now 5002, exactly 2 seconds after the last look, which is enough for a new one.
  EXPECT_TRUE(r->allows("b.com"));
  EXPECT_EQ(r->snapshot().ver, 2);

  // A broken file keeps the rules in force and the version, until the file changes again.
  f.write("{broken", 3);
  f.now += 2;
  EXPECT_TRUE(r->allows("b.com"));
  // The version counts changes of the rules in force, so the unreadable file adds nothing and the
  // next good one gets 3.
  EXPECT_EQ(r->snapshot().ver, 2);
  f.now += 2;
  EXPECT_TRUE(r->allows("b.com"));
  f.write(R"({"enabled": true, "sites": "c.com"})", 4);
  f.now += 2;
  EXPECT_TRUE(r->allows("c.com"));
  EXPECT_FALSE(r->allows("b.com"));
  EXPECT_EQ(r->snapshot().ver, 3);

  // Private hosts never look at the file.
  f.write(R"({"enabled": false})", 5);
  f.now += 2;
  EXPECT_TRUE(r->allows("10.0.0.1"));
  // The switch-off on disk has gone unread: neither a private host nor snapshot() itself causes a
  // look at the file.
  EXPECT_TRUE(r->snapshot().enabled);
  // The caller does the counting. Several refusals came from allows() above, yet blocked is 1 in
  // the end.
  r->note_blocked();
  // The file goes: restriction off at the next examination, version +1, blocked kept.
  std::filesystem::remove(f.path);
  EXPECT_TRUE(r->allows("z.com"));
  SiteRulesSnapshot s = r->snapshot();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.ver, 4);
  EXPECT_EQ(s.blocked, 1);
  f.now += 2;
  r->allows("z.com");
  // A file that is still missing is no new change.
  EXPECT_EQ(r->snapshot().ver, 4);
}

TEST(SiteRules, StartVersions) {
  RulesFile f;
  EXPECT_EQ(f.make()->snapshot().ver, 1);  // missing file
  EXPECT_EQ(SbSiteRules(std::string()).snapshot().ver, 1);  // empty path
  f.write("not json", 1);
  auto r = f.make();
  // An unreadable first file leaves version 0 with nothing restricted, whereas a missing file or
  // an empty path counts as a known state and gives 1.
  EXPECT_EQ(r->snapshot().ver, 0);
  EXPECT_TRUE(r->allows("example.com"));
}

TEST(StateDir, PrivateFolderAndFallback) {
  TempDir root;
  auto d = sb_proxy_state_dir(root.path());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, root / "sb_proxy");
  EXPECT_TRUE(d->note.empty());
  // lstat() does not follow links, so this looks at the entry itself.
  struct stat st {};
  ASSERT_EQ(::lstat(d->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The name taken by a symbolic link: the uid-named folder beside it, with a note.
  TempDir root2, elsewhere;
  // The link leads to an existing, usable folder and must be passed over all the same.
  std::filesystem::create_directory_symlink(elsewhere.path(), root2 / "sb_proxy");
  auto alt = sb_proxy_state_dir(root2.path());
  ASSERT_TRUE(alt);
  EXPECT_EQ(alt->path, root2 / ("sb_proxy-" + std::to_string(::geteuid())));
  EXPECT_NE(alt->note.find("sb_proxy-"), std::string::npos);

  // Only root can give a folder to another user, so this part runs for root alone; that is also
  // why the expected name ends in 0.
  if (::geteuid() == 0) {  // another user's folder
    TempDir root3;
    std::filesystem::create_directory(root3 / "sb_proxy");
    ASSERT_EQ(::chown((root3 / "sb_proxy").c_str(), 12345, 12345), 0);
    auto other = sb_proxy_state_dir(root3.path());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->path.filename(), "sb_proxy-0");
  }
  // Nothing usable at all: no folder.
  TempDir root4;
  write_text(root4 / "sb_proxy", "x");
  // With plain files holding both names, the result is empty and no third place is tried.
  write_text(root4 / ("sb_proxy-" + std::to_string(::geteuid())), "x");
  EXPECT_FALSE(sb_proxy_state_dir(root4.path()));
}
