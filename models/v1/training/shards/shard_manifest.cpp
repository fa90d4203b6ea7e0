#include "models/v1/training/shards/shard_manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/features/feature_file.h"
#include "models/v1/training/shards/motion_features.h"
#include "models/v1/training/shards/shard_constants.h"

namespace ldv::models::v1 {
namespace fs = std::filesystem;

std::string normalize_feature_dtype(const std::string& value) {
  const std::string key = to_lower(trim(value));
  if (key == "float16" || key == "fp16" || key == "half") return "float16";
  if (key == "float32" || key == "fp32") return "float32";
  throw ValueError("Unsupported feature dtype " + quoted_literal(value) + ". Expected float16 or float32.");
}

QualityTiming compute_quality_timing(const Json& samples) {
  QualityTiming timing;
  std::vector<double> times;
  for (const Json& sample : samples) {
    if (sample.is_object() && (sample.contains("sequence_id") || sample.contains("time_since_prev_kept"))) {
      timing.has_quality_timing = true;
    }
    const double t = sample_time_value(sample);
    if (t > 0.0) times.push_back(t);
  }
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    const std::size_t mid = times.size() / 2;
    timing.median_dt = times.size() % 2 == 1 ? times[mid] : (times[mid - 1] + times[mid]) / 2.0;
  }
  timing.max_gap = std::max(3.0 * timing.median_dt, 0.5);
  return timing;
}

std::string shard_dir_name(std::int64_t index) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "shard_%06lld", static_cast<long long>(index));
  return buffer;
}

std::string action_file_name(std::int64_t section_index, const std::string& suffix) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "action_%03lld_", static_cast<long long>(section_index));
  return buffer + suffix + ".npy";
}

MetadataStamp metadata_stamp(const fs::path& dataset_dir) {
  const fs::path path = dataset_dir / "metadata.json";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw FileNotFoundError(path_text(path) + " not found.");
  MetadataStamp stamp;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return stamp;
}

namespace {

Json feature_meta_without_count() {
  Json meta = expected_feature_meta();
  meta.erase("num_samples");
  return meta;
}

Json motion_names_json() {
  Json names = Json::array();
  for (auto name : MOTION_FEATURE_NAMES) names.push_back(std::string(name));
  return names;
}

bool is_analog(const std::string& kind) { return kind == "mouse_delta" || kind == "stick_delta"; }

}  // namespace

Json build_shard_manifest(const ShardManifestInput& input) {
  Json sections = Json::array();
  Json capability_names = Json::array();
  for (std::size_t i = 0; i < input.sections.size(); ++i) {
    const auto& spec = input.sections[i];
    Json entry = Json::object();
    entry["index"] = static_cast<std::int64_t>(i);
    entry["section_name"] = spec.section_name;
    entry["kind"] = std::string(recorder::section_kind_name(spec.kind));
    entry["width"] = spec.kind == recorder::SectionKind::state ? Json(spec.width.value_or(0)) : Json();
    sections.push_back(entry);
    capability_names.push_back(spec.section_name);
  }
  Json shards = Json::array();
  const std::int64_t count = input.sample_count;
  for (std::int64_t start = 0, index = 0; start < count; start += input.shard_size, ++index) {
    Json files = Json::object();
    files["features"] = "features.npy";
    files["sequence_id"] = "sequence_id.npy";
    files["time_since_prev_kept"] = "time_since_prev_kept.npy";
    files["sample_weight"] = "sample_weight.npy";
    files["capabilities"] = "capabilities.npy";
    files["motion_features"] = "motion_features.npy";
    Json actions = Json::object();
    for (std::size_t i = 0; i < input.sections.size(); ++i) {
      const auto& spec = input.sections[i];
      Json names = Json::object();
      if (spec.kind == recorder::SectionKind::state) {
        names["state"] = action_file_name(static_cast<std::int64_t>(i), "state");
      } else {
        names["delta"] = action_file_name(static_cast<std::int64_t>(i), "delta");
        names["move"] = action_file_name(static_cast<std::int64_t>(i), "move");
      }
      actions[spec.section_name] = names;
    }
    files["actions"] = actions;
    Json shard = Json::object();
    shard["name"] = shard_dir_name(index);
    shard["start"] = start;
    shard["length"] = std::min(input.shard_size, count - start);
    shard["files"] = files;
    shards.push_back(shard);
  }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json manifest = Json::object();
  manifest["format"] = std::string(FEATURE_SHARDS_FORMAT);
  manifest["format_version"] = FEATURE_SHARDS_FORMAT_VERSION;
  manifest["created_at_unix_s"] = std::round(now * 1e6) / 1e6;
  manifest["source_metadata_size"] = input.source.size;
  manifest["source_metadata_mtime_ns"] = input.source.mtime_ns;
  manifest["sample_count"] = count;
  manifest["keybind_schema_hash"] = input.keybind_schema_hash;
  manifest["shard_size"] = input.shard_size;
  manifest["feature_dim"] = FEATURE_DIM;
  manifest["sections"] = sections;
  manifest["capability_section_names"] = capability_names;
  manifest["has_quality_timing"] = input.timing.has_quality_timing;
  manifest["median_dt"] = input.timing.median_dt;
  manifest["max_gap"] = input.timing.max_gap;
  manifest["visual_aux_format_version"] = VISUAL_AUX_FORMAT_VERSION;
  manifest["motion_feature_names"] = motion_names_json();
  manifest["shards"] = shards;
  manifest["feature_dtype"] = input.feature_dtype;
  manifest["feature_meta"] = feature_meta_without_count();
  return manifest;
}

namespace {

bool check_current(const fs::path& dataset_dir, const recorder::KeybindList& keybinds, std::int64_t shard_size,
                   const std::string& feature_dtype, std::optional<std::int64_t> expected_samples,
                   bool require_motion) {
  const fs::path root = dataset_dir / std::string(SHARDS_DIRNAME);
  const fs::path manifest_path = root / std::string(SHARD_MANIFEST_FILENAME);
  if (!fs::is_regular_file(manifest_path)) return false;
  const Json m = read_json_file(manifest_path);
  if (!m.is_object()) return false;
  if (m.contains("image_paths_mode") && m.at("image_paths_mode") == Json(true)) return false;

  const MetadataStamp stamp = metadata_stamp(dataset_dir);
  auto equals = [&](const char* key, const Json& expected) { return m.contains(key) && m.at(key) == expected; };
  if (!equals("format", std::string(FEATURE_SHARDS_FORMAT))) return false;
  if (!equals("format_version", FEATURE_SHARDS_FORMAT_VERSION)) return false;
  if (!equals("source_metadata_size", stamp.size)) return false;
  if (!equals("source_metadata_mtime_ns", stamp.mtime_ns)) return false;
  if (!equals("keybind_schema_hash", recorder::keybind_schema_hash(keybinds))) return false;
  if (!equals("shard_size", shard_size)) return false;
  if (!equals("feature_dim", FEATURE_DIM)) return false;
  if (!equals("feature_dtype", normalize_feature_dtype(feature_dtype))) return false;
  if (expected_samples && !equals("sample_count", *expected_samples)) return false;
  if (!equals("feature_meta", feature_meta_without_count())) return false;
  if (require_motion) {
    if (!equals("visual_aux_format_version", VISUAL_AUX_FORMAT_VERSION)) return false;
    if (!equals("motion_feature_names", motion_names_json())) return false;
  }

  if (!m.contains("shards") || !m.at("shards").is_array()) return false;
  if (!m.contains("sections") || !m.at("sections").is_array()) return false;
  std::vector<std::string> required = {"features.npy", "sequence_id.npy", "time_since_prev_kept.npy",
                                       "sample_weight.npy", "capabilities.npy"};
  if (require_motion) required.push_back("motion_features.npy");
  for (const Json& section : m.at("sections")) {
    const std::int64_t index = section.at("index").get<std::int64_t>();
    const std::string kind = section.at("kind").get<std::string>();
    if (is_analog(kind)) {
      required.push_back(action_file_name(index, "delta"));
      required.push_back(action_file_name(index, "move"));
    } else {
      required.push_back(action_file_name(index, "state"));
    }
  }
  for (const Json& shard : m.at("shards")) {
    if (!shard.is_object()) return false;
    const fs::path dir = root / shard.at("name").get<std::string>();
    if (!fs::is_directory(dir)) return false;
    for (const auto& file : required) {
      if (!fs::is_regular_file(dir / file)) return false;
    }
  }
  return true;
}

}  // namespace

bool feature_shards_are_current(const fs::path& dataset_dir, const recorder::KeybindList& keybinds,
                                std::int64_t shard_size, const std::string& feature_dtype,
                                std::optional<std::int64_t> expected_samples, bool require_motion_features) {
  try {
    return check_current(dataset_dir, keybinds, shard_size, feature_dtype, expected_samples, require_motion_features);
  } catch (...) {
    return false;
  }
}

}  // namespace ldv::models::v1
