#include <cmath>

#include <gtest/gtest.h>

#include "project_system/projects.h"

namespace ldv::projects {
namespace {

TEST(ValueConversions, OptionalReal) {
  const struct {
    const char* json;
    std::optional<double> expected;
  } cases[] = {
      {"null", std::nullopt},
      {"1", 1.0},
      {"-2.5", -2.5},
      {"\"0.125\"", 0.125},
      {"\"  3e2 \"", 300.0},
      {"\"-.5\"", -0.5},
      {"\"+7\"", 7.0},
      {"\"-inf\"", -INFINITY},
      {"true", 1.0},
      {"\"\"", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"\"1.5kg\"", std::nullopt},
      {"\"0x10\"", std::nullopt},
      {"\"+-1\"", std::nullopt},
      {"[1]", std::nullopt},
      {"{\"v\": 1}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(optional_real(Json::parse(c.json)), c.expected);
  }
  const auto nan = optional_real(Json("NaN"));
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ValueConversions, OptionalInteger) {
  const struct {
    const char* json;
    std::optional<long long> expected;
  } cases[] = {
      {"null", std::nullopt},
      {"12", 12},
      {"-12", -12},
      {"7.9", 7},
      {"-7.9", -7},
      {"\" 42 \"", 42},
      {"\"+5\"", 5},
      {"\"-9223372036854775808\"", std::numeric_limits<long long>::min()},
      {"\"9223372036854775808\"", std::nullopt},
      {"\"4.0\"", std::nullopt},
      {"\"1e3\"", std::nullopt},
      {"\"--1\"", std::nullopt},
      {"\"+-1\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"1e300", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"false", 0},
      {"[3]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(optional_integer(Json::parse(c.json)), c.expected);
  }
}

TEST(ValueConversions, OptionalText) {
  const struct {
    const char* json;
    std::optional<std::string> expected;
  } cases[] = {
      {"null", std::nullopt},
      {"\"  epoch \"", "epoch"},
      {"\"   \"", std::nullopt},
      {"\"\"", std::nullopt},
      {"3", "3"},
      {"2.5", "2.5"},
      {"true", "True"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(optional_text(Json::parse(c.json)), c.expected);
  }
}

}  // namespace
}  // namespace ldv::projects
