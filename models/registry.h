#pragma once
// The model version registry: the only way from a project's model version text ("v1") to that
// version's code and data.
#include <filesystem>
#include <string>
#include <vector>

namespace ldv::models {

struct ModelVersion {
  std::string version;                        // normalised id, "v1"
  std::string package;                        // "models." + id
  std::filesystem::path default_config_path;  // PROJECT_ROOT/models/<id>/default_config.json
};

// The supported ids, sorted.
std::vector<std::string> available_model_versions();

// Trims and lower-cases the id; unknown ids fail with ValueError
// "Unknown model version '{version}'. Supported versions: {supported}."
ModelVersion get_model_version(const std::string& version);

}  // namespace ldv::models
