// The configuration stored with checkpoints: which keys of the file survive, which come from the
// resolved configuration, and that the file's key order is kept.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json.h"
#include "models/v1/training/loop/checkpoint_config.h"

namespace ldv::models::v1 {
namespace {

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TrainingConfig resolved_config() {
  TrainingConfig config;
  config.data.dataset_dirs = {"/projects/p/datasets/a", "/projects/p/datasets/b"};
  config.data.context_len = 16;
  config.data.max_gap = 0.25;
  config.training.epochs = 7;
  config.training.batch_size = 8;
  config.training.checkpoint_dir = "/projects/p/checkpoints/current_run";
  config.model_tier = "nano";
  config.tier_config_version = "3";
  return config;
}

const Json MODEL = parse_json(R"({"feature_dim": 384, "d_model": 96, "temporal_feature_dim": 2})");

TEST(NormalizeCheckpointConfig, FileKeysAndResolvedValues) {
  const Json raw = parse_json(R"({
    "model_tier": "small",
    "data": {"dataset_dirs": ["datasets/a", "datasets/b"], "context_len": 4, "note": "kept"},
    "model": {"d_model": 1, "stale": true},
    "initialization": "pretrained",
    "training": {"epochs": 1, "checkpoint_dir": "checkpoints/current_run", "train_feature_extractor": true,
                 "feature_extractor_lr": 0.1, "feature_extractor_weight_decay": 0.0,
                 "feature_extractor_frozen_stages": 2, "custom": 5},
    "pretrained_base": "x.pt",
    "keybinds_json": "keybinds.json"
  })");
  const Json out = normalize_checkpoint_config(resolved_config(), raw, MODEL);

  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"model_tier", "data", "model", "training", "keybinds_json",
                                                    "model_version", "tier_config_version"}));
  EXPECT_EQ(out["model_tier"], "nano");
  EXPECT_EQ(out["model_version"], "v1");
  EXPECT_EQ(out["tier_config_version"], "3");
  EXPECT_EQ(out["model"], MODEL);

  const Json& data = out["data"];
  EXPECT_EQ(data["dataset_dirs"], parse_json(R"(["datasets/a", "datasets/b"])"));  // as written
  EXPECT_EQ(data["context_len"], 16);
  EXPECT_EQ(data["note"], "kept");
  EXPECT_EQ(data["max_gap"], 0.25);
  EXPECT_EQ(data["feature_dtype"], "float16");
  EXPECT_FALSE(data.contains("median_dt"));  // timing not known yet stays out
  EXPECT_EQ(keys_of(data)[0], "dataset_dirs");
  EXPECT_EQ(keys_of(data)[2], "note");

  const Json& training = out["training"];
  EXPECT_EQ(training["checkpoint_dir"], "checkpoints/current_run");  // as written
  EXPECT_EQ(training["epochs"], 7);
  EXPECT_EQ(training["custom"], 5);
  EXPECT_EQ(training["seed"], 42);
  for (const char* retired : {"train_feature_extractor", "feature_extractor_lr", "feature_extractor_weight_decay",
                              "feature_extractor_frozen_stages"}) {
    EXPECT_FALSE(training.contains(retired)) << retired;
  }
  EXPECT_EQ(raw["model"]["d_model"], 1);  // the input is untouched
}

TEST(NormalizeCheckpointConfig, MissingPathsComeFromTheConfig) {
  TrainingConfig config = resolved_config();
  config.model_tier.reset();
  config.tier_config_version.reset();
  const Json out = normalize_checkpoint_config(config, parse_json(R"({"model_version": "v0", "data": {}})"), MODEL);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"model_version", "data", "model", "training"}));
  EXPECT_EQ(out["model_version"], "v1");
  EXPECT_EQ(out["data"]["dataset_dirs"], parse_json(R"(["/projects/p/datasets/a", "/projects/p/datasets/b"])"));
  EXPECT_EQ(out["training"]["checkpoint_dir"], "/projects/p/checkpoints/current_run");
  EXPECT_EQ(keys_of(out["training"]), keys_of(config.training.to_json()));
}

TEST(NormalizeCheckpointConfig, RefusesNonObjects) {
  EXPECT_THROW(normalize_checkpoint_config(resolved_config(), Json::array(), MODEL), TypeError);
}

}  // namespace
}  // namespace ldv::models::v1
