#include "models/v1/training/config/config_loader.h"

#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "models/v1/training/config/config_values.h"
#include "recorder/keybinds_io.h"

namespace fs = std::filesystem;

namespace ldv::models::v1 {
namespace {

constexpr const char* DEFAULT_CHECKPOINT_DIR = "checkpoints/run";
constexpr std::string_view FEATURE_DTYPES[] = {"fp16", "half", "float16", "fp32", "float32"};

bool has(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

fs::path path_from_utf8(const std::string& text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Absolute paths stay as written; relative ones are joined to the base and made canonical.
fs::path resolve_against(const fs::path& base, const std::string& text) {
  const fs::path path = path_from_utf8(text);
  return path.is_absolute() ? path : resolve_path(base / path);
}

std::string missing_in(const char* block, const char* key) {
  return std::string("Training config ") + quoted_literal(std::string_view(block)) + " is missing " +
         quoted_literal(std::string_view(key)) + ".";
}

// A required block: absent is a missing key; present but not an object is a type error.
const Json& require_block(const Json& config, const char* key) {
  const auto it = config.find(key);
  if (it == config.end() || it->is_null()) {
    throw LookupError("Training config is missing " + quoted_literal(std::string_view(key)) + ".");
  }
  if (!it->is_object()) {
    throw TypeError("Training config " + quoted_literal(std::string_view(key)) + " must be an object, got " +
                    python_type_name(*it) + ".");
  }
  return *it;
}

const Json& require_key(const Json& block, const char* block_name, const char* key) {
  const auto it = block.find(key);
  if (it == block.end()) throw LookupError(missing_in(block_name, key));
  return *it;
}

std::int64_t int_or(const Json& block, const char* key, std::int64_t fallback) {
  const auto it = block.find(key);
  return it == block.end() ? fallback : json_to_int(*it, key);
}
double real_or(const Json& block, const char* key, double fallback) {
  const auto it = block.find(key);
  return it == block.end() ? fallback : json_to_real(*it, key);
}
bool bool_or(const Json& block, const char* key, bool fallback) {
  const auto it = block.find(key);
  return it == block.end() ? fallback : json_to_bool(*it, key);
}
std::string text_or(const Json& block, const char* key, const std::string& fallback) {
  const auto it = block.find(key);
  return it == block.end() ? fallback : json_text(*it);
}

std::optional<std::string> optional_trimmed(const Json& config, const char* key) {
  if (!has(config, key)) return std::nullopt;
  std::string text = trim(json_text(config.at(key)));
  if (text.empty()) return std::nullopt;
  return text;
}

// Training from a pretrained or base model was retired; a file that still asks for it is refused
// rather than silently trained from scratch.
void reject_retired_initialisation(const Json& raw) {
  const Json initialization = member_or(raw, "initialization", nullptr);
  if (initialization.is_object()) {
    const std::string mode = to_lower(trim(json_text(member_or(initialization, "mode", "scratch"))));
    if (!mode.empty() && mode != "scratch") {
      throw ValueError("Pretrained/base-model initialization has been removed. Training now only starts from scratch.");
    }
  }
  const Json pretrained = member_or(raw, "pretrained_base", nullptr);
  if (pretrained.is_object() && json_truthy(member_or(pretrained, "enabled", false))) {
    throw ValueError("pretrained_base config has been removed. Training now only starts from scratch.");
  }
}

DataCfg build_data(const Json& data, const fs::path& base) {
  DataCfg cfg;
  const Json& dirs = require_key(data, "data", "dataset_dirs");
  if (!dirs.is_array()) throw TypeError("dataset_dirs must be a list, got " + python_type_name(dirs) + ".");
  for (const Json& entry : dirs) {
    if (!entry.is_string()) throw TypeError("dataset_dirs entries must be paths, got " + quoted_literal(entry) + ".");
    cfg.dataset_dirs.push_back(resolve_against(base, entry.get<std::string>()));
  }
  cfg.context_len = json_to_int(require_key(data, "data", "context_len"), "context_len");
  cfg.feature_batch_size = int_or(data, "feature_batch_size", cfg.feature_batch_size);
  cfg.feature_device = text_or(data, "feature_device", cfg.feature_device);
  cfg.recompute_features = bool_or(data, "recompute_features", cfg.recompute_features);
  cfg.shard_size = int_or(data, "shard_size", cfg.shard_size);
  cfg.feature_dtype = to_lower(trim(text_or(data, "feature_dtype", cfg.feature_dtype)));
  cfg.balance_samples = bool_or(data, "balance_samples", cfg.balance_samples);
  cfg.loss_mode = text_or(data, "loss_mode", cfg.loss_mode);
  cfg.use_temporal_features = bool_or(data, "use_temporal_features", cfg.use_temporal_features);
  cfg.use_motion_features = bool_or(data, "use_motion_features", cfg.use_motion_features);
  cfg.action_target_offset = int_or(data, "action_target_offset", cfg.action_target_offset);
  return cfg;
}

void check_data(const DataCfg& cfg) {
  if (cfg.shard_size <= 0) {
    throw ValueError("shard_size must be positive, got " + std::to_string(cfg.shard_size) + ".");
  }
  bool known_dtype = false;
  for (std::string_view name : FEATURE_DTYPES) known_dtype = known_dtype || name == cfg.feature_dtype;
  if (!known_dtype) {
    throw ValueError("feature_dtype must be float16 or float32, got " +
                     quoted_literal(std::string_view(cfg.feature_dtype)) + ".");
  }
  if (cfg.action_target_offset < 0) {
    throw ValueError("action_target_offset must be non-negative, got " + std::to_string(cfg.action_target_offset) +
                     ".");
  }
  if (cfg.use_motion_features && !cfg.use_temporal_features) {
    throw ValueError("use_motion_features requires use_temporal_features=true.");
  }
}

ModelCfg build_model(const Json& model) {
  ModelCfg cfg;
  if (model.is_null()) return cfg;
  if (!model.is_object()) {
    throw TypeError("Training config 'model' must be an object, got " + python_type_name(model) + ".");
  }
  cfg.feature_dim = int_or(model, "feature_dim", cfg.feature_dim);
  cfg.d_model = int_or(model, "d_model", cfg.d_model);
  cfg.feature_dropout = real_or(model, "feature_dropout", cfg.feature_dropout);
  cfg.temporal_feature_dim = int_or(model, "temporal_feature_dim", cfg.temporal_feature_dim);
  cfg.capability_feature_dim = int_or(model, "capability_feature_dim", cfg.capability_feature_dim);
  cfg.use_feature_deltas = bool_or(model, "use_feature_deltas", cfg.use_feature_deltas);
  cfg.feature_delta_dropout = real_or(model, "feature_delta_dropout", cfg.feature_delta_dropout);
  cfg.next_feature_prediction = bool_or(model, "next_feature_prediction", cfg.next_feature_prediction);
  cfg.next_feature_target_dim = int_or(model, "next_feature_target_dim", cfg.next_feature_target_dim);
  cfg.inverse_dynamics_prediction = bool_or(model, "inverse_dynamics_prediction", cfg.inverse_dynamics_prediction);
  cfg.nhead = int_or(model, "nhead", cfg.nhead);
  cfg.ff_dim = int_or(model, "ff_dim", cfg.ff_dim);
  cfg.num_layers = int_or(model, "num_layers", cfg.num_layers);
  cfg.dropout = real_or(model, "dropout", cfg.dropout);
  cfg.max_seq_len = int_or(model, "max_seq_len", cfg.max_seq_len);
  cfg.mouse_norm_abs_max_x = real_or(model, "mouse_norm_abs_max_x", cfg.mouse_norm_abs_max_x);
  cfg.mouse_norm_abs_max_y = real_or(model, "mouse_norm_abs_max_y", cfg.mouse_norm_abs_max_y);
  return cfg;
}

TrainCfg build_training(const Json& training, const fs::path& base) {
  if (json_truthy(member_or(training, "train_feature_extractor", false))) {
    throw ValueError(
        "train_feature_extractor is no longer supported. Training uses precomputed frozen visual features only.");
  }
  TrainCfg cfg;
  cfg.epochs = json_to_int(require_key(training, "training", "epochs"), "epochs");
  cfg.batch_size = json_to_int(require_key(training, "training", "batch_size"), "batch_size");
  cfg.num_workers = int_or(training, "num_workers", cfg.num_workers);
  cfg.learning_rate = real_or(training, "learning_rate", cfg.learning_rate);
  cfg.weight_decay = real_or(training, "weight_decay", cfg.weight_decay);
  cfg.grad_clip = real_or(training, "grad_clip", cfg.grad_clip);
  cfg.device = text_or(training, "device", cfg.device);
  cfg.log_interval = int_or(training, "log_interval", cfg.log_interval);
  cfg.checkpoint_dir = resolve_against(base, text_or(training, "checkpoint_dir", DEFAULT_CHECKPOINT_DIR));
  cfg.save_every_epochs = int_or(training, "save_every_epochs", cfg.save_every_epochs);
  cfg.seed = int_or(training, "seed", cfg.seed);
  cfg.gradient_accumulation_enabled =
      bool_or(training, "gradient_accumulation_enabled", cfg.gradient_accumulation_enabled);
  cfg.gradient_accumulation_steps = int_or(training, "gradient_accumulation_steps", cfg.gradient_accumulation_steps);
  cfg.binary_pos_weight_cap = real_or(training, "binary_pos_weight_cap", cfg.binary_pos_weight_cap);
  cfg.mouse_huber_beta = real_or(training, "mouse_huber_beta", cfg.mouse_huber_beta);
  cfg.calibrate_binary_thresholds = bool_or(training, "calibrate_binary_thresholds", cfg.calibrate_binary_thresholds);
  cfg.binary_threshold_beta = real_or(training, "binary_threshold_beta", cfg.binary_threshold_beta);
  cfg.binary_threshold_max_pred_rate_factor =
      real_or(training, "binary_threshold_max_pred_rate_factor", cfg.binary_threshold_max_pred_rate_factor);
  cfg.binary_threshold_max_pred_rate_floor =
      real_or(training, "binary_threshold_max_pred_rate_floor", cfg.binary_threshold_max_pred_rate_floor);
  cfg.binary_threshold_min_precision =
      real_or(training, "binary_threshold_min_precision", cfg.binary_threshold_min_precision);
  cfg.next_feature_loss_weight = real_or(training, "next_feature_loss_weight", cfg.next_feature_loss_weight);
  cfg.inverse_dynamics_loss_weight =
      real_or(training, "inverse_dynamics_loss_weight", cfg.inverse_dynamics_loss_weight);
  cfg.validation_fraction = real_or(training, "validation_fraction", cfg.validation_fraction);
  cfg.validation_interval_steps = int_or(training, "validation_interval_steps", cfg.validation_interval_steps);
  return cfg;
}

std::string real_text(double value) { return quoted_literal(Json(value)); }

void check_training(const TrainCfg& cfg) {
  // Written as negated ranges so that NaN fails too.
  if (!(cfg.validation_fraction >= 0.0 && cfg.validation_fraction < 1.0)) {
    throw ValueError("validation_fraction must be in [0, 1), got " + real_text(cfg.validation_fraction) + ".");
  }
  if (cfg.validation_interval_steps < 0) {
    throw ValueError("validation_interval_steps must be non-negative, got " +
                     std::to_string(cfg.validation_interval_steps) + ".");
  }
  if (cfg.gradient_accumulation_steps < 1) {
    throw ValueError("gradient_accumulation_steps must be >= 1, got " +
                     std::to_string(cfg.gradient_accumulation_steps) + ".");
  }
  if (!(cfg.next_feature_loss_weight >= 0.0)) {
    throw ValueError("next_feature_loss_weight must be non-negative, got " + real_text(cfg.next_feature_loss_weight) +
                     ".");
  }
  if (!(cfg.inverse_dynamics_loss_weight >= 0.0)) {
    throw ValueError("inverse_dynamics_loss_weight must be non-negative, got " +
                     real_text(cfg.inverse_dynamics_loss_weight) + ".");
  }
}

}  // namespace

Json deep_merge(const Json& base, const Json& override_value) {
  if (!base.is_object() || !override_value.is_object()) return override_value;
  Json merged = base;
  for (const auto& [key, value] : override_value.items()) {
    const auto it = merged.find(key);
    if (it != merged.end() && it->is_object() && value.is_object()) {
      *it = deep_merge(*it, value);
    } else {
      merged[key] = value;
    }
  }
  return merged;
}

Json resolve_config_defaults(const Json& config, const ModelVersion& version) {
  if (!config.is_object() || !has(config, "model_tier")) return config;
  const std::string tier_id = trim(json_text(config.at("model_tier")));
  if (tier_id.empty()) return config;
  return deep_merge(resolve_tier_config(tier_id, version), config);
}

recorder::KeybindList load_config_keybinds(const Json& config, const fs::path& base_dir) {
  if (!config.is_object()) throw TypeError("Training config must be a dict.");
  if (has(config, "keybinds")) {
    const Json& inline_list = config.at("keybinds");
    if (!inline_list.is_array()) {
      throw TypeError("Loaded keybinds must be a list, got " + python_type_name(inline_list) + ".");
    }
    return recorder::deserialize_keybinds(inline_list);
  }
  if (has(config, "keybinds_json")) {
    const std::string file = trim(json_text(config.at("keybinds_json")));
    if (!file.empty()) return recorder::load_keybinds_json(resolve_against(base_dir, file));
  }
  const Json module = member_or(config, "keybinds_module", nullptr);
  const std::string name = module.is_null() ? std::string(BUILTIN_KEYBINDS_MODULE) : trim(json_text(module));
  if (name != BUILTIN_KEYBINDS_MODULE) {
    throw ValueError("Unknown keybinds_module " + quoted_literal(std::string_view(name)) +
                     ". The only built-in keybind list is 'recorder.keybinds'.");
  }
  return recorder::default_keybinds();
}

TrainingConfig load_config(const fs::path& path, const ModelVersion& version) {
  TrainingConfig result;
  result.config_path = resolve_path(fs::absolute(path));
  const fs::path base = result.config_path.parent_path();

  const Json raw = read_json_file(result.config_path);
  if (!raw.is_object()) throw TypeError("Training config must be a dict.");
  reject_retired_initialisation(raw);
  const Json merged = resolve_config_defaults(raw, version);

  result.data = build_data(require_block(merged, "data"), base);
  check_data(result.data);

  result.model = build_model(member_or(merged, "model", nullptr));

  result.training = build_training(require_block(merged, "training"), base);
  check_training(result.training);

  result.keybinds = load_config_keybinds(merged, base);
  // The network's capability input has one column per keybind section, whatever the file said.
  result.model.capability_feature_dim = static_cast<std::int64_t>(result.keybinds.size());

  if (has(merged, "model_version")) result.model_version = json_text(merged.at("model_version"));
  result.model_tier = optional_trimmed(merged, "model_tier");
  result.tier_config_version = optional_trimmed(merged, "tier_config_version");
  return result;
}

}  // namespace ldv::models::v1
