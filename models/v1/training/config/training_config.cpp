#include "models/v1/training/config/training_config.h"

#include "common/fs.h"

namespace ldv::models::v1 {

Json DataCfg::to_json() const {
  Json dirs = Json::array();
  for (const auto& dir : dataset_dirs) dirs.push_back(path_text(dir));
  Json out = Json::object();
  out["dataset_dirs"] = std::move(dirs);
  out["context_len"] = context_len;
  out["feature_batch_size"] = feature_batch_size;
  out["feature_device"] = feature_device;
  out["recompute_features"] = recompute_features;
  out["shard_size"] = shard_size;
  out["feature_dtype"] = feature_dtype;
  out["balance_samples"] = balance_samples;
  out["loss_mode"] = loss_mode;
  out["use_temporal_features"] = use_temporal_features;
  out["use_motion_features"] = use_motion_features;
  out["action_target_offset"] = action_target_offset;
  if (max_gap) out["max_gap"] = *max_gap;
  if (median_dt) out["median_dt"] = *median_dt;
  if (has_quality_timing) out["has_quality_timing"] = *has_quality_timing;
  return out;
}

Json ModelCfg::to_json() const {
  Json out = Json::object();
  out["feature_dim"] = feature_dim;
  out["d_model"] = d_model;
  out["feature_dropout"] = feature_dropout;
  out["temporal_feature_dim"] = temporal_feature_dim;
  out["capability_feature_dim"] = capability_feature_dim;
  out["use_feature_deltas"] = use_feature_deltas;
  out["feature_delta_dropout"] = feature_delta_dropout;
  out["next_feature_prediction"] = next_feature_prediction;
  out["next_feature_target_dim"] = next_feature_target_dim;
  out["inverse_dynamics_prediction"] = inverse_dynamics_prediction;
  out["nhead"] = nhead;
  out["ff_dim"] = ff_dim;
  out["num_layers"] = num_layers;
  out["dropout"] = dropout;
  out["max_seq_len"] = max_seq_len;
  out["mouse_norm_abs_max_x"] = mouse_norm_abs_max_x;
  out["mouse_norm_abs_max_y"] = mouse_norm_abs_max_y;
  return out;
}

Json TrainCfg::to_json() const {
  Json out = Json::object();
  out["epochs"] = epochs;
  out["batch_size"] = batch_size;
  out["num_workers"] = num_workers;
  out["learning_rate"] = learning_rate;
  out["weight_decay"] = weight_decay;
  out["grad_clip"] = grad_clip;
  out["device"] = device;
  out["log_interval"] = log_interval;
  out["checkpoint_dir"] = path_text(checkpoint_dir);
  out["save_every_epochs"] = save_every_epochs;
  out["seed"] = seed;
  out["gradient_accumulation_enabled"] = gradient_accumulation_enabled;
  out["gradient_accumulation_steps"] = gradient_accumulation_steps;
  out["binary_pos_weight_cap"] = binary_pos_weight_cap;
  out["mouse_huber_beta"] = mouse_huber_beta;
  out["calibrate_binary_thresholds"] = calibrate_binary_thresholds;
  out["binary_threshold_beta"] = binary_threshold_beta;
  out["binary_threshold_max_pred_rate_factor"] = binary_threshold_max_pred_rate_factor;
  out["binary_threshold_max_pred_rate_floor"] = binary_threshold_max_pred_rate_floor;
  out["binary_threshold_min_precision"] = binary_threshold_min_precision;
  out["next_feature_loss_weight"] = next_feature_loss_weight;
  out["inverse_dynamics_loss_weight"] = inverse_dynamics_loss_weight;
  out["validation_fraction"] = validation_fraction;
  out["validation_interval_steps"] = validation_interval_steps;
  return out;
}

}  // namespace ldv::models::v1
