#include <gtest/gtest.h>

#include <cmath>

#include "text/pytext.h"

using namespace text;

TEST(Strip, RemovesUnicodeBlanksOnly) {
  EXPECT_EQ(strip("\u3000 名字\t\n"), "名字");
  EXPECT_EQ(strip("\u00a0a b\u2003"), "a b");
  EXPECT_EQ(strip("   "), "");
  EXPECT_EQ(strip(""), "");
  EXPECT_EQ(lstrip("  x "), "x ");
  EXPECT_EQ(rstrip("  x "), "  x");
  // Invalid bytes are kept, not treated as blanks.
  EXPECT_EQ(strip(" \xff "), "\xff");
}

TEST(Lower, FoldsLatinAndLeavesCjk) {
  EXPECT_EQ(lower("UnKnown"), "unknown");
  EXPECT_EQ(lower("ÄÖÜ"), "äöü");
  EXPECT_EQ(lower("未知NaN"), "未知nan");
  EXPECT_EQ(upper("b+ äöü 未知nan（a）"), "B+ ÄÖÜ 未知NAN（A）");
  EXPECT_EQ(upper("a\xff"), "A\xff");  // not UTF-8: ASCII letters only
}

TEST(ParseInt, Table) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {"5", 5},          {" 7 ", 7},      {"+5", 5},        {"-12", -12},      {"\u3000 25 \t", 25},
      {"０５", 5},       {"2.5", {}},     {"1e3", {}},      {"0x10", {}},      {"", {}},
      {"  ", {}},        {"+", {}},       {"abc", {}},      {"5 5", {}},       {"inf", {}},
      {"99999999999999999999999", INT64_MAX},
      {"-99999999999999999999999", INT64_MIN},
  };
  for (auto& c : cases) EXPECT_EQ(parse_int(c.in), c.out) << c.in;
}

TEST(ParseFloat, Table) {
  struct Case {
    const char* in;
    std::optional<double> out;
  } cases[] = {
      {"1.5", 1.5}, {"-2", -2.0}, {"3e-1", 0.3}, {" +5 ", 5.0}, {".5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0},
      {"inf", {}},  {"nan", {}},  {"Infinity", {}}, {"0x1p3", {}}, {"1e400", {}}, {"", {}}, {"1e", {}},
      {"1.2.3", {}}, {"1e-400", 0.0},
  };
  for (auto& c : cases) EXPECT_EQ(parse_float(c.in), c.out) << c.in;
}

TEST(Numbers, FloorDivisionAndHalfEven) {
  EXPECT_EQ(floordiv(-201, 2), -101);
  EXPECT_EQ(floordiv(201, 2), 100);
  EXPECT_EQ(floordiv(-200, 2), -100);
  EXPECT_EQ(floordiv(7, -2), -4);
  EXPECT_EQ(floormod(-7, 3), 2);
  EXPECT_EQ(round_half_even(2.5), 2.0);
  EXPECT_EQ(round_half_even(3.5), 4.0);
  EXPECT_EQ(round_half_even(-2.5), -2.0);
  EXPECT_EQ(round_half_even(-0.5), 0.0);
  EXPECT_DOUBLE_EQ(round_half_even(2.675, 2), 2.67);  // binary value lies below the tie
  EXPECT_DOUBLE_EQ(round_half_even(0.125, 2), 0.12);  // exact tie goes to even
  EXPECT_DOUBLE_EQ(round_half_even(0.375, 2), 0.38);
}

TEST(FormatFloat, ShortestWithPointOrExponent) {
  EXPECT_EQ(format_float(5.0), "5.0");
  EXPECT_EQ(format_float(0.1), "0.1");
  EXPECT_EQ(format_float(-2.5), "-2.5");
  EXPECT_EQ(format_float(1e16), "1e+16");
  EXPECT_EQ(format_float(123456789012345.0), "123456789012345.0");
  EXPECT_EQ(format_float(1e-5), "1e-05");
  EXPECT_EQ(format_float(0.0001), "0.0001");
  EXPECT_EQ(format_float(1.5e300), "1.5e+300");
}

TEST(Utf8, DecodeEncodeAndLength) {
  bool ok = true;
  EXPECT_EQ(utf8_encode(utf8_decode("三(2)班", &ok)), "三(2)班");
  EXPECT_TRUE(ok);
  EXPECT_EQ(utf8_length("三(2)班"), 5u);
  utf8_decode("\xc0\xaf", &ok);  // overlong
  EXPECT_FALSE(ok);
  EXPECT_FALSE(utf8_valid("\xed\xa0\x80"));  // surrogate
}
