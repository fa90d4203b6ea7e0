// Counts of a saved model's configuration as the live and evaluation paths read them: the same
// forms training accepts.
#include "models/v1/inference/checkpoint_counts.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace ldv::models::v1 {
namespace {

TEST(CheckpointCountsTest, ContextLenAcceptsWholeNumbersInEitherForm) {
  struct Case {
    const char* data;
    std::optional<std::int64_t> expected;  // nullopt: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {R"({"context_len": 16})", 16, ""},
      {R"({"context_len": 16.0})", 16, ""},
      {R"({"context_len": 1.6e1})", 16, ""},
      {R"({"context_len": 16.5})", std::nullopt,
       "Checkpoint config 'data' field 'context_len' must be an integer, got 16.5."},
      {R"({"context_len": "16"})", std::nullopt,
       "Checkpoint config 'data' field 'context_len' must be an integer, got '16'."},
      {R"({"context_len": true})", std::nullopt,
       "Checkpoint config 'data' field 'context_len' must be an integer, got True."},
      {R"({"context_len": 0.0})", std::nullopt, "context_len must be positive, got 0."},
      {R"({"context_len": 33.0})", std::nullopt, "context_len=33 is greater than max_seq_len=32."},
      {R"({"context_len": null})", 32, ""},
      {R"({})", 32, ""},
      {R"(null)", 32, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const Json data = parse_json(c.data);
    if (c.expected) {
      EXPECT_EQ(checkpoint_context_len(data, 32), *c.expected);
      continue;
    }
    try {
      checkpoint_context_len(data, 32);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

TEST(CheckpointCountsTest, OtherCountsOfTheDataBlockReadTheSameWay) {
  EXPECT_EQ(checkpoint_data_count(parse_json(R"({"action_target_offset": 1.0})"), "action_target_offset"), 1);
  EXPECT_EQ(checkpoint_data_count(parse_json(R"({"action_target_offset": -2})"), "action_target_offset"), -2);
  EXPECT_EQ(checkpoint_data_count(parse_json(R"({})"), "action_target_offset"), std::nullopt);
  EXPECT_THROW(checkpoint_data_count(parse_json(R"({"action_target_offset": 0.5})"), "action_target_offset"),
               ValueError);
}

}  // namespace
}  // namespace ldv::models::v1
