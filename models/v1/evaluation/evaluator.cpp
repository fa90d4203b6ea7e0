#include "models/v1/evaluation/evaluator.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <set>

#include "common/errors.h"
#include "common/fs.h"
#include "models/v1/features/feature_file.h"
#include "models/v1/inference/action_outputs.h"
#include "models/v1/inference/checkpoint_counts.h"
#include "models/v1/inference/inference_keybinds.h"
#include "models/v1/inference/mouse_scales.h"
#include "models/v1/inference/thresholds.h"
#include "models/v1/model/model_config.h"
#include "models/v1/model/policy_model.h"
#include "models/v1/training/loop/device.h"
#include "models/v1/training/loop/model_state.h"
#include "models/v1/training/loop/trainer.h"
#include "models/v1/training/shards/data_loader.h"
#include "models/v1/training/shards/feature_sequence_dataset.h"

namespace ldv::models::v1 {
namespace fs = std::filesystem;

namespace {

const Json* member(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && !object.at(key).is_null() ? &object.at(key) : nullptr;
}

void say(const EvaluationOptions& options, const std::string& line) {
  if (options.status) options.status(line);
}

fs::path resolved(const fs::path& dir, const fs::path& base) {
  const fs::path full = dir.is_absolute() ? dir : base / dir;
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(full, error);
  return error ? full.lexically_normal() : canonical;
}

// The settings of the saved model that decide how its windows are built and its outputs read.
struct SavedModel {
  TransformerPolicyModel network{nullptr};
  recorder::KeybindList keybinds;
  BinaryThresholds thresholds;
  MouseNormScales scales;
  std::int64_t context_len = 1;
  bool use_temporal = false;
  bool use_motion = false;
  std::int64_t target_offset = 1;
  double validation_fraction = 0.1;
  std::vector<fs::path> dataset_dirs;  // resolved
  Json data = Json::object();
};

// Relative paths in a saved configuration are relative to the directory of the configuration it
// was trained from, usually the project root, while the model file may lie deeper (checkpoint and
// model folders). Without a given base: the model's directory or the nearest parent under which
// the relative dataset directories exist.
fs::path config_base_dir(const Json& config, const fs::path& model_file, const EvaluationOptions& options) {
  if (options.config_base_dir) return *options.config_base_dir;
  std::error_code error;
  fs::path start = fs::weakly_canonical(fs::absolute(model_file), error).parent_path();
  if (error) start = fs::absolute(model_file).parent_path();
  std::vector<fs::path> relative;
  if (const Json* data = member(config, "data")) {
    if (const Json* dirs = member(*data, "dataset_dirs"); dirs && dirs->is_array()) {
      for (const Json& dir : *dirs) {
        if (dir.is_string() && !fs::path(dir.get<std::string>()).is_absolute()) relative.emplace_back(dir.get<std::string>());
      }
    }
  }
  if (relative.empty()) return start;
  for (fs::path dir = start;; dir = dir.parent_path()) {
    const bool all_there = std::all_of(relative.begin(), relative.end(),
                                       [&](const fs::path& r) { return fs::is_directory(dir / r, error); });
    if (all_there) return dir;
    if (dir == dir.root_path() || dir.parent_path() == dir) break;
  }
  return start;
}

SavedModel load_saved_model(const fs::path& model_file, const EvaluationOptions& options, const c10::Device& device) {
  const io::ArchiveDict payload = io::load_checkpoint_payload(model_file, c10::kCPU, options.trust_roots,
                                                              options.trust_roots.has_value());
  const Json config = io::to_json(payload.at("config"));
  const fs::path base_dir = config_base_dir(config, model_file, options);
  SavedModel saved;
  if (const Json* data = member(config, "data"); data && data->is_object()) saved.data = *data;
  const Json model_block = member(config, "model") ? config.at("model") : Json::object();
  const ModelConfig model_config = ModelConfig::from_mapping(model_block);

  saved.keybinds = load_keybinds_from_training_config(config, base_dir);
  saved.thresholds = load_binary_thresholds(config, saved.keybinds);
  saved.scales = load_mouse_norm_scales(config, base_dir);
  saved.scales.x = sanitize_mouse_scale(saved.scales.x);
  saved.scales.y = sanitize_mouse_scale(saved.scales.y);

  // Windows are built the way the network was trained: its timing width says which timing
  // features it reads (0: none, 2: timing, more: timing and motion).
  saved.use_temporal = model_config.temporal_feature_dim > 0;
  saved.use_motion = model_config.temporal_feature_dim > BASE_TEMPORAL_FEATURE_DIM;
  saved.context_len = model_config.max_seq_len;
  if (const auto value = checkpoint_data_count(saved.data, "context_len")) saved.context_len = *value;
  if (saved.context_len <= 0 || saved.context_len > model_config.max_seq_len) {
    throw ValueError("context_len=" + std::to_string(saved.context_len) + " does not fit max_seq_len=" +
                     std::to_string(model_config.max_seq_len) + ".");
  }
  if (const auto value = checkpoint_data_count(saved.data, "action_target_offset")) saved.target_offset = *value;
  if (const Json* training = member(config, "training")) {
    if (const Json* value = member(*training, "validation_fraction"); value && value->is_number()) {
      saved.validation_fraction = value->get<double>();
    }
  }
  if (const Json* dirs = member(saved.data, "dataset_dirs"); dirs && dirs->is_array()) {
    for (const Json& dir : *dirs) {
      if (dir.is_string()) saved.dataset_dirs.push_back(resolved(fs::path(dir.get<std::string>()), base_dir));
    }
  }

  saved.network = build_policy_model(model_config, saved.keybinds);
  const io::ArchiveValue* state = payload.find("model_state");
  if (!state || !state->is_dict()) {
    throw ValueError("Checkpoint " + path_text(model_file) + " field 'model_state' must be a mapping.");
  }
  restore_model_state(*saved.network, *state);
  saved.network->to(device);
  saved.network->eval();
  return saved;
}

// Row `row` of a batch's outputs, with a leading axis of 1 as forward_last_step gives for one frame.
PolicyOutputs row_outputs(const PolicyOutputs& outputs, std::int64_t row) {
  PolicyOutputs out;
  const auto take = [row](const at::Tensor& t) { return t.defined() ? t.narrow(0, row, 1) : t; };
  for (const auto& [name, section] : outputs) {
    SectionOutputs part;
    part.kind = section.kind;
    part.logits = take(section.logits);
    part.move_logit = take(section.move_logit);
    part.delta = take(section.delta);
    out.sections.emplace_back(name, std::move(part));
  }
  return out;
}

struct DatasetPlan {
  fs::path dir;
  std::unique_ptr<ShardedFeatureSequenceDataset> data;
  std::int64_t first = 0;  // first item evaluated
  std::int64_t items = 0;
  bool validation = false;
};

}  // namespace

Json evaluate_model(const fs::path& model_file, const EvaluationOptions& options) {
  const c10::Device device = resolve_device(options.device, "inference");
  say(options, "Loading model " + path_text(model_file) + ".");
  SavedModel saved = load_saved_model(model_file, options, device);

  std::vector<fs::path> dirs;
  for (const auto& dir : options.dataset_dirs) dirs.push_back(resolved(dir, fs::current_path()));
  if (dirs.empty()) dirs = saved.dataset_dirs;
  if (dirs.empty()) throw ValueError("No datasets to evaluate.");
  const std::set<fs::path> own(saved.dataset_dirs.begin(), saved.dataset_dirs.end());

  EnsureFeaturesOptions features;
  features.keybinds = saved.keybinds;
  features.device = options.device;
  features.require_motion_features = saved.use_motion;
  features.features = options.features;
  features.status = options.status;
  if (const Json* value = member(saved.data, "feature_batch_size"); value && value->is_number_integer()) {
    features.batch_size = std::max(1, value->get<int>());
  }
  if (const Json* value = member(saved.data, "feature_dtype"); value && value->is_string()) {
    features.feature_dtype = value->get<std::string>();
  }
  if (const Json* value = member(saved.data, "shard_size"); value && value->is_number_integer()) {
    features.shard_size = value->get<std::int64_t>();
  }
  ensure_features(dirs, features);

  std::vector<DatasetPlan> plans;
  std::int64_t total = 0;
  for (const auto& dir : dirs) {
    DatasetPlan plan;
    plan.dir = dir;
    plan.data = std::make_unique<ShardedFeatureSequenceDataset>(dir, saved.keybinds, saved.context_len,
                                                                saved.use_temporal, saved.use_motion,
                                                                saved.target_offset, saved.scales.x, saved.scales.y);
    const std::int64_t n = plan.data->size();
    const std::int64_t held_out = validation_item_count(n, saved.validation_fraction);
    plan.validation = !options.all_frames && own.count(dir) > 0 && held_out > 0;
    plan.first = plan.validation ? n - held_out : 0;
    plan.items = n - plan.first;
    total += plan.items;
    plans.push_back(std::move(plan));
  }
  say(options, "Evaluating " + std::to_string(total) + " windows.");

  std::vector<EvaluationPair> pairs;
  pairs.reserve(static_cast<std::size_t>(total));
  Json datasets = Json::array();
  std::int64_t done = 0;
  const std::int64_t batch_size = std::max<std::int64_t>(1, options.batch_size);
  if (options.progress) options.progress(0, total);
  for (const auto& plan : plans) {
    const Json metadata = load_metadata(plan.dir);
    const std::vector<std::int64_t> targets = plan.data->iter_target_indices();
    const std::string dir_text = path_text(plan.dir);
    for (std::int64_t start = plan.first; start < plan.first + plan.items; start += batch_size) {
      const std::int64_t count = std::min(batch_size, plan.first + plan.items - start);
      TrainingBatch batch = plan.data->allocate(count);
      for (std::int64_t i = 0; i < count; ++i) plan.data->write_item(start + i, batch, i);
      const auto moved = [&](const at::Tensor& t) { return t.defined() ? t.to(device) : t; };
      PolicyOutputs outputs;
      {
        c10::InferenceMode inference;
        outputs = saved.network->forward_last_step(moved(batch.features), moved(batch.attention_mask),
                                                   moved(batch.temporal_features),
                                                   moved(batch.capability_features));
        for (auto& [name, section] : outputs.sections) {
          const auto to_cpu = [](at::Tensor& t) {
            if (t.defined()) t = t.to(at::kCPU);
          };
          to_cpu(section.logits);
          to_cpu(section.move_logit);
          to_cpu(section.delta);
        }
      }
      for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t target = targets[static_cast<std::size_t>(start + i)];
        const Json& sample = metadata.at(static_cast<std::size_t>(target));
        EvaluationPair pair;
        pair.dataset = dir_text;
        pair.frame = target;
        pair.recorded = sample.is_object() && sample.contains("action") ? sample.at("action") : Json::object();
        pair.predicted = outputs_to_action_token(row_outputs(outputs, i), saved.keybinds, DEFAULT_BINARY_THRESHOLD,
                                                 saved.thresholds, saved.scales);
        pairs.push_back(std::move(pair));
      }
      done += count;
      if (options.progress) options.progress(done, total);
    }
    datasets.push_back({{"dir", dir_text},
                        {"scope", plan.validation ? "validation" : "all"},
                        {"items", plan.data->size()},
                        {"evaluated", plan.items}});
  }

  ReportOptions report_options;
  report_options.timeline_frames = options.timeline_frames;
  report_options.mouse_scales = saved.scales;
  Json report = {{"format", "ldv-evaluation"},
                 {"version", 1},
                 {"model", path_text(model_file)},
                 {"datasets", std::move(datasets)},
                 {"action_target_offset", saved.target_offset},
                 {"thresholds", binary_thresholds_to_json(saved.thresholds)}};
  const Json metrics = compute_evaluation_report(pairs, saved.keybinds, saved.thresholds, report_options);
  for (const auto& [key, value] : metrics.items()) report[key] = value;
  return report;
}

void write_evaluation_files(const Json& report, const fs::path& json_path, const fs::path& html_path) {
  if (!json_path.empty()) write_file_atomic(json_path, report_to_json(report));
  if (!html_path.empty()) write_file_atomic(html_path, report_to_html(report));
}

}  // namespace ldv::models::v1
