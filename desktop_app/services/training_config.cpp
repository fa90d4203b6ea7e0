#include "desktop_app/services/training_config.h"

#include "models/registry.h"
#include "models/v1/tiers/tiers.h"
#include "models/v1/training/config/config_loader.h"
#include "project_system/projects.h"

namespace fs = std::filesystem;

namespace ldv::services {

Json load_default_training_config(const projects::Project* project) {
  const models::ModelVersion version = models::get_model_version(project ? project->model_version() : "v1");
  const fs::path file = project ? project->config_path() : version.default_config_path;
  // v1 is the only version; a later one adds its own branch here.
  if (fs::exists(file)) return models::v1::resolve_config_defaults(read_json_file(file), version);
  return models::v1::resolve_tier_config(std::string(models::v1::DEFAULT_TIER_ID), version);
}

fs::path save_training_config(const projects::Project& project, const Json& config) {
  fs::create_directories(project.root);
  const fs::path path = project.config_path();
  write_json_file(path, config);
  return path;
}

}  // namespace ldv::services
