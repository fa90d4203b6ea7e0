#pragma once
// The pieces of a training run around the epoch loop: building the network from a configuration,
// making the feature shards current, the loaders, the dataset timing stored with checkpoints,
// and the whole run as the training command performs it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "models/v1/features/feature_file.h"
#include "models/v1/model/model_config.h"
#include "models/v1/model/policy_model.h"
#include "models/v1/training/loop/best_epoch.h"
#include "models/v1/training/config/training_config.h"
#include "models/v1/training/loop/status.h"
#include "models/v1/training/shards/data_loader.h"
#include "models/v1/training/shards/shard_builder.h"
#include "recorder/keybinds.h"

namespace ldv::models::v1 {

// The network's settings from the configuration's model block: the timing width follows the data
// settings (0 without timing features, else 2, or 13 with motion features, and a configured
// width must agree), the auxiliary heads are on when asked for or when their loss weight is > 0.
// ValueError "model.temporal_feature_dim={m} does not match data settings. Expected {e} for
// use_motion_features={True|False}." or "context_len={c} > max_seq_len={m}".
ModelConfig resolve_model_config(const TrainingConfig& config);

struct BuiltModel {
  TransformerPolicyModel model{nullptr};
  ModelConfig config;
};

// A fresh network (on the CPU) for the configuration and keybinds, with its resolved settings.
BuiltModel build_model(const TrainingConfig& config, const recorder::KeybindList& keybinds);
BuiltModel build_model(const TrainingConfig& config);

// Prints one line per top-level part of the network with its trainable parameter count, then
// "[model] TOTAL trainable params: {n:,}". Returns the total.
std::int64_t log_trainable_param_breakdown(TransformerPolicyModel& model, const StatusCallback& status = {});

struct EnsureFeaturesOptions {
  // The same list for every dataset, or one list per dataset (keyed by dataset_key); the
  // per-dataset map wins when both are given.
  std::optional<recorder::KeybindList> keybinds;
  std::optional<DatasetKeybinds> keybinds_by_dataset;
  int batch_size = 64;
  std::string device = "cpu";
  bool recompute = false;
  std::int64_t shard_size = DEFAULT_SHARD_SIZE;
  std::string feature_dtype = "float16";
  bool require_motion_features = false;
  FeatureProgressCallback progress;  // may throw to stop
  StatusCallback status;
  FrameFeatureFunction features;  // empty: the frozen backbone
};

// The options for the configuration's datasets and data settings (keybinds from the config).
EnsureFeaturesOptions ensure_features_options(const TrainingConfig& config);

// Makes every dataset's feature shards current (ensure_feature_shards). ValueError "ensure_features
// requires keybinds or keybinds_by_dataset for shard building." when neither keybind form is given.
void ensure_features(const std::vector<std::filesystem::path>& dataset_dirs, const EnsureFeaturesOptions& options);

// Loader settings from the configuration: window, batch, workers, sampling, timing flags, target
// offset, the model's mouse scales and the run's seed.
LoaderSettings training_loader_settings(const TrainingConfig& config);

// All items of every dataset, sampled as configured.
std::unique_ptr<FeatureBatchLoader> build_loader(const TrainingConfig& config);
// Training items and the held-out tail of every dataset (validation_fraction).
TrainValLoaders build_train_val_loaders(const TrainingConfig& config);

// A copy of `raw` whose `data` gets the timing of the datasets' shard manifests: the largest
// positive max_gap, the mean of the positive median_dt values and whether any dataset has quality
// timing. Datasets whose manifest is missing or refused are left out; `raw` comes back unchanged
// when no dataset has any timing. Run it once the shards are current.
Json inject_dataset_timing_metadata(const Json& raw, const TrainingConfig& config);

struct TrainingRunSummary {
  std::int64_t epochs = 0;
  double train_loss = 0.0;              // of the last epoch
  std::optional<double> val_loss;       // the last validation loss seen
  std::vector<std::filesystem::path> checkpoints;  // in the order written
  std::optional<BestEpoch> best;                  // the lowest end-of-epoch validation loss
  std::optional<std::filesystem::path> best_model;  // best_model.pt, written when `best` is known
};

// The training command: loads the configuration, prepares devices, shards and the network,
// trains every epoch and writes epoch checkpoints into checkpoint_dir. With validation it also
// writes best_model.pt there, a model bundle of the epoch with the lowest validation loss (its
// thresholds calibrated for those weights), and ends with "Best epoch: {e} (validation loss {l})"
// and "Best model: {path}". Lines go to standard output and to `status`. Errors propagate.
TrainingRunSummary run_training_command(const std::filesystem::path& config_path, const StatusCallback& status = {});

}  // namespace ldv::models::v1
