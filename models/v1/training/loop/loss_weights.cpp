#include "models/v1/training/loop/loss_weights.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/fs.h"
#include "recorder/action_schema.h"

namespace ldv::models::v1 {
namespace {

// Weighted counts of one positive class: every target frame adds its weight to `total`, and to
// `positives` when the key is held or the section moves.
struct ClassCount {
  double total = 0.0;
  double positives = 0.0;

  void add(double weight, bool positive) {
    total += weight;
    if (positive) positives += weight;
  }
};

double pos_weight(const ClassCount& count, double cap) {
  if (count.positives <= 0.0) return 1.0;
  const double negatives = std::max(0.0, count.total - count.positives);
  return std::clamp(negatives / std::max(count.positives, 1e-6), MIN_POS_WEIGHT, cap);
}

at::Tensor weight_tensor(const std::vector<ClassCount>& counts, double cap) {
  at::Tensor out = at::empty({static_cast<std::int64_t>(counts.size())}, at::kFloat);
  float* data = out.data_ptr<float>();
  for (std::size_t i = 0; i < counts.size(); ++i) data[i] = static_cast<float>(pos_weight(counts[i], cap));
  return out;
}

std::string dataset_name(const std::filesystem::path& dir) {
  const std::filesystem::path name = dir.filename();
  return path_text(name.empty() ? dir.parent_path().filename() : name);
}

}  // namespace

LossWeights build_loss_weights(const TrainingConfig& config, const StatusCallback& status,
                               const ControlCallback& control) {
  const std::vector<recorder::SectionTargetSpec> specs =
      config.keybinds.empty() ? std::vector<recorder::SectionTargetSpec>{} : recorder::build_section_specs(config.keybinds);
  // Per section: one count per key (binary) or a single move count (analog).
  std::vector<std::vector<ClassCount>> counts;
  for (const auto& spec : specs) {
    const bool binary = spec.kind == recorder::SectionKind::state;
    counts.emplace_back(binary ? static_cast<std::size_t>(spec.width.value_or(0)) : 1u);
  }

  emit_status("[loss-weights] scanning targets for class weights.", status);
  const auto& dirs = config.data.dataset_dirs;
  const bool squared = config.data.balance_samples;
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    const std::string name = dataset_name(dirs[d]);
    emit_status("[loss-weights] loading " + name + " (" + std::to_string(d + 1) + "/" + std::to_string(dirs.size()) +
                    ").",
                status);
    const ShardedFeatureSequenceDataset dataset(dirs[d], config.keybinds, 1, /*use_temporal_features=*/false,
                                                /*use_motion_features=*/false, config.data.action_target_offset,
                                                config.model.mouse_norm_abs_max_x, config.model.mouse_norm_abs_max_y);
    const std::vector<std::int64_t> targets = dataset.iter_target_indices();
    const auto total = static_cast<std::int64_t>(targets.size());
    const std::int64_t report_every = std::max<std::int64_t>(1, total / 10);
    for (std::int64_t c = 1; c <= total; ++c) {
      const std::int64_t frame = targets[static_cast<std::size_t>(c - 1)];
      double weight = dataset.sample_weight_at(frame);
      if (squared) weight *= weight;
      for (std::size_t s = 0; s < specs.size(); ++s) {
        if (specs[s].kind == recorder::SectionKind::state) {
          const std::vector<std::uint8_t> row = dataset.state_action_at(s, frame);
          const std::size_t keys = std::min(row.size(), counts[s].size());
          for (std::size_t k = 0; k < keys; ++k) counts[s][k].add(weight, row[k] == 1);
        } else {
          counts[s][0].add(weight, dataset.analog_action_at(s, frame).move);
        }
      }
      if (c == 1 || c == total || c % report_every == 0) {
        emit_status("[loss-weights] " + name + ": " + std::to_string(c) + "/" + std::to_string(total) +
                        " targets scanned.",
                    status);
        if (control) control(std::nullopt);
      } else if (c % LOSS_WEIGHT_CONTROL_EVERY == 0) {
        if (control) control(std::nullopt);
      }
    }
  }

  const double cap = std::max(1.0, config.training.binary_pos_weight_cap);
  LossWeights weights;
  for (std::size_t s = 0; s < specs.size(); ++s) {
    auto& target = specs[s].kind == recorder::SectionKind::state ? weights.binary_pos_weight
                                                                  : weights.analog_move_pos_weight;
    target[specs[s].section_name] = weight_tensor(counts[s], cap);
  }
  emit_status("[loss-weights] class weight scan complete.", status);
  return weights;
}

}  // namespace ldv::models::v1
