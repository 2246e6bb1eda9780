#include <gtest/gtest.h>

#include "text/ini.h"

using text::IniFile;

TEST(Ini, ReadsSectionsKeysAndContinuations) {
  auto ini = IniFile::parse(
      "\xEF\xBB\xBF# comment\n[broadcast]\nMax_PPS = 2000\nstatic_tol: 3.5\n; other\n"
      "[Other]\nlist = a\n  b\n\n  c\nempty =\n");
  EXPECT_EQ(ini.get("broadcast", "max_pps"), "2000");
  EXPECT_EQ(ini.get("broadcast", "MAX_PPS"), "2000");
  EXPECT_EQ(ini.get("broadcast", "static_tol"), "3.5");
  EXPECT_EQ(ini.get("Other", "list"), "a\nb\n\nc");
  EXPECT_EQ(ini.get("Other", "empty"), "");
  EXPECT_FALSE(ini.get("other", "list"));  // section names keep their case
  EXPECT_FALSE(ini.get("broadcast", "missing"));
}

TEST(Ini, RefusesMalformedFiles) {
  for (const char* bad : {"key = 1\n", "[a]\nnot a pair\n", "[a]\n[a]\n", "[a]\nk=1\nk=2\n", "[a\n"})
    EXPECT_THROW(IniFile::parse(bad), text::IniError) << bad;
}

TEST(Ini, WritesWhatItReads) {
  IniFile ini;
  ini.set("ProxySettings", "http_enabled", "True");
  ini.set("ProxySettings", "restrict_sites", "a.com\nb.com");
  std::string out = ini.to_string();
  EXPECT_EQ(out, "[ProxySettings]\nhttp_enabled = True\nrestrict_sites = a.com\n\tb.com\n\n");
  auto back = IniFile::parse(out);
  EXPECT_EQ(back.get("ProxySettings", "restrict_sites"), "a.com\nb.com");
  EXPECT_EQ(back.get_bool("ProxySettings", "http_enabled"), true);
}
