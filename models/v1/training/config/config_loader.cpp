#include "models/v1/training/config/config_loader.h"

#include <cmath>
#include <limits>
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

// Counts beyond this have no use and would overflow the 32-bit sizes they end up in.
constexpr std::int64_t COUNT_LIMIT = 2147483647;
// For settings whose lower bound is checked later with a message of its own.
constexpr std::int64_t ANY_COUNT = std::numeric_limits<std::int64_t>::min();

std::string real_text(double value) { return quoted_literal(Json(value)); }

// Reads the settings of one block, refusing what cannot be meant: fractions, booleans or text for
// counts, and non-finite or out-of-range reals. Names the setting as "Training config '{block}'
// field '{key}'".
class BlockReader {
 public:
  BlockReader(const Json& block, const char* name) : block_(block), name_(name) {}

  std::string field(const char* key) const {
    return "Training config " + quoted_literal(std::string_view(name_)) + " field " +
           quoted_literal(std::string_view(key));
  }

  std::int64_t count(const Json& value, const char* key, std::int64_t minimum, std::int64_t maximum) const {
    const std::string what = field(key);
    const std::int64_t n = json_to_whole(value, what);
    if (n < minimum) {
      throw ValueError(what + " must be >= " + std::to_string(minimum) + ", got " + std::to_string(n) + ".");
    }
    if (n > maximum) {
      throw ValueError(what + " must be <= " + std::to_string(maximum) + ", got " + std::to_string(n) + ".");
    }
    return n;
  }
  std::int64_t count_or(const char* key, std::int64_t fallback, std::int64_t minimum,
                        std::int64_t maximum = COUNT_LIMIT) const {
    const auto it = block_.find(key);
    return it == block_.end() ? fallback : count(*it, key, minimum, maximum);
  }

  // Any finite value.
  double real_or(const char* key, double fallback) const {
    const auto it = block_.find(key);
    return it == block_.end() ? fallback : json_to_finite(*it, field(key));
  }
  double at_least_or(const char* key, double fallback, double minimum) const {
    const double x = real_or(key, fallback);
    if (x < minimum) throw ValueError(field(key) + " must be >= " + real_text(minimum) + ", got " + real_text(x) + ".");
    return x;
  }
  double positive_or(const char* key, double fallback) const {
    const double x = real_or(key, fallback);
    if (x <= 0.0) throw ValueError(field(key) + " must be > 0.0, got " + real_text(x) + ".");
    return x;
  }
  // A share: in [0, 1], or [0, 1) when a whole share makes no sense.
  double share_or(const char* key, double fallback, bool one_allowed) const {
    const double x = real_or(key, fallback);
    if (x < 0.0 || (one_allowed ? x > 1.0 : x >= 1.0)) {
      throw ValueError(field(key) + " must be in [0, 1" + (one_allowed ? "]" : ")") + ", got " + real_text(x) + ".");
    }
    return x;
  }

  bool bool_or(const char* key, bool fallback) const {
    const auto it = block_.find(key);
    return it == block_.end() ? fallback : json_to_bool(*it, key);
  }

 private:
  const Json& block_;
  const char* name_;
};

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

// The tier a configuration builds on, trimmed; empty when it names none.
std::string tier_named(const Json& config) {
  if (!config.is_object() || !has(config, "model_tier")) return {};
  return trim(json_text(config.at("model_tier")));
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

// Keys that a tier supplies: without a tier the file must give them itself, and the message says so.
std::string missing_without_tier(const char* block, const char* key) {
  return "Training config is missing 'model_tier' (without a tier, " + quoted_literal(std::string_view(block)) +
         " must give " + quoted_literal(std::string_view(key)) + ").";
}

const Json& require_tier_key(const Json& block, const char* block_name, const char* key, bool on_tier) {
  const auto it = block.find(key);
  if (it == block.end()) throw LookupError(on_tier ? missing_in(block_name, key) : missing_without_tier(block_name, key));
  return *it;
}

DataCfg build_data(const Json& data, const fs::path& base, bool on_tier) {
  DataCfg cfg;
  const BlockReader read(data, "data");
  const Json& dirs = require_key(data, "data", "dataset_dirs");
  if (!dirs.is_array()) throw TypeError("dataset_dirs must be a list, got " + python_type_name(dirs) + ".");
  for (const Json& entry : dirs) {
    if (!entry.is_string()) throw TypeError("dataset_dirs entries must be paths, got " + quoted_literal(entry) + ".");
    cfg.dataset_dirs.push_back(resolve_against(base, entry.get<std::string>()));
  }
  cfg.context_len = read.count(require_tier_key(data, "data", "context_len", on_tier), "context_len", 1, COUNT_LIMIT);
  cfg.feature_batch_size = read.count_or("feature_batch_size", cfg.feature_batch_size, 1);
  cfg.feature_device = text_or(data, "feature_device", cfg.feature_device);
  cfg.recompute_features = read.bool_or("recompute_features", cfg.recompute_features);
  cfg.shard_size = read.count_or("shard_size", cfg.shard_size, ANY_COUNT);
  cfg.feature_dtype = to_lower(trim(text_or(data, "feature_dtype", cfg.feature_dtype)));
  cfg.balance_samples = read.bool_or("balance_samples", cfg.balance_samples);
  cfg.loss_mode = text_or(data, "loss_mode", cfg.loss_mode);
  cfg.use_temporal_features = read.bool_or("use_temporal_features", cfg.use_temporal_features);
  cfg.use_motion_features = read.bool_or("use_motion_features", cfg.use_motion_features);
  cfg.action_target_offset = read.count_or("action_target_offset", cfg.action_target_offset, ANY_COUNT);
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
  const BlockReader read(model, "model");
  cfg.feature_dim = read.count_or("feature_dim", cfg.feature_dim, 1);
  cfg.d_model = read.count_or("d_model", cfg.d_model, 1);
  cfg.feature_dropout = read.share_or("feature_dropout", cfg.feature_dropout, false);
  cfg.temporal_feature_dim = read.count_or("temporal_feature_dim", cfg.temporal_feature_dim, 0);
  cfg.capability_feature_dim = read.count_or("capability_feature_dim", cfg.capability_feature_dim, 0);
  cfg.use_feature_deltas = read.bool_or("use_feature_deltas", cfg.use_feature_deltas);
  cfg.feature_delta_dropout = read.share_or("feature_delta_dropout", cfg.feature_delta_dropout, false);
  cfg.next_feature_prediction = read.bool_or("next_feature_prediction", cfg.next_feature_prediction);
  cfg.next_feature_target_dim = read.count_or("next_feature_target_dim", cfg.next_feature_target_dim, 1);
  cfg.inverse_dynamics_prediction = read.bool_or("inverse_dynamics_prediction", cfg.inverse_dynamics_prediction);
  cfg.nhead = read.count_or("nhead", cfg.nhead, 1);
  cfg.ff_dim = read.count_or("ff_dim", cfg.ff_dim, 1);
  cfg.num_layers = read.count_or("num_layers", cfg.num_layers, 1);
  cfg.dropout = read.share_or("dropout", cfg.dropout, false);
  cfg.max_seq_len = read.count_or("max_seq_len", cfg.max_seq_len, 1);
  cfg.mouse_norm_abs_max_x = read.positive_or("mouse_norm_abs_max_x", cfg.mouse_norm_abs_max_x);
  cfg.mouse_norm_abs_max_y = read.positive_or("mouse_norm_abs_max_y", cfg.mouse_norm_abs_max_y);
  return cfg;
}

TrainCfg build_training(const Json& training, const fs::path& base, bool on_tier) {
  if (json_truthy(member_or(training, "train_feature_extractor", false))) {
    throw ValueError(
        "train_feature_extractor is no longer supported. Training uses precomputed frozen visual features only.");
  }
  TrainCfg cfg;
  const BlockReader read(training, "training");
  cfg.epochs = read.count(require_tier_key(training, "training", "epochs", on_tier), "epochs", 1, COUNT_LIMIT);
  cfg.batch_size =
      read.count(require_tier_key(training, "training", "batch_size", on_tier), "batch_size", 1, COUNT_LIMIT);
  cfg.num_workers = read.count_or("num_workers", cfg.num_workers, 0);
  cfg.learning_rate = read.positive_or("learning_rate", cfg.learning_rate);
  cfg.weight_decay = read.at_least_or("weight_decay", cfg.weight_decay, 0.0);
  cfg.grad_clip = read.real_or("grad_clip", cfg.grad_clip);  // 0 or less turns clipping off
  cfg.device = text_or(training, "device", cfg.device);
  cfg.log_interval = read.count_or("log_interval", cfg.log_interval, 1);
  cfg.checkpoint_dir = resolve_against(base, text_or(training, "checkpoint_dir", DEFAULT_CHECKPOINT_DIR));
  cfg.save_every_epochs = read.count_or("save_every_epochs", cfg.save_every_epochs, 1);
  cfg.seed = read.count_or("seed", cfg.seed, 0, std::numeric_limits<std::int64_t>::max());
  cfg.gradient_accumulation_enabled = read.bool_or("gradient_accumulation_enabled", cfg.gradient_accumulation_enabled);
  cfg.gradient_accumulation_steps = read.count_or("gradient_accumulation_steps", cfg.gradient_accumulation_steps, ANY_COUNT);
  cfg.binary_pos_weight_cap = read.at_least_or("binary_pos_weight_cap", cfg.binary_pos_weight_cap, 1.0);
  cfg.mouse_huber_beta = read.at_least_or("mouse_huber_beta", cfg.mouse_huber_beta, 0.0);
  cfg.calibrate_binary_thresholds = read.bool_or("calibrate_binary_thresholds", cfg.calibrate_binary_thresholds);
  cfg.binary_threshold_beta = read.at_least_or("binary_threshold_beta", cfg.binary_threshold_beta, 0.0);
  cfg.binary_threshold_max_pred_rate_factor =
      read.at_least_or("binary_threshold_max_pred_rate_factor", cfg.binary_threshold_max_pred_rate_factor, 0.0);
  cfg.binary_threshold_max_pred_rate_floor =
      read.share_or("binary_threshold_max_pred_rate_floor", cfg.binary_threshold_max_pred_rate_floor, true);
  cfg.binary_threshold_min_precision =
      read.share_or("binary_threshold_min_precision", cfg.binary_threshold_min_precision, true);
  cfg.next_feature_loss_weight = read.real_or("next_feature_loss_weight", cfg.next_feature_loss_weight);
  cfg.inverse_dynamics_loss_weight = read.real_or("inverse_dynamics_loss_weight", cfg.inverse_dynamics_loss_weight);
  cfg.validation_fraction = read.real_or("validation_fraction", cfg.validation_fraction);
  cfg.validation_interval_steps = read.count_or("validation_interval_steps", cfg.validation_interval_steps, ANY_COUNT);
  return cfg;
}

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
  const std::string tier_id = tier_named(config);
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

  // A tier fills in everything but the datasets: the file itself must name them.
  const Json& own_data = require_block(raw, "data");
  if (!own_data.contains("dataset_dirs")) throw LookupError(missing_in("data", "dataset_dirs"));
  const bool on_tier = !tier_named(merged).empty();
  result.data = build_data(require_block(merged, "data"), base, on_tier);
  check_data(result.data);

  result.model = build_model(member_or(merged, "model", nullptr));

  result.training = build_training(require_block(merged, "training"), base, on_tier);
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
