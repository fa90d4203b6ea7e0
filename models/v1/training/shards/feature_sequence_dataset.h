#pragma once
// Training windows over a dataset's shard cache: fixed-length, left-padded runs of consecutive
// frames with the target action of every frame, read from memory-mapped shards.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "models/v1/training/shards/shard_reader.h"
#include "recorder/action_schema.h"
#include "recorder/keybinds.h"

namespace ldv::models::v1 {

inline constexpr int BASE_TEMPORAL_FEATURE_DIM = 2;
// 2, or 13 with the motion features.
int temporal_feature_dim(bool use_motion_features);

// The targets of one section over the rows of a window (or a batch of windows): `state` [.., width]
// for a key section; `nx`, `ny`, `move` [..] for a mouse or stick section. All float32.
struct SectionTargetTensors {
  std::string name;
  recorder::SectionKind kind = recorder::SectionKind::state;
  at::Tensor state;
  at::Tensor nx;
  at::Tensor ny;
  at::Tensor move;
};

// One window, or a batch of them stacked along a new leading axis.
struct TrainingItem {
  at::Tensor features;               // [T, 18816] float32, pad rows 0
  at::Tensor attention_mask;         // [T] int64
  at::Tensor target_weight;          // [T] float32
  at::Tensor present_target_weight;  // [T] float32
  std::vector<SectionTargetTensors> targets;          // section order
  std::vector<SectionTargetTensors> present_targets;  // section order
  at::Tensor temporal_features;      // [T, 2 or 13]; undefined when timing features are off
  at::Tensor capability_features;    // [T, S]; undefined without sections
};
using TrainingBatch = TrainingItem;

// Stacks items along a new leading axis; every item must come from data sets with the same layout.
TrainingBatch collate_items(const std::vector<TrainingItem>& items);

struct AnalogAction {
  float x = 0.0f;
  float y = 0.0f;
  bool move = false;
};

class ShardedFeatureSequenceDataset {
 public:
  // Opens the shard cache of `dataset_dir`, which must have been built with these keybinds.
  ShardedFeatureSequenceDataset(const std::filesystem::path& dataset_dir, const recorder::KeybindList& keybinds,
                                std::int64_t context_len, bool use_temporal_features = true,
                                bool use_motion_features = false, std::int64_t action_target_offset = 1,
                                std::optional<double> mouse_norm_abs_max_x = std::nullopt,
                                std::optional<double> mouse_norm_abs_max_y = std::nullopt);
  ~ShardedFeatureSequenceDataset();
  ShardedFeatureSequenceDataset(const ShardedFeatureSequenceDataset&) = delete;
  ShardedFeatureSequenceDataset& operator=(const ShardedFeatureSequenceDataset&) = delete;

  // Number of items (valid observation indices).
  std::int64_t size() const { return static_cast<std::int64_t>(valid_indices_.size()); }
  // The window ending at the k-th valid observation. LookupError outside [0, size()).
  TrainingItem get(std::int64_t k) const;
  // Tensors for `batch` windows (zero-filled, capabilities 1; feature rows are left to write_item) of this data set's layout, with a
  // leading batch axis; without one when `batch` is absent.
  TrainingItem allocate(std::optional<std::int64_t> batch) const;
  // Writes item k into row `slot` of tensors made by allocate(batch) (slot 0 of an unbatched one).
  // Plain loops, no tensor-library parallelism: this runs on loader workers.
  void write_item(std::int64_t k, TrainingItem& out, std::int64_t slot) const;

  // Per item: the sample weight of its target frame.
  std::vector<double> sample_weights() const;
  // Per item, in item order: the frame index of its target.
  std::vector<std::int64_t> iter_target_indices() const;
  double sample_weight_at(std::int64_t frame) const;
  // The stored 0/1 row of a key section at a frame.
  std::vector<std::uint8_t> state_action_at(std::size_t section, std::int64_t frame) const;
  AnalogAction analog_action_at(std::size_t section, std::int64_t frame) const;

  const std::filesystem::path& dataset_dir() const { return dataset_dir_; }
  const ShardManifest& manifest() const { return manifest_; }
  const std::vector<recorder::SectionTargetSpec>& sections() const { return sections_; }
  std::int64_t sample_count() const { return sample_count_; }
  std::int64_t context_len() const { return context_len_; }
  std::int64_t action_target_offset() const { return offset_; }
  bool use_temporal_features() const { return use_temporal_; }
  bool use_motion_features() const { return use_motion_; }
  const std::vector<std::int64_t>& valid_indices() const { return valid_indices_; }

  // Whether frame `target` may serve as the target of observation `observation`.
  bool valid_target_pair(std::int64_t observation, std::int64_t target) const;

 private:
  bool step_ok(std::int64_t observation, std::int64_t c) const;
  std::int64_t window_start(std::int64_t observation) const;
  void copy_features(std::int64_t first, std::int64_t last, float* out) const;
  void fill_targets(std::vector<SectionTargetTensors>& out, std::int64_t row, std::int64_t frame) const;
  void check_index(std::int64_t k) const;

  struct SectionArrays {
    std::vector<std::uint8_t> state;  // [N, width]
    std::vector<float> delta;         // [N, 2]
    std::vector<std::uint8_t> move;   // [N]
    std::int64_t width = 0;
  };

  std::filesystem::path dataset_dir_;
  ShardManifest manifest_;
  std::vector<recorder::SectionTargetSpec> sections_;
  std::int64_t context_len_ = 0;
  bool use_temporal_ = true;
  bool use_motion_ = false;
  std::int64_t offset_ = 1;
  std::int64_t sample_count_ = 0;
  QualityTiming timing_;

  std::vector<at::Tensor> features_;  // per shard, memory-mapped [n, 18816]
  std::vector<std::int64_t> sequence_id_;
  std::vector<float> time_;
  std::vector<float> weight_;
  std::vector<std::uint8_t> capabilities_;  // [N, S]
  std::vector<float> motion_;               // [N, 11], only with motion features
  std::vector<SectionArrays> actions_;
  std::vector<std::int64_t> valid_indices_;
};

}  // namespace ldv::models::v1
