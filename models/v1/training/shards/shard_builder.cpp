#include "models/v1/training/shards/shard_builder.h"

#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/stack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "models/io/atomic_file.h"
#include "models/io/npy.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/features/frozen_feature_extractor.h"
#include "models/v1/training/shards/action_targets.h"
#include "models/v1/training/shards/motion_features.h"
#include "models/v1/training/shards/shard_constants.h"
#include "models/v1/training/shards/shard_manifest.h"
#include "recorder/action_schema.h"
#include "recorder/image/codec.h"
#include "recorder/metadata.h"

namespace ldv::models::v1 {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TEMP_SHARDS_PREFIX = ".shards_tmp_";
constexpr std::string_view OLD_SHARDS_PREFIX = ".shards_old_";

// "{pid}_{ns}": a later build can tell a killed build's directories from a running one's.
std::string unique_suffix() { return io::writer_stamp(); }

// A build killed half-way leaves its temporary directory, or the previous shards moved aside,
// in the dataset; they are removed once their builder is gone. A running build's stay.
void remove_dead_shard_leftovers(const fs::path& dataset_dir) {
  std::error_code ec;
  fs::directory_iterator it(dataset_dir, ec);
  if (ec) return;
  std::vector<fs::path> dead;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    const std::string name = it->path().filename().string();
    for (const std::string_view prefix : {TEMP_SHARDS_PREFIX, OLD_SHARDS_PREFIX}) {
      if (name.size() > prefix.size() && name.starts_with(prefix) &&
          io::left_by_gone_writer(it->path(), std::string_view(name).substr(prefix.size()))) {
        dead.push_back(it->path());
      }
    }
  }
  for (const fs::path& path : dead) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

template <typename T>
at::Tensor tensor_from(const std::vector<T>& values, std::vector<std::int64_t> shape, c10::ScalarType type) {
  at::Tensor out = at::empty(shape, at::TensorOptions().dtype(type));
  if (!values.empty()) std::copy(values.begin(), values.end(), static_cast<T*>(out.data_ptr()));
  return out;
}

double sample_weight(const Json& sample) {
  if (!sample.is_object() || !sample.contains("sample_weight")) return 1.0;
  const Json& value = sample.at("sample_weight");
  if (!value.is_number()) return 1.0;
  const double w = value.get<double>();
  return std::isfinite(w) && w > 0.0 ? w : 1.0;
}

std::uint8_t capability(const Json& sample, const std::string& section) {
  if (!sample.is_object() || !sample.contains("capabilities")) return 1;
  const Json& caps = sample.at("capabilities");
  if (!caps.is_object() || !caps.contains(section)) return 1;
  return python_truthy(caps.at(section)) ? 1 : 0;
}

void emit(const StatusCallback& status, const std::string& text) {
  if (status) status(text);
}

FrameFeatureFunction backbone_features(const BuildShardsOptions& options) {
  auto extractor = std::make_shared<FrozenFeatureExtractor>(options.status);
  extractor->to(c10::Device(options.device));
  return [extractor](const std::vector<image::Image>& frames) {
    std::vector<at::Tensor> inputs;
    inputs.reserve(frames.size());
    for (const auto& frame : frames) inputs.push_back(extractor->transforms(frame));
    return (*extractor)(at::stack(inputs)).to(c10::Device(c10::kCPU));
  };
}

void write_shard(const fs::path& dataset_dir, const fs::path& shard_dir, const Json& all, std::int64_t start,
                 std::int64_t n, std::int64_t total, const std::vector<recorder::SectionTargetSpec>& specs,
                 const ActionTokenMetadata& scales, const QualityTiming& timing, c10::ScalarType dtype,
                 const FrameFeatureFunction& features, const BuildShardsOptions& options) {
  fs::create_directories(shard_dir);
  std::vector<const Json*> samples;
  samples.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) samples.push_back(&all[static_cast<std::size_t>(start + i)]);

  std::vector<std::int64_t> sequence(n);
  std::vector<float> times(n);
  std::vector<float> weights(n);
  std::vector<std::uint8_t> caps(static_cast<std::size_t>(n) * specs.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const Json& sample = *samples[i];
    sequence[i] = sample_sequence_id(sample).value_or(-1);
    times[i] = static_cast<float>(sample_time_value(sample));
    weights[i] = static_cast<float>(sample_weight(sample));
    for (std::size_t s = 0; s < specs.size(); ++s) caps[i * specs.size() + s] = capability(sample, specs[s].section_name);
  }
  const auto S = static_cast<std::int64_t>(specs.size());
  io::save_npy(shard_dir / "sequence_id.npy", tensor_from(sequence, {n}, at::kLong));
  io::save_npy(shard_dir / "time_since_prev_kept.npy", tensor_from(times, {n}, at::kFloat));
  io::save_npy(shard_dir / "sample_weight.npy", tensor_from(weights, {n}, at::kFloat));
  io::save_npy(shard_dir / "capabilities.npy", tensor_from(caps, {n, S}, at::kByte));

  const auto motion = compute_visual_aux_arrays(dataset_dir, samples, timing.max_gap);
  std::vector<float> motion_flat;
  motion_flat.reserve(motion.size() * MOTION_FEATURE_DIM);
  for (const auto& row : motion) motion_flat.insert(motion_flat.end(), row.begin(), row.end());
  io::save_npy(shard_dir / "motion_features.npy", tensor_from(motion_flat, {n, MOTION_FEATURE_DIM}, at::kFloat));

  const auto targets = build_action_targets(samples, specs, scales, start);
  for (std::size_t s = 0; s < specs.size(); ++s) {
    const auto index = static_cast<std::int64_t>(s);
    if (specs[s].kind == recorder::SectionKind::state) {
      io::save_npy(shard_dir / action_file_name(index, "state"),
                   tensor_from(targets[s].state, {n, specs[s].width.value_or(0)}, at::kByte));
    } else {
      io::save_npy(shard_dir / action_file_name(index, "delta"), tensor_from(targets[s].delta, {n, 2}, at::kFloat));
      io::save_npy(shard_dir / action_file_name(index, "move"), tensor_from(targets[s].move, {n}, at::kByte));
    }
  }

  auto writer = io::create_npy_mapped(shard_dir / "features.npy", dtype, {n, FEATURE_DIM});
  const std::int64_t batch = std::max(1, options.batch_size);
  for (std::int64_t b = 0; b < n; b += batch) {
    const std::int64_t count = std::min(batch, n - b);
    std::vector<image::Image> frames;
    frames.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = b; i < b + count; ++i) {
      const Json& sample = *samples[i];
      const std::string global = std::to_string(start + i);
      if (!sample.is_object()) throw ValueError("Expected sample dict at global index " + global + ".");
      const Json image = sample.contains("image") ? sample.at("image") : Json();
      if (!image.is_string() || image.get<std::string>().empty()) {
        throw ValueError("Sample " + global + " is missing an image path.");
      }
      const fs::path path = recorder::frame_file_path(dataset_dir, image.get<std::string>());
      if (!fs::exists(path)) throw FileNotFoundError("Frame image not found: " + path_text(path));
      frames.push_back(image::to_rgb(image::load_image(path)));
    }
    const at::Tensor rows = features(frames);
    if (rows.dim() != 2 || rows.size(0) != count || rows.size(1) != FEATURE_DIM) {
      throw RuntimeError("Feature extractor returned an unexpected shape.");
    }
    writer.tensor.narrow(0, b, count).copy_(rows.to(at::kFloat));
    if (options.progress) options.progress(start + b + count, total, dataset_dir);
  }
  writer.flush();
}

}  // namespace

void replace_shards_dir(const fs::path& dataset_dir, const fs::path& temp_dir) {
  const fs::path target = dataset_dir / std::string(SHARDS_DIRNAME);
  const fs::path old_copy = dataset_dir / (std::string(OLD_SHARDS_PREFIX) + unique_suffix());
  std::error_code ignored;
  fs::remove_all(old_copy, ignored);
  const bool had_old = fs::exists(target);
  if (had_old) fs::rename(target, old_copy);
  try {
    fs::rename(temp_dir, target);
  } catch (...) {
    fs::remove_all(target, ignored);
    if (had_old) fs::rename(old_copy, target);
    throw;
  }
  fs::remove_all(old_copy, ignored);
}

std::int64_t build_feature_shards(const fs::path& dataset_dir, const recorder::KeybindList& keybinds,
                                  const std::optional<Json>& given_samples, const BuildShardsOptions& options) {
  if (options.shard_size <= 0) {
    throw ValueError("shard_size must be positive, got " + std::to_string(options.shard_size) + ".");
  }
  const std::string dtype_name = normalize_feature_dtype(options.feature_dtype);
  const c10::ScalarType dtype = dtype_name == "float16" ? at::kHalf : at::kFloat;
  const Json samples = given_samples ? *given_samples : load_metadata(dataset_dir);
  const auto specs = recorder::build_section_specs(keybinds);
  const ActionTokenMetadata scales = load_action_token_metadata(dataset_dir);
  const QualityTiming timing = compute_quality_timing(samples);
  const auto total = static_cast<std::int64_t>(samples.size());

  remove_dead_shard_leftovers(dataset_dir);
  const fs::path temp_dir = dataset_dir / (std::string(TEMP_SHARDS_PREFIX) + unique_suffix());
  std::error_code ignored;
  fs::remove_all(temp_dir, ignored);
  fs::create_directories(temp_dir);
  const std::string dataset_name = path_text(dataset_dir.filename().empty() ? dataset_dir.parent_path().filename()
                                                                             : dataset_dir.filename());
  try {
    emit(options.status, "Loading feature extractor for " + dataset_name + ".");
    const FrameFeatureFunction features = options.features ? options.features : backbone_features(options);
    for (std::int64_t start = 0, index = 0; start < total; start += options.shard_size, ++index) {
      const std::int64_t n = std::min(options.shard_size, total - start);
      write_shard(dataset_dir, temp_dir / shard_dir_name(index), samples, start, n, total, specs, scales, timing,
                  dtype, features, options);
    }
    ShardManifestInput input;
    input.source = metadata_stamp(dataset_dir);
    input.sample_count = total;
    input.keybind_schema_hash = recorder::keybind_schema_hash(keybinds);
    input.shard_size = options.shard_size;
    input.sections = specs;
    input.timing = timing;
    input.feature_dtype = dtype_name;
    write_json_file(temp_dir / std::string(SHARD_MANIFEST_FILENAME), build_shard_manifest(input));
    replace_shards_dir(dataset_dir, temp_dir);
  } catch (...) {
    fs::remove_all(temp_dir, ignored);
    throw;
  }
  emit(options.status, "Saved feature shards for " + dataset_name + ".");
  return total;
}

std::string dataset_key(const fs::path& dataset_dir) {
  return path_text(fs::weakly_canonical(fs::absolute(dataset_dir)));
}

void ensure_feature_shards(const std::vector<fs::path>& dataset_dirs, const DatasetKeybinds& keybinds,
                           const EnsureShardsOptions& options) {
  auto say = [&](const std::string& line) {
    std::cout << line << std::endl;
    emit(options.build.status, line);
  };
  for (const auto& dir : dataset_dirs) {
    const auto found = keybinds.find(dataset_key(dir));
    if (found == keybinds.end()) {
      std::vector<std::string> known;
      for (const auto& [key, list] : keybinds) {
        if (known.size() == 5) break;
        known.push_back(key);  // std::map keeps them sorted
      }
      throw ValueError("No keybinds were provided for dataset " + path_text(dir) + ". Known datasets: " +
                       join(known, ", "));
    }
    const fs::path metadata = dir / "metadata.json";
    if (!fs::exists(metadata)) throw FileNotFoundError(path_text(metadata) + " not found. Did you run the recorder?");
    const Json samples = read_json_file(metadata);
    if (!samples.is_array()) throw ValueError("Expected " + path_text(metadata) + " to contain a list of samples.");
    const auto count = static_cast<std::int64_t>(samples.size());
    if (!options.recompute &&
        feature_shards_are_current(dir, found->second, options.build.shard_size, options.build.feature_dtype, count,
                                   options.require_motion_features)) {
      say("[shards] skip " + path_text(dir) + " (shards are current)");
      if (options.build.progress) options.build.progress(count, count, dir);
      continue;
    }
    say("[shards] building feature shards for " + path_text(dir) + " ...");
    build_feature_shards(dir, found->second, samples, options.build);
  }
}

}  // namespace ldv::models::v1
