#include <gtest/gtest.h>

#include "text/pyjson.h"

using text::Json;
using text::json_dumps;

TEST(PyJson, OneLineWithSpacesAndEscapes) {
  Json j = Json::object();
  j["enabled"] = true;
  j["sites"] = "百度.com";
  j["updated"] = 1766390400.5;
  j["n"] = 3;
  j["list"] = Json::array({1, "x", nullptr});
  EXPECT_EQ(json_dumps(j), R"({"enabled": true, "sites": "\u767e\u5ea6.com", "updated": 1766390400.5, "n": 3, "list": [1, "x", null]})");
  EXPECT_EQ(json_dumps(j, {false, -1}),
            "{\"enabled\": true, \"sites\": \"百度.com\", \"updated\": 1766390400.5, \"n\": 3, \"list\": [1, \"x\", null]}");
}

TEST(PyJson, IndentedLayoutAndAstralCharacters) {
  Json j = Json::object();
  j["a"] = Json::object({{"x", 1}});
  j["e"] = Json::array();
  j["s"] = "\U0001F600\n";
  EXPECT_EQ(json_dumps(j, {true, 2}), "{\n  \"a\": {\n    \"x\": 1\n  },\n  \"e\": [],\n  \"s\": \"\\ud83d\\ude00\\n\"\n}");
}
