#include "models/v1/model/model_config.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/errors.h"
#include "common/json.h"

namespace ldv::models::v1 {
namespace {

TEST(ModelConfig, AbsentOrEmptyMappingGivesTheDefaults) {
  for (const Json& mapping : {Json(), Json::object()}) {
    const ModelConfig config = ModelConfig::from_mapping(mapping);
    EXPECT_EQ(config, ModelConfig{});
    EXPECT_EQ(config.feature_dim, 18816);
    EXPECT_EQ(config.d_model, 192);
    EXPECT_EQ(config.temporal_feature_dim, 0);
    EXPECT_EQ(config.next_feature_target_dim, 256);
    EXPECT_EQ(config.nhead, 4);
    EXPECT_EQ(config.ff_dim, 768);
    EXPECT_EQ(config.num_layers, 4);
    EXPECT_DOUBLE_EQ(config.dropout, 0.1);
    EXPECT_EQ(config.max_seq_len, 128);
    EXPECT_DOUBLE_EQ(config.mouse_norm_abs_max_x, 400.0);
    EXPECT_DOUBLE_EQ(config.mouse_norm_abs_max_y, 400.0);
  }
}

TEST(ModelConfig, TakesNamedFieldsAndIgnoresUnknownKeys) {
  const Json mapping = parse_json(R"({
    "d_model": 96, "nhead": 2, "dropout": 0, "use_feature_deltas": true, "max_seq_len": 32.0,
    "mouse_norm_abs_max_y": 250.5, "model_tier": "tiny", "num_kv_heads": 1, "comment": {"x": 1}
  })");
  const ModelConfig config = ModelConfig::from_mapping(mapping);
  EXPECT_EQ(config.d_model, 96);
  EXPECT_EQ(config.nhead, 2);
  EXPECT_DOUBLE_EQ(config.dropout, 0.0);
  EXPECT_TRUE(config.use_feature_deltas);
  EXPECT_EQ(config.max_seq_len, 32);
  EXPECT_DOUBLE_EQ(config.mouse_norm_abs_max_y, 250.5);
  EXPECT_EQ(config.ff_dim, 768);  // untouched
}

TEST(ModelConfig, ToJsonWritesEveryFieldInOrderAndReadsBack) {
  ModelConfig config;
  config.d_model = 64;
  config.next_feature_prediction = true;
  config.feature_delta_dropout = 0.25;
  const Json json = config.to_json();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  const std::vector<std::string> expected{"feature_dim",
                                          "d_model",
                                          "feature_dropout",
                                          "temporal_feature_dim",
                                          "capability_feature_dim",
                                          "use_feature_deltas",
                                          "feature_delta_dropout",
                                          "next_feature_prediction",
                                          "next_feature_target_dim",
                                          "inverse_dynamics_prediction",
                                          "nhead",
                                          "ff_dim",
                                          "num_layers",
                                          "dropout",
                                          "max_seq_len",
                                          "mouse_norm_abs_max_x",
                                          "mouse_norm_abs_max_y"};
  EXPECT_EQ(keys, expected);
  // Reals stay reals and flags stay flags in the written text.
  EXPECT_EQ(to_compact_json(json).rfind(R"({"feature_dim": 18816, "d_model": 64, "feature_dropout": 0.0, )", 0), 0u);
  EXPECT_TRUE(json["next_feature_prediction"].is_boolean());
  EXPECT_EQ(ModelConfig::from_mapping(parse_json(to_pretty_json(json))), config);
}

TEST(ModelConfig, WrongValueKindsAreRefused) {
  struct Case {
    const char* text;
    ErrorKind kind;
  };
  const std::vector<Case> cases{
      {R"({"d_model": "192"})", ErrorKind::Type},
      {R"({"d_model": 19.5})", ErrorKind::Type},
      {R"({"dropout": null})", ErrorKind::Type},
      {R"([1, 2])", ErrorKind::Type},
  };
  for (const Case& c : cases) {
    try {
      ModelConfig::from_mapping(parse_json(c.text));
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.text;
    }
  }
  // Flags follow truthiness, as a loosely typed file would mean them.
  EXPECT_FALSE(ModelConfig::from_mapping(parse_json(R"({"use_feature_deltas": 0})")).use_feature_deltas);
  EXPECT_TRUE(
      ModelConfig::from_mapping(parse_json(R"({"inverse_dynamics_prediction": 1})")).inverse_dynamics_prediction);
}

}  // namespace
}  // namespace ldv::models::v1
