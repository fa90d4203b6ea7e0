#include "models/v1/training/shards/feature_sequence_dataset.h"

#include <ATen/ATen.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/errors.h"
#include "common/fs.h"
#include "models/io/npy.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/training/shards/action_targets.h"
#include "models/v1/training/shards/shard_constants.h"

namespace ldv::models::v1 {
namespace fs = std::filesystem;
using recorder::SectionKind;

int temporal_feature_dim(bool use_motion_features) {
  return BASE_TEMPORAL_FEATURE_DIM + (use_motion_features ? MOTION_FEATURE_DIM : 0);
}

namespace {

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  if (shape.size() == 1) text += ",";
  return text + ")";
}

// Opens one shard array and checks its element type and shape against the manifest.
at::Tensor open_array(const fs::path& path, at::ScalarType dtype, const std::vector<std::int64_t>& shape) {
  if (!fs::is_regular_file(path)) throw FileNotFoundError("Shard array not found: " + path_text(path));
  at::Tensor tensor = io::load_npy_mapped(path);
  const std::vector<std::int64_t> actual(tensor.sizes().begin(), tensor.sizes().end());
  if (tensor.scalar_type() != dtype || actual != shape) {
    throw ValueError("Shard array " + path_text(path) + " holds " + std::string(c10::toString(tensor.scalar_type())) +
                     " " + shape_text(actual) + "; expected " + std::string(c10::toString(dtype)) + " " +
                     shape_text(shape) + ". Rebuild the shards.");
  }
  return tensor;
}

template <typename T>
void append(std::vector<T>& out, const at::Tensor& tensor) {
  const auto* data = static_cast<const T*>(tensor.data_ptr());
  out.insert(out.end(), data, data + tensor.numel());
}

void check_scale(const char* name, const std::optional<double>& value) {
  if (value && !(std::isfinite(*value) && *value > 0.0)) {
    throw ValueError(std::string(name) + " must be a positive finite value, got " + format_float(*value) + ".");
  }
}

// IEEE half to single precision. The hardware instruction when the processor has it; otherwise
// the exact bit manipulation of c10::Half.
#if defined(__x86_64__)
__attribute__((target("f16c"))) void half_to_float_f16c(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(c10::Half(in[i], c10::Half::from_bits()));
}

#endif

void half_to_float(const std::uint16_t* in, float* out, std::size_t n) {
#if defined(__x86_64__)
  static const bool has_f16c = __builtin_cpu_supports("f16c");
  if (has_f16c) {
    half_to_float_f16c(in, out, n);
    return;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(c10::Half(in[i], c10::Half::from_bits()));
}

}  // namespace

ShardedFeatureSequenceDataset::ShardedFeatureSequenceDataset(const fs::path& dataset_dir,
                                                             const recorder::KeybindList& keybinds,
                                                             std::int64_t context_len, bool use_temporal_features,
                                                             bool use_motion_features, std::int64_t action_target_offset,
                                                             std::optional<double> mouse_norm_abs_max_x,
                                                             std::optional<double> mouse_norm_abs_max_y)
    : dataset_dir_(dataset_dir),
      context_len_(context_len),
      use_temporal_(use_temporal_features),
      use_motion_(use_motion_features),
      offset_(action_target_offset) {
  if (context_len <= 0) throw ValueError("context_len must be positive, got " + std::to_string(context_len) + ".");
  if (action_target_offset < 0) {
    throw ValueError("action_target_offset must be non-negative, got " + std::to_string(action_target_offset) + ".");
  }
  check_scale("mouse_norm_abs_max_x", mouse_norm_abs_max_x);
  check_scale("mouse_norm_abs_max_y", mouse_norm_abs_max_y);
  (void)load_action_token_metadata(dataset_dir);  // a broken action_meta.json is refused here

  manifest_ = ShardManifest::load(dataset_dir);
  const std::string dir = path_text(dataset_dir);
  if (manifest_.image_paths_mode()) {
    throw ValueError("Dataset " + dir +
                     ": shards were built for removed trainable feature extraction. Rebuild shards to store "
                     "precomputed features.");
  }
  if (manifest_.keybind_schema_hash() != recorder::keybind_schema_hash(keybinds)) {
    throw ValueError("Feature shards for " + dir + " were built with a different keybind schema.");
  }
  if (use_motion_) {
    if (manifest_.visual_aux_format_version() != std::optional<std::int64_t>(VISUAL_AUX_FORMAT_VERSION)) {
      throw ValueError("Dataset " + dir +
                       ": visual auxiliary shards are missing or outdated. Rebuild shards with "
                       "recompute_features=true or enable the requested visual aux features before shard "
                       "generation.");
    }
    Json names = Json::array();
    for (auto name : MOTION_FEATURE_NAMES) names.push_back(std::string(name));
    if (manifest_.motion_feature_names() != names) {
      throw ValueError("Dataset " + dir + ": motion feature schema is incompatible.");
    }
  }
  if (manifest_.feature_dim() != FEATURE_DIM) {
    throw ValueError("Feature shards for " + dir + " hold features of width " +
                     std::to_string(manifest_.feature_dim()) + "; expected " + std::to_string(FEATURE_DIM) +
                     ". Rebuild the shards.");
  }

  sections_ = recorder::build_section_specs(keybinds);
  sample_count_ = manifest_.sample_count();
  timing_ = manifest_.timing();
  const auto S = static_cast<std::int64_t>(sections_.size());
  const at::ScalarType feature_type = manifest_.feature_dtype() == "float32" ? at::kFloat : at::kHalf;
  actions_.resize(sections_.size());
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    actions_[s].width = sections_[s].kind == SectionKind::state ? sections_[s].width.value_or(0) : 0;
  }

  for (const ShardEntry& shard : manifest_.shards()) {
    const fs::path root = manifest_.root() / shard.name;
    const std::int64_t n = shard.length;
    features_.push_back(open_array(root / "features.npy", feature_type, {n, FEATURE_DIM}));
    append(sequence_id_, open_array(root / "sequence_id.npy", at::kLong, {n}));
    append(time_, open_array(root / "time_since_prev_kept.npy", at::kFloat, {n}));
    append(weight_, open_array(root / "sample_weight.npy", at::kFloat, {n}));
    append(capabilities_, open_array(root / "capabilities.npy", at::kByte, {n, S}));
    if (use_motion_) append(motion_, open_array(root / "motion_features.npy", at::kFloat, {n, MOTION_FEATURE_DIM}));
    for (std::size_t s = 0; s < sections_.size(); ++s) {
      const auto index = static_cast<std::int64_t>(s);
      SectionArrays& arrays = actions_[s];
      if (sections_[s].kind == SectionKind::state) {
        append(arrays.state, open_array(root / action_file_name(index, "state"), at::kByte, {n, arrays.width}));
      } else {
        append(arrays.delta, open_array(root / action_file_name(index, "delta"), at::kFloat, {n, 2}));
        append(arrays.move, open_array(root / action_file_name(index, "move"), at::kByte, {n}));
      }
    }
  }

  // Valid observation indices: the target frame must exist and, with quality timing, follow the
  // observation inside one sequence without a long gap.
  const std::int64_t N = sample_count_;
  const std::int64_t k = offset_;
  if (N - k > 0) {
    valid_indices_.reserve(static_cast<std::size_t>(N - k));
    for (std::int64_t o = 0; o < N - k; ++o) {
      bool ok = true;
      if (timing_.has_quality_timing && k > 0) {
        for (std::int64_t s = 1; s <= k && ok; ++s) ok = step_ok(o, o + s);
      }
      if (ok) valid_indices_.push_back(o);
    }
  }
}

ShardedFeatureSequenceDataset::~ShardedFeatureSequenceDataset() = default;

bool ShardedFeatureSequenceDataset::step_ok(std::int64_t o, std::int64_t c) const {
  const std::int64_t seq_o = sequence_id_[o];
  const std::int64_t seq_c = sequence_id_[c];
  const std::int64_t seq_prev = sequence_id_[c - 1];
  if (!(seq_o == -1 || seq_o == seq_c)) return false;
  if (!(seq_prev == -1 || seq_c == -1 || seq_prev == seq_c)) return false;
  return static_cast<double>(time_[c]) <= timing_.max_gap;
}

bool ShardedFeatureSequenceDataset::valid_target_pair(std::int64_t observation, std::int64_t target) const {
  if (observation < 0 || observation >= sample_count_ || target < 0 || target >= sample_count_) return false;
  if (target < observation) return false;
  if (target == observation || !timing_.has_quality_timing) return true;
  for (std::int64_t c = observation + 1; c <= target; ++c) {
    if (!step_ok(observation, c)) return false;
  }
  return true;
}

std::int64_t ShardedFeatureSequenceDataset::window_start(std::int64_t o) const {
  const std::int64_t limit = std::max<std::int64_t>(0, o - context_len_ + 1);
  if (!timing_.has_quality_timing) return limit;
  std::int64_t start = o;
  const std::int64_t seq_o = sequence_id_[o];
  for (std::int64_t c = o - 1; c >= limit; --c) {
    if (seq_o != -1 && sequence_id_[c] != seq_o) break;
    if (static_cast<double>(time_[c + 1]) > timing_.max_gap) break;
    start = c;
  }
  return start;
}

void ShardedFeatureSequenceDataset::copy_features(std::int64_t first, std::int64_t last, float* out) const {
  const auto& shards = manifest_.shards();
  std::int64_t frame = first;
  while (frame <= last) {
    const std::int64_t index = find_shard(shards, frame);
    const ShardEntry& shard = shards[static_cast<std::size_t>(index)];
    const std::int64_t count = std::min(last + 1, shard.end()) - frame;
    const at::Tensor& source = features_[static_cast<std::size_t>(index)];
    const std::size_t offset = static_cast<std::size_t>((frame - shard.start) * FEATURE_DIM);
    const std::size_t values = static_cast<std::size_t>(count * FEATURE_DIM);
    float* target = out + (frame - first) * FEATURE_DIM;
    if (source.scalar_type() == at::kFloat) {
      std::memcpy(target, static_cast<const float*>(source.data_ptr()) + offset, values * sizeof(float));
    } else {
      half_to_float(static_cast<const std::uint16_t*>(source.data_ptr()) + offset, target, values);
    }
    frame += count;
  }
}

void ShardedFeatureSequenceDataset::fill_targets(std::vector<SectionTargetTensors>& out, std::int64_t row,
                                                 std::int64_t frame) const {
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    const SectionArrays& arrays = actions_[s];
    SectionTargetTensors& target = out[s];
    if (sections_[s].kind == SectionKind::state) {
      float* dst = target.state.data_ptr<float>() + row * arrays.width;
      const std::uint8_t* src = arrays.state.data() + frame * arrays.width;
      for (std::int64_t j = 0; j < arrays.width; ++j) dst[j] = static_cast<float>(src[j]);
    } else {
      target.nx.data_ptr<float>()[row] = arrays.delta[static_cast<std::size_t>(frame * 2)];
      target.ny.data_ptr<float>()[row] = arrays.delta[static_cast<std::size_t>(frame * 2 + 1)];
      target.move.data_ptr<float>()[row] = static_cast<float>(arrays.move[static_cast<std::size_t>(frame)]);
    }
  }
}

void ShardedFeatureSequenceDataset::check_index(std::int64_t k) const {
  if (k < 0 || k >= size()) {
    throw LookupError("Item index " + std::to_string(k) + " is out of range for a dataset of " +
                      std::to_string(size()) + " items.");
  }
}

TrainingItem ShardedFeatureSequenceDataset::allocate(std::optional<std::int64_t> batch) const {
  const std::int64_t T = context_len_;
  auto shape = [&](std::initializer_list<std::int64_t> tail) {
    std::vector<std::int64_t> dims;
    if (batch) dims.push_back(*batch);
    dims.insert(dims.end(), tail);
    return dims;
  };
  // Zero-filled without the tensor library's parallel fill (see write_item).
  auto zeros = [&](std::initializer_list<std::int64_t> tail, at::ScalarType type) {
    at::Tensor t = at::empty(shape(tail), type);
    std::memset(t.data_ptr(), 0, t.nbytes());
    return t;
  };
  TrainingItem item;
  item.features = at::empty(shape({T, FEATURE_DIM}), at::kFloat);  // write_item fills every row
  item.attention_mask = zeros({T}, at::kLong);
  item.target_weight = zeros({T}, at::kFloat);
  item.present_target_weight = zeros({T}, at::kFloat);
  for (const auto& spec : sections_) {
    for (auto* list : {&item.targets, &item.present_targets}) {
      SectionTargetTensors out;
      out.name = spec.section_name;
      out.kind = spec.kind;
      if (spec.kind == SectionKind::state) {
        out.state = zeros({T, spec.width.value_or(0)}, at::kFloat);
      } else {
        out.nx = zeros({T}, at::kFloat);
        out.ny = zeros({T}, at::kFloat);
        out.move = zeros({T}, at::kFloat);
      }
      list->push_back(std::move(out));
    }
  }
  const auto S = static_cast<std::int64_t>(sections_.size());
  if (use_temporal_) item.temporal_features = zeros({T, temporal_feature_dim(use_motion_)}, at::kFloat);
  if (S > 0) {
    item.capability_features = at::empty(shape({T, S}), at::kFloat);
    std::fill_n(item.capability_features.data_ptr<float>(), item.capability_features.numel(), 1.0f);
  }
  return item;
}

TrainingItem ShardedFeatureSequenceDataset::get(std::int64_t k) const {
  check_index(k);
  TrainingItem item = allocate(std::nullopt);
  write_item(k, item, 0);
  return item;
}

void ShardedFeatureSequenceDataset::write_item(std::int64_t k, TrainingItem& out, std::int64_t slot) const {
  check_index(k);
  const std::int64_t T = context_len_;
  const std::int64_t o = valid_indices_[static_cast<std::size_t>(k)];
  const std::int64_t start = window_start(o);
  const std::int64_t pad = T - (o - start + 1);
  const auto S = static_cast<std::int64_t>(sections_.size());
  const int M = temporal_feature_dim(use_motion_);
  // Row r of this item is row slot * T + r of the (flattened) output.
  const std::int64_t base = slot * T;

  float* features = out.features.data_ptr<float>() + base * FEATURE_DIM;
  std::memset(features, 0, sizeof(float) * static_cast<std::size_t>(pad * FEATURE_DIM));
  copy_features(start, o, features + pad * FEATURE_DIM);
  auto* mask = out.attention_mask.data_ptr<std::int64_t>() + base;
  auto* target_weight = out.target_weight.data_ptr<float>() + base;
  auto* present_weight = out.present_target_weight.data_ptr<float>() + base;
  for (std::int64_t frame = start; frame <= o; ++frame) {
    const std::int64_t row = pad + (frame - start);
    mask[row] = 1;
    const std::int64_t target = frame + offset_;
    if (valid_target_pair(frame, target)) {
      fill_targets(out.targets, base + row, target);
      target_weight[row] = weight_[static_cast<std::size_t>(target)];
    }
    fill_targets(out.present_targets, base + row, frame);
    present_weight[row] = weight_[static_cast<std::size_t>(frame)];
    if (use_temporal_) {
      float* t = out.temporal_features.data_ptr<float>() + (base + row) * M;
      const double time = time_[static_cast<std::size_t>(frame)];
      t[0] = static_cast<float>(std::log1p(std::max(0.0, time)));
      t[1] = timing_.has_quality_timing && time > timing_.max_gap ? 1.0f : 0.0f;
      if (use_motion_) {
        std::memcpy(t + BASE_TEMPORAL_FEATURE_DIM, motion_.data() + frame * MOTION_FEATURE_DIM,
                    sizeof(float) * MOTION_FEATURE_DIM);
      }
    }
    if (S > 0) {
      float* c = out.capability_features.data_ptr<float>() + (base + row) * S;
      for (std::int64_t s = 0; s < S; ++s) c[s] = static_cast<float>(capabilities_[static_cast<std::size_t>(frame * S + s)]);
    }
  }
}

std::vector<double> ShardedFeatureSequenceDataset::sample_weights() const {
  std::vector<double> weights;
  weights.reserve(valid_indices_.size());
  for (std::int64_t o : valid_indices_) weights.push_back(weight_[static_cast<std::size_t>(o + offset_)]);
  return weights;
}

std::vector<std::int64_t> ShardedFeatureSequenceDataset::iter_target_indices() const {
  std::vector<std::int64_t> targets;
  targets.reserve(valid_indices_.size());
  for (std::int64_t o : valid_indices_) targets.push_back(o + offset_);
  return targets;
}

double ShardedFeatureSequenceDataset::sample_weight_at(std::int64_t frame) const {
  if (frame < 0 || frame >= sample_count_) throw LookupError("Frame index " + std::to_string(frame) + " is out of range.");
  return weight_[static_cast<std::size_t>(frame)];
}

std::vector<std::uint8_t> ShardedFeatureSequenceDataset::state_action_at(std::size_t section, std::int64_t frame) const {
  if (section >= sections_.size() || sections_[section].kind != SectionKind::state) {
    throw LookupError("Section " + std::to_string(section) + " is not a key section.");
  }
  if (frame < 0 || frame >= sample_count_) throw LookupError("Frame index " + std::to_string(frame) + " is out of range.");
  const SectionArrays& arrays = actions_[section];
  const auto* first = arrays.state.data() + frame * arrays.width;
  return {first, first + arrays.width};
}

AnalogAction ShardedFeatureSequenceDataset::analog_action_at(std::size_t section, std::int64_t frame) const {
  if (section >= sections_.size() || sections_[section].kind == SectionKind::state) {
    throw LookupError("Section " + std::to_string(section) + " is not a mouse or stick section.");
  }
  if (frame < 0 || frame >= sample_count_) throw LookupError("Frame index " + std::to_string(frame) + " is out of range.");
  const SectionArrays& arrays = actions_[section];
  const auto f = static_cast<std::size_t>(frame);
  return {arrays.delta[f * 2], arrays.delta[f * 2 + 1], arrays.move[f] != 0};
}

TrainingBatch collate_items(const std::vector<TrainingItem>& items) {
  if (items.empty()) throw ValueError("Cannot build a batch from no items.");
  auto stack = [&](auto field) {
    std::vector<at::Tensor> parts;
    parts.reserve(items.size());
    for (const auto& item : items) parts.push_back(field(item));
    return parts.front().defined() ? at::stack(parts) : at::Tensor();
  };
  TrainingBatch batch;
  batch.features = stack([](const TrainingItem& i) { return i.features; });
  batch.attention_mask = stack([](const TrainingItem& i) { return i.attention_mask; });
  batch.target_weight = stack([](const TrainingItem& i) { return i.target_weight; });
  batch.present_target_weight = stack([](const TrainingItem& i) { return i.present_target_weight; });
  batch.temporal_features = stack([](const TrainingItem& i) { return i.temporal_features; });
  batch.capability_features = stack([](const TrainingItem& i) { return i.capability_features; });
  auto stack_targets = [&](bool present) {
    std::vector<SectionTargetTensors> out;
    const auto& first = present ? items.front().present_targets : items.front().targets;
    for (std::size_t s = 0; s < first.size(); ++s) {
      SectionTargetTensors section;
      section.name = first[s].name;
      section.kind = first[s].kind;
      auto pick = [&](auto member) {
        return stack([&](const TrainingItem& i) { return (present ? i.present_targets : i.targets)[s].*member; });
      };
      section.state = pick(&SectionTargetTensors::state);
      section.nx = pick(&SectionTargetTensors::nx);
      section.ny = pick(&SectionTargetTensors::ny);
      section.move = pick(&SectionTargetTensors::move);
      out.push_back(std::move(section));
    }
    return out;
  };
  batch.targets = stack_targets(false);
  batch.present_targets = stack_targets(true);
  return batch;
}

}  // namespace ldv::models::v1
