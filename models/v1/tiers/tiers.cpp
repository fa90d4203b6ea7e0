#include "models/v1/tiers/tiers.h"

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "models/v1/tiers/tier_training.h"
#include "models/v1/training/config/config_values.h"

namespace ldv::models::v1 {
namespace {

constexpr const char* RESOLVED_CHECKPOINT_DIR = "checkpoints/current_run";
constexpr const char* RESOLVED_KEYBINDS_JSON = "keybinds.json";

std::string supported_tiers_text() {
  std::vector<std::string> ids = available_tier_ids();
  return join(ids, ", ");
}

}  // namespace

ModelVersion v1_model_version() { return get_model_version("v1"); }

std::vector<std::string> available_tier_ids() { return {TIER_ORDER.begin(), TIER_ORDER.end()}; }

std::string normalize_tier_id(std::string_view tier_id) { return to_lower(trim(tier_id)); }

Json load_tier_config(const std::string& tier_id, const ModelVersion& version) {
  const std::string id = normalize_tier_id(tier_id);
  bool known = false;
  for (std::string_view candidate : TIER_ORDER) known = known || candidate == id;
  if (!known) {
    throw ValueError("Unknown v1 model tier " + quoted_literal(std::string_view(tier_id)) +
                     ". Supported tiers: " + supported_tiers_text() + ".");
  }
  Json tier = read_json_file(version.tiers_dir() / (id + ".json"));
  validate_tier_config(tier, version);
  return tier;
}

Json load_default_training_config(const ModelVersion& version) {
  const auto path = version.default_training_path();
  Json training = read_json_file(path);
  validate_training_config(training, path_text(path));
  return training;
}

TierSummary tier_summary(const std::string& tier_id, const ModelVersion& version) {
  const Json tier = load_tier_config(tier_id, version);
  return TierSummary{detail::tier_id_text(tier), tier.at("label").get<std::string>(),
                     tier.at("tier_config_version").get<std::string>()};
}

std::vector<TierSummary> list_model_tiers(const ModelVersion& version) {
  std::vector<TierSummary> tiers;
  for (std::string_view id : TIER_ORDER) tiers.push_back(tier_summary(std::string(id), version));
  return tiers;
}

Json resolve_tier_config(const std::string& tier_id, const ModelVersion& version) {
  const Json tier = load_tier_config(tier_id, version);
  const std::string id = detail::tier_id_text(tier);

  Json resolved = Json::object();
  resolved["model_version"] = version.version;
  resolved["model_tier"] = id;
  resolved["tier_config_version"] = tier.at("tier_config_version");
  resolved["data"] = tier.at("data");
  resolved["model"] = tier.at("model");
  resolved["training"] = detail::tier_training_settings(tier, id, version);
  resolved["keybinds_json"] = RESOLVED_KEYBINDS_JSON;

  if (!resolved["data"].contains("dataset_dirs")) resolved["data"]["dataset_dirs"] = Json::array();
  if (!resolved["training"].contains("checkpoint_dir")) {
    resolved["training"]["checkpoint_dir"] = RESOLVED_CHECKPOINT_DIR;
  }
  return resolved;
}

}  // namespace ldv::models::v1
