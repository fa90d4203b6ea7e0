#include "models/v1/inference/live_runtime.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cmath>
#include <cstdio>

#include "common/errors.h"
#include "common/fs.h"
#include "game_input/cursor_visibility.h"
#include "models/io/checkpoint_reader.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/inference/action_outputs.h"
#include "models/v1/inference/checkpoint_counts.h"
#include "models/v1/inference/inference_keybinds.h"
#include "models/v1/inference/mouse_scales.h"
#include "models/v1/inference/thresholds.h"
#include "models/v1/model/model_config.h"
#include "models/v1/training/loop/model_state.h"
#include "models/v1/training/shards/motion_features.h"
#include "recorder/image/resample.h"

namespace ldv::models::v1 {
namespace fs = std::filesystem;

namespace {

const Json* member(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && !object.at(key).is_null() ? &object.at(key) : nullptr;
}

}  // namespace

LiveInferenceRuntime::LiveInferenceRuntime(TransformerPolicyModel model, recorder::KeybindList keybinds,
                                           c10::Device device)
    : model_(std::move(model)), keybinds_(std::move(keybinds)), device_(device) {}

std::unique_ptr<LiveInferenceRuntime> LiveInferenceRuntime::from_checkpoint(const fs::path& checkpoint,
                                                                             const recorder::KeybindList& keybinds,
                                                                             const c10::Device& device,
                                                                             LiveRuntimeOptions options) {
  const io::ArchiveDict payload = io::load_checkpoint_payload(checkpoint, c10::kCPU);
  const Json config = io::to_json(payload.at("config"));
  const Json empty = Json::object();
  const Json& data = member(config, "data") ? config.at("data") : empty;
  const Json& model_block = member(config, "model") ? config.at("model") : empty;
  ModelConfig model_config = ModelConfig::from_mapping(model_block);

  // The trained action space must still fit the keys the user wants to play with.
  const fs::path base_dir = options.config_base_dir.value_or(checkpoint.parent_path());
  validate_inference_keybinds(load_keybinds_from_training_config(config, base_dir), keybinds);

  bool use_motion = model_config.temporal_feature_dim > 2;
  if (const Json* flag = member(data, "use_motion_features")) use_motion = python_truthy(*flag);
  const std::int64_t context_len = checkpoint_context_len(data, model_config.max_seq_len);

  TransformerPolicyModel model = build_policy_model(model_config, keybinds);
  const io::ArchiveValue* state = payload.find("model_state");
  if (!state || !state->is_dict()) {
    throw ValueError("Checkpoint " + path_text(checkpoint) + " field 'model_state' must be a mapping.");
  }
  if (model_config.next_feature_prediction && !state->as_dict().contains("next_feature_target.projection")) {
    throw ValueError("Checkpoint " + path_text(checkpoint) +
                     " is missing required buffer 'next_feature_target.projection' for next-feature prediction.");
  }
  restore_model_state(*model, *state);
  model->to(device);
  model->eval();

  std::unique_ptr<LiveInferenceRuntime> runtime(new LiveInferenceRuntime(std::move(model), keybinds, device));
  runtime->context_len_ = context_len;
  runtime->use_motion_ = use_motion;
  const MouseNormScales scales = load_mouse_norm_scales(config, base_dir);
  const double scale_x = scales.x;
  const double scale_y = scales.y;
  runtime->scale_x_ = std::isfinite(scale_x) && scale_x > 0 ? scale_x : 400.0;
  runtime->scale_y_ = std::isfinite(scale_y) && scale_y > 0 ? scale_y : 400.0;
  if (options.max_mouse_delta_per_frame && *options.max_mouse_delta_per_frame > 0) {
    runtime->max_mouse_delta_ = options.max_mouse_delta_per_frame;
  }
  if (const Json* gap = member(data, "max_gap"); gap && gap->is_number()) {
    const double value = gap->get<double>();
    if (std::isfinite(value) && value > 0) runtime->max_gap_ = value;
  }
  if (const Json* flag = member(data, "has_quality_timing")) runtime->has_quality_timing_ = python_truthy(*flag);
  if (const Json* dt = member(data, "median_dt"); dt && dt->is_number()) {
    const double value = dt->get<double>();
    if (std::isfinite(value) && value > 0) runtime->training_frame_interval_ = value;
  }
  runtime->thresholds_ = options.binary_thresholds ? normalize_binary_thresholds(*options.binary_thresholds, keybinds)
                                                   : load_binary_thresholds(config, keybinds);

  runtime->extractor_ = options.make_extractor ? options.make_extractor(options.status)
                                               : std::make_unique<FrozenFeatureExtractor>(options.status);
  runtime->extractor_->to(device);
  DinoV3Backbone& backbone = runtime->extractor_->backbone();
  PrecisionProbe probe = options.precision_probe;
  probe.on_cpu = device.is_cpu();
  const auto status = options.status;
  if (!probe.measure) probe.measure = [&backbone] { return measure_backbone_precisions(backbone); };
  probe.measure = [measure = std::move(probe.measure), status] {
    if (status) status("Timing the visual feature model in fp32 and bf16.");
    const PrecisionTimings timings = measure();
    if (status) {
      char line[128];
      std::snprintf(line, sizeof line, "Visual feature model per frame: fp32 %.1f ms, bf16 %.1f ms.", timings.fp32_ms,
                    timings.bf16_ms);
      status(line);
    }
    return timings;
  };
  runtime->feature_precision_ = choose_backbone_precision(options.backbone_precision, probe);
  // Converts the weights once; float32 drops the copies the timing made.
  backbone.set_precision(runtime->feature_precision_.precision);
  runtime->codec_ = recorder::ActionCodec(keybinds, runtime->scale_x_, runtime->scale_y_);
  return runtime;
}

void LiveInferenceRuntime::reset_history() {
  features_.clear();
  timing_.clear();
  capabilities_.clear();
  last_prediction_.reset();
  previous_frame_.reset();
  last_scores_ = Json::object();
  codec_.reset_state();
}

bool LiveInferenceRuntime::ui_active() const {
  return input::is_system_cursor_visible() == input::CursorVisibility::visible;
}

void LiveInferenceRuntime::set_virtual_cursor(double x, double y) {
  virtual_cursor_ = {std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)};
}

Json LiveInferenceRuntime::predict_action_token(const image::Image& input, double threshold,
                                                const std::optional<Json>& thresholds,
                                                std::optional<recorder::NormalizedPoint> cursor,
                                                std::optional<double> frame_interval,
                                                const std::optional<std::map<std::string, bool>>& capabilities) {
  c10::InferenceMode inference;
  image::Image frame = image::to_rgb(input);
  if (frame.width() != 224 || frame.height() != 224) frame = image::resize(frame, 224, 224, image::Filter::Lanczos);
  if (ui_active()) recorder::draw_cursor_marker(frame, cursor.value_or(virtual_cursor_));

  at::Tensor feature;
  if (feature_function) {
    feature = feature_function(frame);
  } else {
    feature = (*extractor_)(extractor_->transforms(frame).unsqueeze(0));
  }
  feature = feature.reshape({-1}).to(c10::kCPU, at::kFloat);
  if (feature.numel() != model_->config.feature_dim) {
    throw ValueError("Feature extractor produced " + std::to_string(feature.numel()) + " features, but the model expects " +
                     std::to_string(model_->config.feature_dim) + ".");
  }

  std::vector<float> motion;
  if (use_motion_) {
    const MotionFeatures values = image_motion_features(previous_frame_ ? &*previous_frame_ : nullptr, frame);
    motion.assign(values.begin(), values.end());
    previous_frame_ = frame;
  }

  const auto now = std::chrono::steady_clock::now();
  const double observed = last_prediction_ ? std::max(0.0, std::chrono::duration<double>(now - *last_prediction_).count())
                                           : 0.0;
  const double dt = frame_interval ? std::max(0.0, *frame_interval) : observed;
  last_prediction_ = now;

  const auto T = static_cast<std::size_t>(context_len_);
  auto push = [T](auto& history, auto value) {
    history.push_back(std::move(value));
    while (history.size() > T) history.pop_front();
  };
  push(features_, feature);
  std::vector<float> timing = {static_cast<float>(std::log1p(dt)),
                               has_quality_timing_ && max_gap_ && dt > *max_gap_ ? 1.0f : 0.0f};
  timing.insert(timing.end(), motion.begin(), motion.end());
  push(timing_, std::move(timing));
  const std::int64_t N = model_->config.capability_feature_dim;
  if (N > 0) {
    std::vector<float> row(static_cast<std::size_t>(N), 1.0f);
    if (capabilities) {
      for (std::int64_t i = 0; i < N && i < static_cast<std::int64_t>(keybinds_.size()); ++i) {
        const auto found = capabilities->find(keybinds_[static_cast<std::size_t>(i)].section_name);
        if (found != capabilities->end()) row[static_cast<std::size_t>(i)] = found->second ? 1.0f : 0.0f;
      }
    }
    push(capabilities_, std::move(row));
  }

  // The window: history rows at the end, pad rows before them.
  if (features_.empty()) throw ValueError("Cannot build inference context without at least one frame.");
  const std::int64_t held = static_cast<std::int64_t>(features_.size());
  const std::int64_t pad = context_len_ - held;
  at::Tensor window = at::zeros({1, context_len_, model_->config.feature_dim});
  at::Tensor mask = at::zeros({1, context_len_}, at::kLong);
  for (std::int64_t i = 0; i < held; ++i) {
    window[0][pad + i].copy_(features_[static_cast<std::size_t>(i)]);
    mask[0][pad + i] = 1;
  }
  at::Tensor temporal;
  const std::int64_t M = model_->config.temporal_feature_dim;
  if (M > 0) {
    temporal = at::zeros({1, context_len_, M});
    float* data = temporal.data_ptr<float>();
    for (std::int64_t i = 0; i < held; ++i) {
      const auto& row = timing_[static_cast<std::size_t>(i)];
      const std::int64_t count = std::min<std::int64_t>(M, static_cast<std::int64_t>(row.size()));
      std::copy_n(row.begin(), count, data + (pad + i) * M);
    }
  }
  at::Tensor capability;
  if (N > 0) {
    capability = at::ones({1, context_len_, N});
    float* data = capability.data_ptr<float>();
    for (std::int64_t i = 0; i < held; ++i) {
      const auto& row = capabilities_[static_cast<std::size_t>(i)];
      std::copy_n(row.begin(), N, data + (pad + i) * N);
    }
  }
  const auto moved = [&](const at::Tensor& t) { return t.defined() ? t.to(device_) : t; };
  const PolicyOutputs outputs = model_->forward_last_step(moved(window), moved(mask), moved(temporal), moved(capability));

  last_scores_ = outputs_to_prediction_scores(outputs, keybinds_, scale_x_, scale_y_);
  if (thresholds) return outputs_to_action_token(outputs, keybinds_, threshold, *thresholds, scale_x_, scale_y_);
  return outputs_to_action_token(outputs, keybinds_, threshold, thresholds_, MouseNormScales{scale_x_, scale_y_});
}

}  // namespace ldv::models::v1
