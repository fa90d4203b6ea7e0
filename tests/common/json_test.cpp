#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json.h"

using ldv::Json;

namespace {

struct FloatCase {
  double value;
  const char* text;
};

TEST(FormatFloat, MatchesPythonRepr) {
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {12345.678, "12345.678"},
      {0.0001, "0.0001"},
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {0.12, "0.12"},
      {100.0, "100.0"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(ldv::format_float(c.value), c.text) << c.text;
}

Json sample() {
  Json j = Json::object();
  j["name"] = "Spiel für Ünï ✓";
  j["b"] = 1;
  j["a"] = Json::array({1.0, 0.5, nullptr, true, false});
  j["empty_list"] = Json::array();
  j["empty_obj"] = Json::object();
  j["nested"] = {{"z", -3}, {"y", "q\"uote\\\n\t\x01"}};
  return j;
}

TEST(JsonWriters, PrettyKeepsInsertionOrderAndNonAscii) {
  const std::string expected =
      "{\n"
      "  \"name\": \"Spiel für Ünï ✓\",\n"
      "  \"b\": 1,\n"
      "  \"a\": [\n"
      "    1.0,\n"
      "    0.5,\n"
      "    null,\n"
      "    true,\n"
      "    false\n"
      "  ],\n"
      "  \"empty_list\": [],\n"
      "  \"empty_obj\": {},\n"
      "  \"nested\": {\n"
      "    \"z\": -3,\n"
      "    \"y\": \"q\\\"uote\\\\\\n\\t\\u0001\"\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(ldv::to_pretty_json(sample()), expected);
  EXPECT_EQ(ldv::to_pretty_json(Json::array()), "[]\n");
}

TEST(JsonWriters, CompactAndCanonicalForms) {
  Json j = {{"b", 1}, {"a", {{"d", 1e-05}, {"c", "é"}}}, {"é", 2}, {"Z", nullptr}};
  EXPECT_EQ(ldv::to_compact_json(j), "{\"b\": 1, \"a\": {\"d\": 1e-05, \"c\": \"é\"}, \"é\": 2, \"Z\": null}");
  EXPECT_EQ(ldv::to_canonical_json(j), "{\"Z\":null,\"a\":{\"c\":\"é\",\"d\":1e-05},\"b\":1,\"é\":2}");
  EXPECT_EQ(ldv::to_canonical_ascii_json(j), "{\"Z\":null,\"a\":{\"c\":\"\\u00e9\",\"d\":1e-05},\"b\":1,\"\\u00e9\":2}");
  // Characters outside the basic plane become surrogate pairs; control characters use short
  // escapes where JSON has them.
  EXPECT_EQ(ldv::to_canonical_ascii_json(Json("😀\b\f\r")), "\"\\ud83d\\ude00\\b\\f\\r\"");
  EXPECT_EQ(ldv::to_canonical_json(Json("\x1f\x7f")), "\"\\u001f\x7f\"");
}

TEST(JsonWriters, IntegersStayIntegersAndFloatsKeepAFraction) {
  Json j = {{"i", 3}, {"u", 18446744073709551615ULL}, {"f", 3.0}, {"neg", -7}};
  EXPECT_EQ(ldv::to_compact_json(j), "{\"i\": 3, \"u\": 18446744073709551615, \"f\": 3.0, \"neg\": -7}");
  // Parsed text keeps the integer/real distinction.
  EXPECT_EQ(ldv::to_compact_json(ldv::parse_json("[1, 1.0, 2e3]")), "[1, 1.0, 2000.0]");
}

TEST(QuotedLiteral, WritesValuesAsLiterals) {
  const std::pair<Json, const char*> cases[] = {
      {Json("text"), "'text'"},
      {Json("it's"), "\"it's\""},
      {Json("both ' and \""), "'both \\' and \"'"},
      {Json("tab\there\\"), "'tab\\there\\\\'"},
      {Json("é"), "'é'"},
      {Json::array({1}), "[1]"},
      {Json::array({1, "a", nullptr}), "[1, 'a', None]"},
      {Json({{"a", 1}}), "{'a': 1}"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(nullptr), "None"},
      {Json(2.5), "2.5"},
      {Json(3.0), "3.0"},
      {Json(-4), "-4"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(ldv::quoted_literal(value), text) << text;
  EXPECT_EQ(ldv::quoted_literal(std::string_view("x")), "'x'");
}

TEST(ParseJson, MalformedTextIsAValueError) {
  EXPECT_THROW(ldv::parse_json("{\"a\": }"), ldv::ValueError);
  EXPECT_THROW(ldv::parse_json(""), ldv::ValueError);
  EXPECT_EQ(ldv::parse_json("{\"b\": 1, \"a\": 2}").begin().key(), "b");
}

}  // namespace

namespace {

TEST(ParseJson, NumbersOutOfRangeAreValueErrors) {
  EXPECT_THROW(ldv::parse_json("[1e400]"), ldv::ValueError);
  const std::string text = "it's";
  EXPECT_EQ(ldv::quoted_literal(text), "\"it's\"");
  EXPECT_EQ(ldv::quoted_literal("plain"), "'plain'");
}

}  // namespace
