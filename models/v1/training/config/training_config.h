#pragma once
// The resolved v1 training configuration: what load_config gives after merging a file over its
// tier, filling defaults and checking values. Plain mutable records; training code reads them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "recorder/keybinds.h"

namespace ldv::models::v1 {

inline constexpr double DEFAULT_MOUSE_NORM_ABS_MAX = 400.0;  // the default mouse scale per axis

struct DataCfg {
  std::vector<std::filesystem::path> dataset_dirs;  // absolute
  std::int64_t context_len = 0;
  std::int64_t feature_batch_size = 64;
  std::string feature_device = "cpu";
  bool recompute_features = false;
  std::int64_t shard_size = 50000;
  std::string feature_dtype = "float16";  // trimmed, lower-cased: fp16, half, float16, fp32, float32
  bool balance_samples = true;
  std::string loss_mode = "last_step";
  bool use_temporal_features = true;
  bool use_motion_features = false;
  std::int64_t action_target_offset = 1;

  // Dataset timing: never read from a file by load_config; training sets them once the feature
  // shards are current.
  std::optional<double> max_gap;
  std::optional<double> median_dt;
  std::optional<bool> has_quality_timing;

  // The fields as a `data` object, in declaration order (paths as text; timing only when set).
  Json to_json() const;
};

struct ModelCfg {
  std::int64_t feature_dim = 18816;
  std::int64_t d_model = 192;
  double feature_dropout = 0.0;
  std::int64_t temporal_feature_dim = 2;
  std::int64_t capability_feature_dim = 0;  // always the number of keybind sections after loading
  bool use_feature_deltas = false;
  double feature_delta_dropout = 0.0;
  bool next_feature_prediction = false;
  std::int64_t next_feature_target_dim = 256;
  bool inverse_dynamics_prediction = false;
  std::int64_t nhead = 4;
  std::int64_t ff_dim = 768;
  std::int64_t num_layers = 4;
  double dropout = 0.1;
  std::int64_t max_seq_len = 128;
  double mouse_norm_abs_max_x = DEFAULT_MOUSE_NORM_ABS_MAX;
  double mouse_norm_abs_max_y = DEFAULT_MOUSE_NORM_ABS_MAX;

  Json to_json() const;
};

struct TrainCfg {
  std::int64_t epochs = 0;
  std::int64_t batch_size = 0;
  std::int64_t num_workers = 0;
  double learning_rate = 0.0003;
  double weight_decay = 0.01;
  double grad_clip = 1.0;  // <= 0 disables clipping
  std::string device = "cpu";
  std::int64_t log_interval = 20;
  std::filesystem::path checkpoint_dir;  // absolute
  std::int64_t save_every_epochs = 1;
  std::int64_t seed = 42;
  bool gradient_accumulation_enabled = false;
  std::int64_t gradient_accumulation_steps = 1;
  double binary_pos_weight_cap = 10.0;
  double mouse_huber_beta = 1.0;
  bool calibrate_binary_thresholds = true;
  double binary_threshold_beta = 2.0;
  double binary_threshold_max_pred_rate_factor = 2.0;
  double binary_threshold_max_pred_rate_floor = 0.05;
  double binary_threshold_min_precision = 0.05;
  double next_feature_loss_weight = 0.0;
  double inverse_dynamics_loss_weight = 0.0;
  double validation_fraction = 0.1;
  std::int64_t validation_interval_steps = 200;  // 0: no mid-epoch validation

  Json to_json() const;
};

struct TrainingConfig {
  DataCfg data;
  ModelCfg model;
  TrainCfg training;
  recorder::KeybindList keybinds;
  std::filesystem::path config_path;  // absolute path of the file read
  std::string model_version = "v1";
  std::optional<std::string> model_tier;           // trimmed, never empty
  std::optional<std::string> tier_config_version;  // trimmed, never empty
};

}  // namespace ldv::models::v1
