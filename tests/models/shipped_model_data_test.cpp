// The data files that ship beside the v1 code: the six tier files, the default training
// settings and the default project configuration. The loader rejects a broken file only when
// a user picks that tier, and ignores misspelled keys silently, so both are checked here.
#include <cmath>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"

namespace fs = std::filesystem;

namespace ldv::models {
namespace {

const fs::path V1_DIR = fs::path(LDV_TEST_SOURCE_ROOT) / "models" / "v1";
const std::vector<std::string> TIER_ORDER = {"nano_zelvik",  "micro_zelvik",  "tiny_zelvik",
                                             "small_zelvik", "medium_zelvik", "large_zelvik"};

const std::set<std::string> DATA_KEYS = {
    "dataset_dirs", "context_len",   "feature_batch_size", "feature_device",        "recompute_features",
    "shard_size",   "feature_dtype", "balance_samples",    "loss_mode",             "use_temporal_features",
    "use_motion_features", "action_target_offset"};
const std::set<std::string> MODEL_KEYS = {
    "feature_dim",       "d_model",       "feature_dropout",         "temporal_feature_dim",
    "capability_feature_dim", "use_feature_deltas", "feature_delta_dropout", "next_feature_prediction",
    "next_feature_target_dim", "inverse_dynamics_prediction", "nhead", "ff_dim", "num_layers", "dropout",
    "max_seq_len", "mouse_norm_abs_max_x", "mouse_norm_abs_max_y"};
const std::set<std::string> TRAINING_KEYS = {
    "epochs", "batch_size", "num_workers", "learning_rate", "weight_decay", "grad_clip", "device", "log_interval",
    "checkpoint_dir", "save_every_epochs", "seed", "gradient_accumulation_enabled", "gradient_accumulation_steps",
    "binary_pos_weight_cap", "mouse_huber_beta", "calibrate_binary_thresholds", "binary_threshold_beta",
    "binary_threshold_max_pred_rate_factor", "binary_threshold_max_pred_rate_floor",
    "binary_threshold_min_precision", "next_feature_loss_weight", "inverse_dynamics_loss_weight",
    "validation_fraction", "validation_interval_steps"};

// Integer and real fields the training validation requires, with their minimums, in its order.
const std::pair<const char*, long long> REQUIRED_INTEGERS[] = {
    {"epochs", 1},    {"batch_size", 1}, {"num_workers", 0}, {"log_interval", 1}, {"save_every_epochs", 1},
    {"seed", 0},      {"gradient_accumulation_steps", 1}};
const std::pair<const char*, double> REQUIRED_REALS[] = {
    {"learning_rate", 0.0},         {"weight_decay", 0.0},
    {"grad_clip", 0.0},             {"binary_pos_weight_cap", 1.0},
    {"mouse_huber_beta", 0.0},      {"binary_threshold_beta", 0.0},
    {"binary_threshold_max_pred_rate_factor", 0.0}, {"binary_threshold_max_pred_rate_floor", 0.0},
    {"binary_threshold_min_precision", 0.0}};

Json read_shipped(const fs::path& path) {
  const std::string bytes = read_file_bytes(path);
  const Json value = parse_json(bytes);
  // The program's own file layout: two-space indentation, one trailing newline.
  EXPECT_EQ(to_pretty_json(value), bytes) << path;
  return value;
}

Json tier(const std::string& id) { return read_shipped(V1_DIR / "tiers" / (id + ".json")); }

void expect_keys_known(const Json& object, const std::set<std::string>& known, const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    EXPECT_TRUE(known.count(key)) << where << " has unknown key '" << key << "'";
  }
}

bool non_blank_string(const Json& object, const char* key) {
  return object.contains(key) && object.at(key).is_string() &&
         object.at(key).get<std::string>().find_first_not_of(" \t\r\n") != std::string::npos;
}

void expect_valid_training(const Json& training, const std::string& source) {
  SCOPED_TRACE(source);
  ASSERT_TRUE(training.is_object());
  expect_keys_known(training, TRAINING_KEYS, source);
  for (const auto& [field, minimum] : REQUIRED_INTEGERS) {
    ASSERT_TRUE(training.contains(field)) << field;
    ASSERT_TRUE(training.at(field).is_number_integer()) << field;
    EXPECT_GE(training.at(field).get<long long>(), minimum) << field;
  }
  for (const auto& [field, minimum] : REQUIRED_REALS) {
    ASSERT_TRUE(training.contains(field)) << field;
    ASSERT_TRUE(training.at(field).is_number()) << field;
    const double value = training.at(field).get<double>();
    EXPECT_TRUE(std::isfinite(value) && value >= minimum) << field << " = " << value;
  }
  EXPECT_TRUE(non_blank_string(training, "device"));
  EXPECT_TRUE(non_blank_string(training, "checkpoint_dir"));
  // The loader's own range checks on the merged block.
  const double fraction = training.value("validation_fraction", 0.1);
  EXPECT_TRUE(fraction >= 0.0 && fraction < 1.0);
  EXPECT_GE(training.value("validation_interval_steps", 200), 0);
  EXPECT_GE(training.value("next_feature_loss_weight", 0.0), 0.0);
  EXPECT_GE(training.value("inverse_dynamics_loss_weight", 0.0), 0.0);
}

// Multiply-accumulates of one policy forward over a full window, with the layer shapes of the
// network (spatial projector, SwiGLU blocks, attention over every frame's 49 tokens). Only for
// comparing tiers with each other and with the reference size.
double forward_macs(long long d, long long ff_dim, long long layers, long long frames) {
  const double hidden = std::min<long long>(384, std::max<long long>(4 * d, 64));
  const double swiglu = 64.0 * std::ceil(std::ceil(2.0 * ff_dim / 3.0) / 64.0);
  const double tokens = 49.0 * frames;
  const double projector = frames * 49.0 * (384.0 * hidden + 9.0 * hidden + hidden * d);
  const double per_token = 4.0 * d * d + 3.0 * d * swiglu;
  const double attention = 2.0 * tokens * tokens * d;
  return projector + layers * (tokens * per_token + attention);
}

double tier_macs(const Json& t) {
  const Json& m = t.at("model");
  return forward_macs(m.at("d_model"), m.at("ff_dim"), m.at("num_layers"), t.at("data").at("context_len"));
}

TEST(ShippedModelData, DefaultTrainingSettingsPassValidation) {
  expect_valid_training(read_shipped(V1_DIR / "training" / "default_training.json"), "default_training.json");
}

TEST(ShippedModelData, EveryTierFilePassesValidation) {
  const Json defaults = read_shipped(V1_DIR / "training" / "default_training.json");
  for (const std::string& id : TIER_ORDER) {
    SCOPED_TRACE(id);
    const Json t = tier(id);
    ASSERT_TRUE(t.is_object());
    expect_keys_known(t, {"id", "label", "tier_config_version", "data", "model", "training"}, id);
    EXPECT_EQ(t.value("id", ""), id);
    EXPECT_TRUE(non_blank_string(t, "label"));
    EXPECT_TRUE(non_blank_string(t, "tier_config_version"));
    ASSERT_TRUE(t.at("data").is_object());
    ASSERT_TRUE(t.at("model").is_object());
    const Json& data = t.at("data");
    const Json& model = t.at("model");
    expect_keys_known(data, DATA_KEYS, id + ".data");
    expect_keys_known(model, MODEL_KEYS, id + ".model");

    ASSERT_TRUE(data.at("context_len").is_number_integer());
    ASSERT_TRUE(model.at("max_seq_len").is_number_integer());
    EXPECT_GT(data.at("context_len").get<long long>(), 0);
    EXPECT_GE(model.at("max_seq_len").get<long long>(), data.at("context_len").get<long long>());
    EXPECT_GE(data.value("action_target_offset", 1), 0);

    // One-level update of the defaults with the tier's override, as the loader does.
    Json merged = defaults;
    if (t.contains("training")) {
      ASSERT_TRUE(t.at("training").is_object());
      for (const auto& [key, value] : t.at("training").items()) merged[key] = value;
    }
    expect_valid_training(merged, "tier '" + id + "'");
  }
}

TEST(ShippedModelData, TiersBuildAValidNetwork) {
  for (const std::string& id : TIER_ORDER) {
    SCOPED_TRACE(id);
    const Json t = tier(id);
    const Json& model = t.at("model");
    const Json& data = t.at("data");
    EXPECT_EQ(model.value("feature_dim", 18816), 18816);
    const long long d = model.at("d_model"), heads = model.at("nhead");
    ASSERT_GT(heads, 0);
    EXPECT_EQ(d % heads, 0) << "d_model must split evenly over the heads";
    EXPECT_EQ((d / heads) % 2, 0) << "rotary embedding needs an even head width";
    EXPECT_GT(model.at("ff_dim").get<long long>(), 0);
    EXPECT_GT(model.at("num_layers").get<long long>(), 0);
    // Timing features are on by default and need the matching input width.
    const bool temporal = data.value("use_temporal_features", true);
    const bool motion = data.value("use_motion_features", false);
    EXPECT_TRUE(temporal || !motion);
    if (temporal) {
      EXPECT_EQ(model.value("temporal_feature_dim", 2), motion ? 13 : 2);
    }
    const std::string dtype = data.value("feature_dtype", "float16");
    EXPECT_TRUE(std::set<std::string>({"fp16", "half", "float16", "fp32", "float32"}).count(dtype)) << dtype;
    EXPECT_GT(data.value("shard_size", 50000), 0);
    const std::string loss_mode = data.value("loss_mode", "last_step");
    EXPECT_TRUE(loss_mode == "last_step" || loss_mode == "all_steps") << loss_mode;
  }
}

TEST(ShippedModelData, AuxiliaryLossWeightsFollowTheTierPresets) {
  const std::map<std::string, std::pair<double, double>> presets = {
      {"nano_zelvik", {0.0, 0.0}},    {"micro_zelvik", {0.0, 0.0}},  {"tiny_zelvik", {0.0, 0.0}},
      {"small_zelvik", {0.03, 0.05}}, {"medium_zelvik", {0.05, 0.1}}, {"large_zelvik", {0.05, 0.1}}};
  for (const auto& [id, weights] : presets) {
    SCOPED_TRACE(id);
    const Json training = tier(id).at("training");
    // Stated explicitly, so the training screen shows the preset rather than a fallback.
    ASSERT_TRUE(training.contains("next_feature_loss_weight"));
    ASSERT_TRUE(training.contains("inverse_dynamics_loss_weight"));
    EXPECT_DOUBLE_EQ(training.at("next_feature_loss_weight").get<double>(), weights.first);
    EXPECT_DOUBLE_EQ(training.at("inverse_dynamics_loss_weight").get<double>(), weights.second);
  }
}

TEST(ShippedModelData, TiersGrowFromNanoToLarge) {
  double previous = 0.0;
  for (const std::string& id : TIER_ORDER) {
    const double macs = tier_macs(tier(id));
    EXPECT_GT(macs, previous * 1.5) << id << " is not clearly larger than the tier before it";
    previous = macs;
  }
  // Nano trains on a 2-core CPU in minutes and leaves room for the backbone in a live frame:
  // well under a tenth of the reference policy (d_model 192, 4 layers, 16 frames).
  EXPECT_LT(tier_macs(tier("nano_zelvik")), 0.1 * forward_macs(192, 768, 4, 16));
}

TEST(ShippedModelData, DefaultConfigNamesTheDefaultTier) {
  const Json config = read_shipped(V1_DIR / "default_config.json");
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(config.value("model_version", ""), "v1");
  EXPECT_EQ(config.value("model_tier", ""), "nano_zelvik");
  // Whatever it states itself must be loadable on top of the tier.
  if (config.contains("keybinds_json")) {
    EXPECT_TRUE(config.at("keybinds_json").is_string());
  }
  if (config.contains("data")) expect_keys_known(config.at("data"), DATA_KEYS, "default_config.data");
  if (config.contains("training")) expect_keys_known(config.at("training"), TRAINING_KEYS, "default_config.training");
}

}  // namespace
}  // namespace ldv::models
