#include "models/v1/training/shards/shard_reader.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/fs.h"
#include "models/v1/training/shards/shard_constants.h"

namespace ldv::models::v1 {
namespace fs = std::filesystem;

namespace {

// How Python's str() shows a JSON value inside a message: text as itself, anything else literal.
std::string shown(const Json& value) { return value.is_string() ? value.get<std::string>() : quoted_literal(value); }

class FieldReader {
 public:
  FieldReader(const Json& object, const fs::path& path, std::string context = {})
      : object_(object), path_(path), context_(std::move(context)) {}

  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    const Json* value = object_.contains(key) ? &object_.at(key) : nullptr;
    throw ValueError("Shard manifest " + path_text(path_) + ": field '" + context_ + key + "' must be " + what +
                     ", got " + (value ? quoted_literal(*value) : std::string("nothing")) + ".");
  }
  const Json* find(const std::string& key) const {
    return object_.contains(key) && !object_.at(key).is_null() ? &object_.at(key) : nullptr;
  }
  std::int64_t integer(const std::string& key, std::int64_t minimum = 0) const {
    const Json* value = find(key);
    if (!value || !value->is_number_integer()) fail(key, "an integer");
    const auto result = value->get<std::int64_t>();
    if (result < minimum) fail(key, "at least " + std::to_string(minimum));
    return result;
  }
  std::string text(const std::string& key) const {
    const Json* value = find(key);
    if (!value || !value->is_string()) fail(key, "a string");
    return value->get<std::string>();
  }
  double real(const std::string& key, double fallback) const {
    const Json* value = find(key);
    if (!value) return fallback;
    if (!value->is_number()) fail(key, "a number");
    const double result = value->get<double>();
    if (!std::isfinite(result)) fail(key, "a finite number");
    return result;
  }
  bool boolean(const std::string& key, bool fallback) const {
    const Json* value = find(key);
    if (!value) return fallback;
    if (!value->is_boolean()) fail(key, "true or false");
    return value->get<bool>();
  }
  const Json& array(const std::string& key) const {
    const Json* value = find(key);
    if (!value || !value->is_array()) fail(key, "a list");
    return *value;
  }

 private:
  const Json& object_;
  const fs::path& path_;
  std::string context_;
};

// A shard name is joined to the cache directory, so it must stay inside it.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

ShardManifest ShardManifest::load(const fs::path& dataset_dir) {
  ShardManifest manifest;
  manifest.root_ = dataset_dir / std::string(SHARDS_DIRNAME);
  manifest.path_ = manifest.root_ / std::string(SHARD_MANIFEST_FILENAME);
  const fs::path& path = manifest.path_;
  if (!fs::is_regular_file(path)) throw FileNotFoundError(path_text(path) + " not found.");
  manifest.data_ = read_json_file(path);
  const Json& m = manifest.data_;
  if (!m.is_object()) throw ValueError("Expected shard manifest to contain an object: " + path_text(path));
  const Json format = m.contains("format") ? m.at("format") : Json();
  if (format != Json(std::string(FEATURE_SHARDS_FORMAT))) {
    throw ValueError("Unsupported shard manifest format in " + path_text(path) + ": " +
                     (format.is_null() ? std::string("None") : shown(format)));
  }
  const Json version = m.contains("format_version") ? m.at("format_version") : Json();
  if (version != Json(FEATURE_SHARDS_FORMAT_VERSION)) {
    throw ValueError("Unsupported shard manifest version in " + path_text(path) + ": " +
                     (version.is_null() ? std::string("None") : shown(version)));
  }

  const FieldReader fields(m, path);
  manifest.image_paths_mode_ = m.contains("image_paths_mode") && python_truthy(m.at("image_paths_mode"));
  if (manifest.image_paths_mode_) return manifest;  // refused by the readers with their own message

  manifest.sample_count_ = fields.integer("sample_count");
  manifest.feature_dim_ = fields.integer("feature_dim", 1);
  try {
    manifest.feature_dtype_ = normalize_feature_dtype(fields.text("feature_dtype"));
  } catch (const ValueError&) {
    fields.fail("feature_dtype", "\"float16\" or \"float32\"");
  }
  manifest.keybind_schema_hash_ = fields.text("keybind_schema_hash");
  manifest.timing_.has_quality_timing = fields.boolean("has_quality_timing", false);
  manifest.timing_.median_dt = fields.real("median_dt", 0.1);
  manifest.timing_.max_gap = fields.real("max_gap", std::max(3.0 * manifest.timing_.median_dt, 0.5));
  if (fields.find("visual_aux_format_version")) {
    manifest.visual_aux_format_version_ = fields.integer("visual_aux_format_version");
  }
  if (fields.find("motion_feature_names")) manifest.motion_feature_names_ = fields.array("motion_feature_names");

  const Json& sections = fields.array("sections");
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Json& entry = sections[i];
    const std::string context = "sections[" + std::to_string(i) + "].";
    if (!entry.is_object()) FieldReader(m, path).fail("sections", "a list of objects");
    const FieldReader section(entry, path, context);
    ManifestSection parsed;
    parsed.index = section.integer("index");
    parsed.section_name = section.text("section_name");
    parsed.kind = section.text("kind");
    if (parsed.kind == "state") {
      parsed.width = section.integer("width", 1);
    } else if (parsed.kind != "mouse_delta" && parsed.kind != "stick_delta") {
      section.fail("kind", "\"state\", \"mouse_delta\" or \"stick_delta\"");
    }
    if (parsed.index != static_cast<std::int64_t>(i)) section.fail("index", std::to_string(i));
    manifest.sections_.push_back(std::move(parsed));
  }

  const Json& shards = fields.array("shards");
  std::int64_t expected_start = 0;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const Json& entry = shards[i];
    const std::string context = "shards[" + std::to_string(i) + "].";
    if (!entry.is_object()) FieldReader(m, path).fail("shards", "a list of objects");
    const FieldReader shard(entry, path, context);
    ShardEntry parsed;
    parsed.name = shard.text("name");
    if (!is_plain_name(parsed.name)) shard.fail("name", "a directory name inside the cache");
    parsed.start = shard.integer("start");
    parsed.length = shard.integer("length", 1);
    if (parsed.start != expected_start) shard.fail("start", std::to_string(expected_start));
    if (parsed.length > manifest.sample_count_ - parsed.start) {
      shard.fail("length", "at most " + std::to_string(manifest.sample_count_ - parsed.start));
    }
    expected_start = parsed.end();
    manifest.shards_.push_back(std::move(parsed));
  }
  if (expected_start != manifest.sample_count_) {
    fields.fail("shards", "shards covering all " + std::to_string(manifest.sample_count_) + " samples");
  }
  return manifest;
}

std::int64_t find_shard(const std::vector<ShardEntry>& shards, std::int64_t sample) {
  const auto it = std::upper_bound(shards.begin(), shards.end(), sample,
                                   [](std::int64_t value, const ShardEntry& shard) { return value < shard.end(); });
  if (it == shards.end() || sample < it->start) return -1;
  return static_cast<std::int64_t>(it - shards.begin());
}

}  // namespace ldv::models::v1
