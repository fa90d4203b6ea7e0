// Tier and training-block validation. Rules run in a fixed order and the first failure ends the
// check, so a file with several problems always reports the same one first.
#include <cmath>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "models/v1/tiers/tier_training.h"
#include "models/v1/tiers/tiers.h"
#include "models/v1/training/config/config_values.h"

namespace ldv::models::v1 {
namespace {

// Required integer and real fields of a training block with their minimums, in check order.
constexpr std::pair<const char*, std::int64_t> INTEGER_FIELDS[] = {
    {"epochs", 1},           {"batch_size", 1}, {"num_workers", 0},
    {"log_interval", 1},     {"save_every_epochs", 1}, {"seed", 0},
    {"gradient_accumulation_steps", 1},
};
constexpr std::pair<const char*, double> REAL_FIELDS[] = {
    {"learning_rate", 0.0},
    {"weight_decay", 0.0},
    {"grad_clip", 0.0},
    {"binary_pos_weight_cap", 1.0},
    {"mouse_huber_beta", 0.0},
    {"binary_threshold_beta", 0.0},
    {"binary_threshold_max_pred_rate_factor", 0.0},
    {"binary_threshold_max_pred_rate_floor", 0.0},
    {"binary_threshold_min_precision", 0.0},
};

std::string field_name(const std::string& source, const char* field) {
  return source + " field " + quoted_literal(std::string_view(field));
}

const Json& require_field(const Json& config, const std::string& source, const char* field) {
  const auto it = config.find(field);
  if (it == config.end()) {
    throw ValueError(source + " is missing " + quoted_literal(std::string_view(field)) + ".");
  }
  return *it;
}

void require_non_blank(const Json& config, const std::string& source, const char* field) {
  if (trim(json_text(member_or(config, field, ""))).empty()) {
    throw ValueError(field_name(source, field) + " must be non-empty.");
  }
}

std::string tier_name(const std::string& id) { return "Tier " + quoted_literal(std::string_view(id)); }

bool is_registered(const std::string& id) {
  for (std::string_view known : TIER_ORDER) {
    if (known == id) return true;
  }
  return false;
}

bool non_blank_string(const Json& tier, const char* key) {
  const Json value = member_or(tier, key, nullptr);
  return value.is_string() && !trim(value.get<std::string>()).empty();
}

}  // namespace

void validate_training_config(const Json& config, std::string_view source_view) {
  const std::string source(source_view);
  if (!config.is_object()) throw ValueError(source + " must be an object.");
  for (const auto& [field, minimum] : INTEGER_FIELDS) {
    const Json& raw = require_field(config, source, field);
    const std::int64_t value = json_to_int(raw, field_name(source, field));
    if (value < minimum) {
      throw ValueError(field_name(source, field) + " must be >= " + std::to_string(minimum) + ", got " +
                       std::to_string(value) + ".");
    }
  }
  for (const auto& [field, minimum] : REAL_FIELDS) {
    const Json& raw = require_field(config, source, field);
    const double value = json_to_real(raw, field_name(source, field));
    if (!std::isfinite(value) || value < minimum) {
      throw ValueError(field_name(source, field) + " must be >= " + format_float(minimum) + ", got " +
                       quoted_literal(Json(value)) + ".");
    }
  }
  require_non_blank(config, source, "device");
  require_non_blank(config, source, "checkpoint_dir");
}

void validate_tier_config(const Json& tier, const ModelVersion& version) {
  const std::string id = detail::tier_id_text(tier);
  if (id.empty()) throw ValueError("Tier config is missing 'id'.");
  if (!is_registered(id)) {
    throw ValueError("Tier config id " + quoted_literal(std::string_view(id)) + " is not registered.");
  }
  const std::string name = tier_name(id);
  if (!non_blank_string(tier, "label")) throw ValueError(name + " is missing a label.");
  if (!non_blank_string(tier, "tier_config_version")) throw ValueError(name + " is missing tier_config_version.");

  const Json data = member_or(tier, "data", nullptr);
  const Json model = member_or(tier, "model", nullptr);
  if (!data.is_object() || !model.is_object()) throw ValueError(name + " must define data and model objects.");

  const std::int64_t context_len = json_to_int(member_or(data, "context_len", 0), "context_len");
  if (context_len <= 0) throw ValueError(name + " context_len must be positive.");
  const std::int64_t max_seq_len = json_to_int(member_or(model, "max_seq_len", 0), "max_seq_len");
  if (max_seq_len < context_len) throw ValueError(name + " max_seq_len must be >= context_len.");
  const std::int64_t offset = json_to_int(member_or(data, "action_target_offset", 1), "action_target_offset");
  if (offset < 0) throw ValueError(name + " action_target_offset must be non-negative.");

  if (tier.contains("training")) detail::tier_training_settings(tier, id, version);
}

namespace detail {

std::string tier_id_text(const Json& tier) { return trim(json_text(member_or(tier, "id", ""))); }

std::string tier_source(const std::string& tier_id) { return "tier " + quoted_literal(std::string_view(tier_id)); }

Json tier_training_settings(const Json& tier, const std::string& tier_id, const ModelVersion& version) {
  Json training = load_default_training_config(version);
  const auto it = tier.find("training");
  if (it == tier.end()) return training;
  if (!it->is_object()) throw ValueError(tier_name(tier_id) + " training override must be an object.");
  for (const auto& [key, value] : it->items()) training[key] = value;
  validate_training_config(training, tier_source(tier_id));
  return training;
}

}  // namespace detail
}  // namespace ldv::models::v1
