#pragma once
// The local project store: project directories under the projects root, their metadata files,
// and the trained models a project keeps.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"

namespace ldv::projects {

inline constexpr const char* PROJECT_JSON = "project.json";
inline constexpr const char* TRAINED_MODEL_JSON = "trained_model.json";

struct ProjectMetadata {
  std::string name;
  std::string slug;
  std::string model_version;
  std::string created_at;
  std::string updated_at;
  std::string project_type = "full";  // "full" or "inference"
  std::optional<Json> imported_from;  // a JSON object, or absent (null)
  std::optional<Json> published_to;   // a JSON object, or absent (null)

  // project.json content, keys in field order, null for absent objects.
  Json to_json() const;
};

struct Project {
  std::filesystem::path root;
  ProjectMetadata metadata;

  std::filesystem::path project_json_path() const { return root / PROJECT_JSON; }
  std::filesystem::path config_path() const { return root / "config.json"; }
  std::filesystem::path keybinds_path() const { return root / "keybinds.json"; }
  std::filesystem::path datasets_dir() const { return root / "datasets"; }
  std::filesystem::path trained_models_dir() const { return root / "trained_models"; }
  std::filesystem::path checkpoints_dir() const { return root / "checkpoints"; }
  const std::string& model_version() const { return metadata.model_version; }
  bool is_inference_only() const { return metadata.project_type == "inference"; }

  // Same project when the roots are equal.
  bool operator==(const Project& other) const { return root == other.root; }
};

struct SavedModelInfo {
  std::filesystem::path path;
  std::string name;
  std::string slug;
  std::string model_version;
  std::string created_at;
  std::filesystem::path model_path;
  std::optional<double> train_loss;
  std::optional<double> val_loss;
  std::optional<long long> epochs;
  std::optional<std::string> checkpoint_kind;
  double size_mb = 0.0;
};

// Either a record or a directory path, for the operations that accept both.
using SavedModelRef = std::variant<SavedModelInfo, std::filesystem::path>;
using ProjectRef = std::variant<Project, std::filesystem::path>;

std::string utc_now_iso();
std::filesystem::path unique_child_dir(const std::filesystem::path& parent, const std::string& slug);

std::vector<Project> list_projects(const std::filesystem::path& projects_root);
Project create_project(const std::filesystem::path& projects_root, const std::string& name,
                       const std::string& model_version = "v1");
Project load_project(const std::filesystem::path& project_dir);
void delete_project(const std::filesystem::path& projects_root, const ProjectRef& project);

std::vector<SavedModelInfo> scan_saved_models(const Project& project);
SavedModelInfo save_trained_model(const Project& project, const std::string& name,
                                  const std::filesystem::path& bundle_path, const Json& summary);
SavedModelInfo rename_saved_model(const Project& project, const SavedModelRef& model,
                                  const std::string& new_name);
void delete_saved_model(const Project& project, const SavedModelRef& model);

// Value conversions used when reading trained_model.json.
std::optional<double> optional_real(const Json& value);
std::optional<long long> optional_integer(const Json& value);
std::optional<std::string> optional_text(const Json& value);

// Reads project.json metadata with the reading rules (name and model_version required).
ProjectMetadata read_project_metadata(const std::filesystem::path& project_dir);
// Writes project.json atomically.
void write_project_metadata(const std::filesystem::path& project_dir, const ProjectMetadata& metadata);

}  // namespace ldv::projects
