#include "desktop_app/inference/runtime_config.h"

#include <optional>
#include <string>

#include "common/errors.h"
#include "common/text.h"
#include "desktop_app/inference/bindings.h"
#include "desktop_app/inference/thresholds.h"
#include "models/io/checkpoint_reader.h"
#include "models/registry.h"
#include "models/v1/inference/inference_keybinds.h"
#include "models/v1/inference/thresholds.h"
#include "recorder/keybind_values.h"
#include "recorder/keybinds_io.h"

namespace ldv::inference {

namespace {

// A version given as a non-empty value, as text; nothing otherwise.
std::optional<std::string> version_text(const Json& value) {
  if (!python_truthy(value)) return std::nullopt;
  return recorder::text_of(value);
}

std::string payload_model_version(const models::io::ArchiveDict& payload, const Json& config,
                                  const std::string& project_version) {
  if (const models::io::ArchiveValue* value = payload.find(std::string("model_version"))) {
    if (!value->is_tensor()) {
      if (auto text = version_text(models::io::to_json(*value))) return *text;
    }
  }
  if (config.contains("model_version")) {
    if (auto text = version_text(config.at("model_version"))) return *text;
  }
  return project_version;
}

std::string normalized_version(const std::string& version) { return to_lower(trim(version)); }

Json threshold_stats_of(const Json& config) {
  const auto inference = config.find("inference");
  if (inference == config.end() || !inference->is_object()) return Json::object();
  const auto stats = inference->find("binary_threshold_stats");
  if (stats == inference->end() || !stats->is_object()) return Json::object();
  return *stats;
}

}  // namespace

domain::CheckpointRuntimeConfig load_checkpoint_runtime_config(const projects::Project& project,
                                                               const std::filesystem::path& checkpoint_path,
                                                               const Json& threshold_overrides,
                                                               const Json& binding_overrides) {
  // Refuses a project whose model version this build does not know; v1, the only one, is the
  // version whose inference functions are called below.
  models::get_model_version(project.model_version());

  const models::io::ArchiveDict payload = models::io::load_checkpoint_payload(checkpoint_path, c10::kCPU);
  const Json config = models::io::to_json(payload.at(std::string("config")));

  const std::string payload_version = payload_model_version(payload, config, project.model_version());
  if (normalized_version(payload_version) != normalized_version(project.model_version())) {
    throw ValueError("Saved model uses model version " + quoted_literal(payload_version) +
                     ", but this project uses " + quoted_literal(project.model_version()) + ".");
  }

  return runtime_config_from_training_config(config, project.root, threshold_overrides, binding_overrides);
}

domain::CheckpointRuntimeConfig runtime_config_from_training_config(const Json& config,
                                                                   const std::filesystem::path& base_dir,
                                                                   const Json& threshold_overrides,
                                                                   const Json& binding_overrides) {
  domain::CheckpointRuntimeConfig out;
  out.training_keybinds = recorder::clone_keybinds(
      models::v1::load_keybinds_from_training_config(config, base_dir), /*allow_empty=*/true);
  out.checkpoint_thresholds = models::v1::load_binary_thresholds(config, out.training_keybinds);
  out.threshold_stats = threshold_stats_of(config);
  out.inference_keybinds = apply_binding_overrides(out.training_keybinds, binding_overrides);
  out.inference_thresholds =
      merge_threshold_overrides(out.training_keybinds, out.checkpoint_thresholds, threshold_overrides);
  return out;
}

}  // namespace ldv::inference
