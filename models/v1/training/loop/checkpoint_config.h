#pragma once
// The configuration stored in every checkpoint and bundle: the training configuration file as
// written, brought up to date with what the run really used.
#include "common/json.h"
#include "models/v1/training/config/training_config.h"

namespace ldv::models::v1 {

// A copy of `raw` (the configuration file's object) in which:
// - model_version comes from the config; initialization and pretrained_base are gone;
//   model_tier and tier_config_version are set when the config has them;
// - data keeps its keys, gets dataset_dirs only when missing and every other DataCfg field from
//   the config;
// - model is `model_config` (the network's resolved settings, every field);
// - training keeps its keys, gets checkpoint_dir only when missing and every other TrainCfg field
//   from the config, and loses the retired feature-extractor settings.
// TypeError "Training config must be a dict." when `raw` is not an object.
Json normalize_checkpoint_config(const TrainingConfig& config, const Json& raw, const Json& model_config);

}  // namespace ldv::models::v1
