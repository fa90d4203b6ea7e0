#pragma once
// A saved model playing live: checkpoint -> network and feature extractor, then one action token
// per captured frame from a rolling, left-padded window of recent frames, as in training.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "common/json.h"
#include "models/v1/features/backbone_precision.h"
#include "models/v1/features/frozen_feature_extractor.h"
#include "models/v1/inference/thresholds.h"
#include "models/v1/model/policy_model.h"
#include "recorder/action_codec.h"
#include "recorder/cursor_overlay.h"
#include "recorder/image/image.h"
#include "recorder/keybinds.h"

namespace ldv::models::v1 {

struct LiveRuntimeOptions {
  std::optional<std::filesystem::path> config_base_dir;  // default: the checkpoint's directory
  std::optional<std::int64_t> max_mouse_delta_per_frame;
  std::optional<Json> binary_thresholds;  // used instead of the checkpoint's when given
  std::function<void(const std::string&)> status;
  // Builds the frozen feature extractor; default: the shared one (weights from the Hub cache,
  // downloaded once). Tests may hand in one built from local files.
  std::function<std::unique_ptr<FrozenFeatureExtractor>(const std::function<void(const std::string&)>&)>
      make_extractor;
  // The backbone's number format for this session, chosen once after the extractor is built.
  BackbonePrecisionSetting backbone_precision = BackbonePrecisionSetting::Auto;
  // Test hooks for that choice: the processor's flags and the timing of both formats (default:
  // /proc/cpuinfo and a few forwards of the extractor's backbone). on_cpu follows the device.
  PrecisionProbe precision_probe;
};

class LiveInferenceRuntime {
 public:
  // Loads the saved model (safe load), checks the keybinds against the trained ones and builds
  // network, extractor and codec on `device`.
  static std::unique_ptr<LiveInferenceRuntime> from_checkpoint(const std::filesystem::path& checkpoint,
                                                               const recorder::KeybindList& keybinds,
                                                               const c10::Device& device,
                                                               LiveRuntimeOptions options = {});

  // One frame -> the action token (sections in keybind order). Updates last_prediction_scores.
  Json predict_action_token(const image::Image& image, double threshold = 0.5,
                            const std::optional<Json>& thresholds = std::nullopt,
                            std::optional<recorder::NormalizedPoint> cursor = std::nullopt,
                            std::optional<double> frame_interval = std::nullopt,
                            const std::optional<std::map<std::string, bool>>& capabilities = std::nullopt);

  void reset_history();
  bool ui_active() const;
  void set_virtual_cursor(double x, double y);
  bool update_ui_from_executed(const Json& executed_actions) const { (void)executed_actions; return ui_active(); }

  TransformerPolicyModel& model() { return model_; }
  FrozenFeatureExtractor& feature_extractor() { return *extractor_; }
  recorder::ActionCodec& codec() { return codec_; }
  const recorder::KeybindList& keybinds() const { return keybinds_; }
  std::int64_t context_len() const { return context_len_; }
  const c10::Device& device() const { return device_; }
  double mouse_norm_abs_max_x() const { return scale_x_; }
  double mouse_norm_abs_max_y() const { return scale_y_; }
  std::optional<std::int64_t> max_mouse_delta_per_frame() const { return max_mouse_delta_; }
  const BinaryThresholds& binary_thresholds() const { return thresholds_; }
  bool use_motion_features() const { return use_motion_; }
  bool has_quality_timing() const { return has_quality_timing_; }
  std::optional<double> max_gap() const { return max_gap_; }
  // Seconds between the training data's frames (the datasets' median interval), when stored.
  std::optional<double> training_frame_interval() const { return training_frame_interval_; }
  const Json& last_prediction_scores() const { return last_scores_; }
  // The backbone's number format and why ("features: bf16 (native)").
  const PrecisionChoice& feature_precision() const { return feature_precision_; }
  std::size_t history_size() const { return features_.size(); }
  // Hook for tests and benchmarks: the feature of a frame (the extractor by default).
  std::function<at::Tensor(const image::Image&)> feature_function;

 private:
  LiveInferenceRuntime(TransformerPolicyModel model, recorder::KeybindList keybinds, c10::Device device);

  TransformerPolicyModel model_;
  std::unique_ptr<FrozenFeatureExtractor> extractor_;
  recorder::ActionCodec codec_;
  recorder::KeybindList keybinds_;
  c10::Device device_;
  std::int64_t context_len_ = 1;
  double scale_x_ = 400.0;
  double scale_y_ = 400.0;
  std::optional<std::int64_t> max_mouse_delta_;
  BinaryThresholds thresholds_;
  bool use_motion_ = false;
  bool has_quality_timing_ = false;
  std::optional<double> max_gap_;
  std::optional<double> training_frame_interval_;
  PrecisionChoice feature_precision_{BackbonePrecision::Fp32, "forced", std::nullopt};

  std::deque<at::Tensor> features_;
  std::deque<std::vector<float>> timing_;
  std::deque<std::vector<float>> capabilities_;
  recorder::NormalizedPoint virtual_cursor_{0.5, 0.5};
  std::optional<std::chrono::steady_clock::time_point> last_prediction_;
  std::optional<image::Image> previous_frame_;
  Json last_scores_ = Json::object();
};

}  // namespace ldv::models::v1
