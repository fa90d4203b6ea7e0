#pragma once
// The model version registry: the only way from a project's model version text ("v1") to that
// version's code and data.
//
// A ModelVersion names where its version lives; it loads nothing itself. The version's
// components (tier catalogue, configuration loader, network, training, features, live runtime)
// are libraries of their own under models/<id>/ that take the ModelVersion they serve and read
// its data files only when first asked for. That keeps this registry, and the project store
// that uses it, free of LibTorch and of every version's code.
#include <filesystem>
#include <string>
#include <vector>

namespace ldv::models {

struct ModelVersion {
  std::string version;                        // normalised id, "v1"
  std::string package;                        // "models." + id
  std::filesystem::path default_config_path;  // PROJECT_ROOT/models/<id>/default_config.json
  std::filesystem::path version_dir;          // PROJECT_ROOT/models/<id>: the version's data files

  // The tier files (<tier id>.json).
  std::filesystem::path tiers_dir() const { return version_dir / "tiers"; }
  // The training component's directory and its default training settings.
  std::filesystem::path training_dir() const { return version_dir / "training"; }
  std::filesystem::path default_training_path() const { return training_dir() / "default_training.json"; }
};

// The supported ids, sorted.
std::vector<std::string> available_model_versions();

// Trims and lower-cases the id; unknown ids fail with ValueError
// "Unknown model version '{version}'. Supported versions: {supported}."
ModelVersion get_model_version(const std::string& version);

}  // namespace ldv::models
