#include "models/v1/training/loop/trainer.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "models/v1/training/config/config_loader.h"
#include "models/v1/training/loop/calibration.h"
#include "models/v1/training/loop/checkpoint_config.h"
#include "models/v1/training/loop/checkpoint_writer.h"
#include "models/v1/training/loop/device.h"
#include "models/v1/training/loop/epoch.h"
#include "models/v1/training/loop/leftovers.h"
#include "models/v1/training/loop/loss_weights.h"
#include "models/v1/training/loop/optimizer.h"
#include "models/v1/training/shards/shard_reader.h"
#include "recorder/keybinds_io.h"

namespace ldv::models::v1 {
namespace {

std::int64_t trainable_count(const torch::nn::Module& module, bool recurse) {
  std::int64_t total = 0;
  for (const auto& parameter : module.parameters(recurse)) {
    if (parameter.requires_grad()) total += parameter.numel();
  }
  return total;
}

}  // namespace

ModelConfig resolve_model_config(const TrainingConfig& config) {
  ModelConfig model = ModelConfig::from_mapping(config.model.to_json());
  const auto& data = config.data;
  if (!data.use_temporal_features) {
    model.temporal_feature_dim = 0;
  } else {
    const std::int64_t expected = temporal_feature_dim(data.use_motion_features);
    if (config.model.temporal_feature_dim != expected) {
      throw ValueError("model.temporal_feature_dim=" + std::to_string(config.model.temporal_feature_dim) +
                       " does not match data settings. Expected " + std::to_string(expected) +
                       " for use_motion_features=" + (data.use_motion_features ? "True" : "False") + ".");
    }
    model.temporal_feature_dim = expected;
  }
  model.next_feature_prediction =
      config.model.next_feature_prediction || config.training.next_feature_loss_weight > 0;
  model.inverse_dynamics_prediction =
      config.model.inverse_dynamics_prediction || config.training.inverse_dynamics_loss_weight > 0;
  if (data.context_len > model.max_seq_len) {
    throw ValueError("context_len=" + std::to_string(data.context_len) + " > max_seq_len=" +
                     std::to_string(model.max_seq_len));
  }
  return model;
}

BuiltModel build_model(const TrainingConfig& config, const recorder::KeybindList& keybinds) {
  BuiltModel built;
  built.config = resolve_model_config(config);
  built.model = build_policy_model(built.config, keybinds);
  return built;
}

BuiltModel build_model(const TrainingConfig& config) { return build_model(config, config.keybinds); }

std::int64_t log_trainable_param_breakdown(TransformerPolicyModel& model, const StatusCallback& status) {
  for (const auto& child : model->named_children()) {
    const std::int64_t count = trainable_count(*child.value(), /*recurse=*/true);
    if (count > 0) emit_status("[model] " + child.key() + " trainable params: " + with_thousands(count), status);
  }
  const std::int64_t total = trainable_count(*model, /*recurse=*/true);
  emit_status("[model] TOTAL trainable params: " + with_thousands(total), status);
  return total;
}

EnsureFeaturesOptions ensure_features_options(const TrainingConfig& config) {
  EnsureFeaturesOptions options;
  options.keybinds = config.keybinds;
  options.batch_size = static_cast<int>(config.data.feature_batch_size);
  options.device = config.data.feature_device;
  options.recompute = config.data.recompute_features;
  options.shard_size = config.data.shard_size;
  options.feature_dtype = config.data.feature_dtype;
  options.require_motion_features = config.data.use_motion_features;
  return options;
}

void ensure_features(const std::vector<std::filesystem::path>& dataset_dirs, const EnsureFeaturesOptions& options) {
  DatasetKeybinds keybinds;
  if (options.keybinds_by_dataset) {
    keybinds = *options.keybinds_by_dataset;
  } else if (options.keybinds) {
    for (const auto& dir : dataset_dirs) keybinds[dataset_key(dir)] = *options.keybinds;
  } else {
    throw ValueError("ensure_features requires keybinds or keybinds_by_dataset for shard building.");
  }
  EnsureShardsOptions shards;
  shards.build.batch_size = options.batch_size;
  shards.build.device = options.device;
  shards.build.shard_size = options.shard_size;
  shards.build.feature_dtype = options.feature_dtype;
  shards.build.progress = options.progress;
  shards.build.status = options.status;
  shards.build.features = options.features;
  shards.recompute = options.recompute;
  shards.require_motion_features = options.require_motion_features;
  ensure_feature_shards(dataset_dirs, keybinds, shards);
}

LoaderSettings training_loader_settings(const TrainingConfig& config) {
  LoaderSettings settings;
  settings.context_len = config.data.context_len;
  settings.batch_size = config.training.batch_size;
  settings.num_workers = config.training.num_workers;
  settings.balance_samples = config.data.balance_samples;
  settings.use_temporal_features = config.data.use_temporal_features;
  settings.use_motion_features = config.data.use_motion_features;
  settings.action_target_offset = config.data.action_target_offset;
  settings.mouse_norm_abs_max_x = config.model.mouse_norm_abs_max_x;
  settings.mouse_norm_abs_max_y = config.model.mouse_norm_abs_max_y;
  settings.seed = static_cast<std::uint64_t>(config.training.seed);
  return settings;
}

std::unique_ptr<FeatureBatchLoader> build_loader(const TrainingConfig& config) {
  return make_dataloader(config.data.dataset_dirs, config.keybinds, training_loader_settings(config));
}

TrainValLoaders build_train_val_loaders(const TrainingConfig& config) {
  return make_train_val_dataloaders(config.data.dataset_dirs, config.keybinds, training_loader_settings(config),
                                    config.training.validation_fraction);
}

Json inject_dataset_timing_metadata(const Json& raw, const TrainingConfig& config) {
  bool any_quality_timing = false;
  std::optional<double> max_gap;
  std::vector<double> median_dts;
  for (const auto& dir : config.data.dataset_dirs) {
    QualityTiming timing;
    try {
      timing = ShardManifest::load(dir).timing();
    } catch (const std::exception&) {
      continue;  // such a dataset fails later, in loader construction, with its own message
    }
    any_quality_timing = any_quality_timing || timing.has_quality_timing;
    if (timing.max_gap > 0) max_gap = std::max(max_gap.value_or(timing.max_gap), timing.max_gap);
    if (timing.median_dt > 0) median_dts.push_back(timing.median_dt);
  }
  if (!any_quality_timing && !max_gap && median_dts.empty()) return raw;

  Json out = raw;
  Json data = out.contains("data") && out["data"].is_object() ? out["data"] : Json::object();
  if (max_gap) data["max_gap"] = *max_gap;
  if (!median_dts.empty()) {
    data["median_dt"] = std::accumulate(median_dts.begin(), median_dts.end(), 0.0) / static_cast<double>(median_dts.size());
  }
  data["has_quality_timing"] = any_quality_timing;
  out["data"] = std::move(data);
  return out;
}

TrainingRunSummary run_training_command(const std::filesystem::path& config_path, const StatusCallback& status) {
  // 1. Configuration, and the form of it every checkpoint carries.
  TrainingConfig config = load_config(config_path);
  // A run killed while writing a checkpoint leaves its temporary file behind.
  remove_dead_checkpoint_leftovers(config.training.checkpoint_dir, status);
  const ModelConfig model_config = resolve_model_config(config);
  Json checkpoint_config = normalize_checkpoint_config(config, read_json_file(config.config_path), model_config.to_json());
  checkpoint_config["keybinds"] = recorder::serialize_keybinds(config.keybinds);

  // 2. Seed and devices.
  set_seed(static_cast<std::uint64_t>(config.training.seed));
  const c10::Device device = resolve_device(config.training.device, "training");
  resolve_device(config.data.feature_device, "feature precompute");

  // 3. Feature shards, then the timing they recorded.
  EnsureFeaturesOptions features = ensure_features_options(config);
  features.status = status;
  ensure_features(config.data.dataset_dirs, features);
  checkpoint_config = inject_dataset_timing_metadata(checkpoint_config, config);

  // 4. Network, data, class weights, optimizer and schedule.
  BuiltModel built = build_model(config);
  TransformerPolicyModel model = built.model;
  model->to(device);
  log_trainable_param_breakdown(model, status);
  TrainValLoaders loaders = build_train_val_loaders(config);
  emit_status("[data] total train samples=" + std::to_string(loaders.train->num_items()), status);
  if (loaders.val) emit_status("[data] val samples=" + std::to_string(loaders.val->num_items()), status);
  const LossWeights weights = build_loss_weights(config, status);
  const std::unique_ptr<torch::optim::AdamW> optimizer = build_optimizer(config, *model);
  CosineSchedule schedule(*optimizer, config.training.epochs);

  const auto& data = config.data;
  const auto& training = config.training;
  TrainingRunSummary summary;

  // 5. Where the untrained network stands.
  if (loaders.val) {
    EvaluateOptions initial;
    initial.loss_mode = data.loss_mode;
    initial.huber_beta = training.mouse_huber_beta;
    initial.label = "initial validation";
    initial.status = status;
    if (const auto value = evaluate_loss(model, loaders.val.get(), device, weights, initial)) {
      emit_status("[initial validation] val_loss=" + format_fixed(*value, 4), status);
      summary.val_loss = value;
    }
  } else {
    emit_status("[initial validation] skipped: validation disabled.", status);
  }

  // 6. Epochs, with a checkpoint every save_every_epochs.
  EpochOptions options;
  options.grad_clip = training.grad_clip;
  options.log_interval = training.log_interval;
  options.loss_mode = data.loss_mode;
  options.huber_beta = training.mouse_huber_beta;
  options.next_feature_loss_weight = training.next_feature_loss_weight;
  options.inverse_dynamics_loss_weight = training.inverse_dynamics_loss_weight;
  options.accumulation_steps = training.gradient_accumulation_enabled ? training.gradient_accumulation_steps : 1;
  options.status = status;
  options.validation_loader = loaders.val.get();
  options.validation_interval = training.validation_interval_steps;
  BestEpochTracker best;
  std::optional<double> epoch_val_loss;
  options.on_validation = [&summary, &epoch_val_loss](std::int64_t step, std::int64_t steps, double loss) {
    summary.val_loss = loss;
    if (step == steps) epoch_val_loss = loss;
  };
  for (std::int64_t epoch = 1; epoch <= training.epochs; ++epoch) {
    options.epoch = epoch;
    epoch_val_loss.reset();
    summary.train_loss = train_one_epoch(model, *loaders.train, *optimizer, device, weights, options);
    summary.epochs = epoch;
    schedule.step();
    if (loaders.val) best.observe(epoch, epoch_val_loss, *model);
    if (epoch % std::max<std::int64_t>(1, training.save_every_epochs) != 0) continue;
    const Json saved_config = maybe_apply_binary_threshold_calibration(checkpoint_config, model, config, device, status);
    const std::filesystem::path path = training.checkpoint_dir / epoch_checkpoint_name(epoch);
    save_checkpoint(path, *model, *optimizer, epoch, summary.train_loss, saved_config, &schedule, summary.val_loss,
                    "epoch", std::nullopt, std::nullopt, std::nullopt, status, best.best());
    summary.checkpoints.push_back(path);
  }

  // 7. The epoch that did best on held-out data, as a bundle of its own beside the checkpoints.
  if (best.best()) {
    summary.best = best.best();
    best.restore(*model);
    const Json best_config = maybe_apply_binary_threshold_calibration(checkpoint_config, model, config, device, status);
    Json metadata = Json::object();
    metadata["model_version"] = config.model_version;
    metadata["epochs"] = training.epochs;
    add_best_epoch(metadata, *summary.best);
    const std::filesystem::path path = training.checkpoint_dir / "best_model.pt";
    save_model_artifact(path, *model, best_config, metadata, status);
    summary.best_model = path;
    emit_status(best_epoch_text(*summary.best), status);
    emit_status("Best model: " + path_text(path), status);
  }
  return summary;
}

}  // namespace ldv::models::v1
