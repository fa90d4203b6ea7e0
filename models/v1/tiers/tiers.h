#pragma once
// The v1 tier catalogue: the model sizes this version offers, each a JSON file in the version's
// tiers/ directory, and the version's default training settings. The numbers live in those data
// files; this code only reads, checks and combines them.
//
// Every function that reads a data file takes the ModelVersion whose files it reads (from
// get_model_version); the default is version v1 of the running installation.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "models/registry.h"

namespace ldv::models::v1 {

// Smallest first; every tier list shown to the user keeps this order.
inline constexpr std::array<std::string_view, 6> TIER_ORDER = {
    "nano_zelvik", "micro_zelvik", "tiny_zelvik", "small_zelvik", "medium_zelvik", "large_zelvik"};
inline constexpr std::string_view DEFAULT_TIER_ID = "nano_zelvik";
inline constexpr std::string_view DEFAULT_TRAINING_SOURCE = "training config";

struct TierSummary {
  std::string id;
  std::string label;  // shown in the training screen's tier selector
  std::string tier_config_version;

  bool operator==(const TierSummary&) const = default;
};

// get_model_version("v1"): where the v1 data files of this installation are.
ModelVersion v1_model_version();

// A copy of TIER_ORDER.
std::vector<std::string> available_tier_ids();
// Trimmed and lower-cased: how a caller's tier id is matched against TIER_ORDER.
std::string normalize_tier_id(std::string_view tier_id);

// One summary per tier in TIER_ORDER, each read with load_tier_config (one broken file fails
// the whole list).
std::vector<TierSummary> list_model_tiers(const ModelVersion& version = v1_model_version());
TierSummary tier_summary(const std::string& tier_id, const ModelVersion& version = v1_model_version());

// Reads <normalised id>.json from the tiers directory and validates it. An id outside
// TIER_ORDER fails with ValueError "Unknown v1 model tier '{tier_id}'. Supported tiers: ...";
// a missing file with FileNotFoundError naming it.
Json load_tier_config(const std::string& tier_id, const ModelVersion& version = v1_model_version());

// Reads default_training.json and validates it (source: the file's path).
Json load_default_training_config(const ModelVersion& version = v1_model_version());

// The complete configuration object of a tier: model_version, model_tier, tier_config_version,
// data, model, training (the default settings updated by the tier's own block), keybinds_json;
// data.dataset_dirs defaults to [] and training.checkpoint_dir to "checkpoints/current_run".
Json resolve_tier_config(const std::string& tier_id, const ModelVersion& version = v1_model_version());

// Checks a tier object; the first failing rule throws ValueError with its message. A tier with a
// training block is checked against the default training settings it would be merged into.
void validate_tier_config(const Json& tier, const ModelVersion& version = v1_model_version());

// Checks a training block: required integer and real fields with their minimums, non-blank
// device and checkpoint_dir. The first failing rule throws ValueError naming `source`.
void validate_training_config(const Json& config, std::string_view source = DEFAULT_TRAINING_SOURCE);

}  // namespace ldv::models::v1
