#include "models/v1/training/loop/checkpoint_config.h"

#include <array>
#include <string_view>

#include "common/errors.h"

namespace ldv::models::v1 {
namespace {

// Settings of a trainable feature extractor, which no longer exists; old files may still hold them.
constexpr std::array<std::string_view, 4> RETIRED_TRAINING_KEYS = {
    "train_feature_extractor", "feature_extractor_lr", "feature_extractor_weight_decay",
    "feature_extractor_frozen_stages"};

// `section` of `out` as an object (a missing or malformed one starts empty), with `fields` laid
// over it; `keep_if_present` is set only when the section lacks it.
void merge_section(Json& out, const char* section, const Json& fields, std::string_view keep_if_present) {
  Json merged = out.contains(section) && out[section].is_object() ? out[section] : Json::object();
  for (const auto& [key, value] : fields.items()) {
    if (key == keep_if_present && merged.contains(key)) continue;
    merged[key] = value;
  }
  out[section] = std::move(merged);
}

}  // namespace

Json normalize_checkpoint_config(const TrainingConfig& config, const Json& raw, const Json& model_config) {
  if (!raw.is_object()) throw TypeError("Training config must be a dict.");
  Json out = raw;
  out["model_version"] = config.model_version;
  out.erase("initialization");
  out.erase("pretrained_base");
  if (config.model_tier) out["model_tier"] = *config.model_tier;
  if (config.tier_config_version) out["tier_config_version"] = *config.tier_config_version;

  merge_section(out, "data", config.data.to_json(), "dataset_dirs");
  out["model"] = model_config;
  merge_section(out, "training", config.training.to_json(), "checkpoint_dir");
  for (const auto key : RETIRED_TRAINING_KEYS) out["training"].erase(std::string(key));
  return out;
}

}  // namespace ldv::models::v1
