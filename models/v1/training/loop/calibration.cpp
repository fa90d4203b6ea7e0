#include "models/v1/training/loop/calibration.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "models/v1/training/loop/device.h"
#include "models/v1/training/loop/trainer.h"
#include "recorder/action_schema.h"

namespace ldv::models::v1 {
namespace {

// Puts the model back in training mode when it was training, however the pass ends.
class ModeRestorer {
 public:
  explicit ModeRestorer(TransformerPolicyModel& model) : model_(model), was_training_(model->is_training()) {}
  ~ModeRestorer() {
    if (was_training_) model_->train();
  }
  ModeRestorer(const ModeRestorer&) = delete;
  ModeRestorer& operator=(const ModeRestorer&) = delete;

 private:
  TransformerPolicyModel& model_;
  bool was_training_;
};

// Calibration lines are meant for the screen; the command line does not print them.
void say(const std::string& line, const StatusCallback& status) {
  if (status) status(line);
}

struct BinarySection {
  std::string name;
  const recorder::KeybindSection* keybinds = nullptr;
  std::vector<at::Tensor> logits;   // per batch [B, keys]
  std::vector<at::Tensor> targets;  // per batch [B, keys]
};

std::vector<BinarySection> binary_sections(const TrainingConfig& config) {
  std::vector<BinarySection> out;
  if (config.keybinds.empty()) return out;
  const auto specs = recorder::build_section_specs(config.keybinds);
  for (std::size_t s = 0; s < specs.size(); ++s) {
    if (specs[s].kind != recorder::SectionKind::state) continue;
    BinarySection section;
    section.name = specs[s].section_name;
    section.keybinds = &config.keybinds[s];
    out.push_back(std::move(section));
  }
  return out;
}

const SectionTargetTensors& section_targets(const TrainingBatch& batch, const std::string& name) {
  for (const auto& targets : batch.targets) {
    if (targets.name == name) return targets;
  }
  throw LookupError("No targets for section '" + name + "'.");
}

std::vector<double> column(const at::Tensor& matrix, std::int64_t j) {
  const at::Tensor values = matrix.select(1, j).to(at::kDouble).contiguous();
  const double* data = values.data_ptr<double>();
  return {data, data + values.numel()};
}

std::string key_name(const recorder::KeybindSection& section, std::size_t j) {
  const std::string name = j < section.keys.size() ? trim(section.keys[j].name) : std::string();
  return name.empty() ? "Key " + std::to_string(j + 1) : name;
}

}  // namespace

std::unique_ptr<FeatureBatchLoader> build_calibration_loader(const TrainingConfig& config) {
  LoaderSettings settings = training_loader_settings(config);
  settings.balance_samples = false;
  // A fresh subset per calibration, still reproducible from the run's seed.
  settings.seed = training_rng()();
  return make_dataloader(config.data.dataset_dirs, config.keybinds, settings);
}

std::int64_t calibration_batch_count(std::int64_t available, std::int64_t batch_size) {
  return std::min(available, std::max<std::int64_t>(1, CALIBRATION_MAX_SAMPLES / std::max<std::int64_t>(1, batch_size)));
}

BinaryThresholdCalibration calibrate_binary_thresholds(TransformerPolicyModel& model, const TrainingConfig& config,
                                                       const c10::Device& device, const StatusCallback& status,
                                                       const CountProgressCallback& progress) {
  std::vector<BinarySection> sections = binary_sections(config);
  if (sections.empty()) return {};
  const std::unique_ptr<FeatureBatchLoader> loader = build_calibration_loader(config);
  const auto available = static_cast<std::int64_t>(loader->num_batches());
  if (available == 0) return {};
  const std::int64_t batches = calibration_batch_count(available, loader->batch_size());
  say("[calibration] collecting logits: " + std::to_string(batches) + " batches (~" +
          with_thousands(batches * loader->batch_size()) + " samples).",
      status);

  {
    ModeRestorer restore(model);
    model->eval();
    at::NoGradGuard no_grad;
    loader->start_epoch();
    for (std::int64_t i = 1; i <= batches; ++i) {
      const auto next = loader->next();
      if (!next) break;
      const TrainingBatch batch = batch_to_device(*next, device);
      const PolicyOutputs outputs = model->forward_last_step(batch.features, batch.attention_mask,
                                                             batch.temporal_features, batch.capability_features);
      const std::int64_t rows = batch.features.size(0);
      const at::Tensor last = last_valid_index(batch.attention_mask, rows, batch.features.size(1), device);
      const at::Tensor row_index = at::arange(rows, last.options());
      for (auto& section : sections) {
        section.logits.push_back(outputs.at(section.name).logits.detach().to(at::kCPU, at::kFloat));
        const at::Tensor& state = section_targets(batch, section.name).state;
        section.targets.push_back(state.index({row_index, last}).to(at::kCPU, at::kFloat));
      }
      if (progress) progress(i, batches);
    }
  }

  const auto& training = config.training;
  BinaryThresholdCalibration calibration;
  for (const auto& section : sections) {
    if (section.logits.empty()) continue;
    const at::Tensor probabilities = at::sigmoid(at::cat(section.logits, 0));
    const at::Tensor targets = at::cat(section.targets, 0);
    BinarySectionCalibration result;
    result.section = section.name;
    for (std::int64_t j = 0; j < probabilities.size(1); ++j) {
      const std::vector<double> p = column(probabilities, j);
      const std::vector<double> t = column(targets, j);
      BinaryThresholdStats stats = select_binary_threshold(
          p, t, training.binary_threshold_beta, training.binary_threshold_max_pred_rate_factor,
          training.binary_threshold_max_pred_rate_floor, training.binary_threshold_min_precision);
      const std::string name = key_name(*section.keybinds, static_cast<std::size_t>(j));
      say("[calibration] " + section.name + "/" + name + ": threshold=" + format_fixed(stats.threshold, 3) +
              ", precision=" + format_fixed(stats.precision, 3) + ", recall=" + format_fixed(stats.recall, 3) +
              ", pred_rate=" + format_fixed(stats.predicted_rate, 3) + ", quality=" + stats.quality,
          status);
      result.key_names.push_back(name);
      result.stats.push_back(std::move(stats));
    }
    calibration.sections.push_back(std::move(result));
  }
  return calibration;
}

Json maybe_apply_binary_threshold_calibration(const Json& raw, TransformerPolicyModel& model,
                                              const TrainingConfig& config, const c10::Device& device,
                                              const StatusCallback& status, const CountProgressCallback& progress) {
  if (!config.training.calibrate_binary_thresholds) return raw;
  return apply_binary_threshold_calibration(raw, calibrate_binary_thresholds(model, config, device, status, progress));
}

}  // namespace ldv::models::v1
