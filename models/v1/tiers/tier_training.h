#pragma once
// Shared by tier validation and tier resolution (not part of the catalogue's interface).
#include <string>

#include "common/json.h"
#include "models/registry.h"

namespace ldv::models::v1::detail {

// The tier's `id` as text, trimmed ("" when absent).
std::string tier_id_text(const Json& tier);

// "tier '{id}'": how messages name a tier's training block.
std::string tier_source(const std::string& tier_id);

// The version's default training settings (read afresh) updated key by key, one level deep, with
// the tier's own `training` block, then validated under tier_source(tier_id). A tier without a
// training block gives the defaults; a block that is not an object fails with
// "Tier '{id}' training override must be an object.".
Json tier_training_settings(const Json& tier, const std::string& tier_id, const ModelVersion& version);

}  // namespace ldv::models::v1::detail
