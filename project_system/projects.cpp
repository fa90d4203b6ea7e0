// Project directories: metadata file, creation, loading, listing and deletion.
#include "project_system/projects.h"

#include <system_error>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/time.h"
#include "models/registry.h"
#include "project_system/store_internal.h"

namespace fs = std::filesystem;

namespace ldv::projects {
namespace {

using detail::has_value;
using detail::json_text;

// What keybinds.json holds at creation: the empty default keybind list.
const Json& default_keybinds() {
  static const Json empty = Json::array();
  return empty;
}

void ensure_project_dirs(const Project& project) {
  fs::create_directories(project.datasets_dir());
  fs::create_directories(project.trained_models_dir());
  fs::create_directories(project.checkpoints_dir());
}

// A required member; null counts as missing.
std::string required_text(const Json& data, const char* key, const fs::path& file) {
  if (!has_value(data, key)) throw ValueError(path_text(file) + " is missing '" + key + "'.");
  return json_text(data.at(key));
}

std::optional<Json> object_or_null(const Json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_object()) return std::nullopt;
  return *it;
}

fs::path ref_path(const ProjectRef& ref) {
  if (const auto* project = std::get_if<Project>(&ref)) return project->root;
  return std::get<fs::path>(ref);
}

}  // namespace

std::string utc_now_iso() { return ldv::utc_now_iso(); }

Json ProjectMetadata::to_json() const {
  Json data = Json::object();
  data["name"] = name;
  data["slug"] = slug;
  data["model_version"] = model_version;
  data["created_at"] = created_at;
  data["updated_at"] = updated_at;
  data["project_type"] = project_type;
  data["imported_from"] = imported_from ? *imported_from : Json(nullptr);
  data["published_to"] = published_to ? *published_to : Json(nullptr);
  return data;
}

ProjectMetadata read_project_metadata(const fs::path& project_dir) {
  const fs::path file = project_dir / PROJECT_JSON;
  const Json data = read_json_file(file);
  if (!data.is_object()) throw ValueError(path_text(file) + " does not hold a JSON object.");

  ProjectMetadata metadata;
  metadata.name = required_text(data, "name", file);
  metadata.model_version = required_text(data, "model_version", file);
  metadata.slug = has_value(data, "slug") ? json_text(data.at("slug")) : detail::directory_name(project_dir);
  metadata.created_at = has_value(data, "created_at") ? json_text(data.at("created_at")) : "";
  metadata.updated_at = has_value(data, "updated_at") ? json_text(data.at("updated_at")) : metadata.created_at;
  metadata.project_type = has_value(data, "project_type") ? json_text(data.at("project_type")) : "full";
  metadata.imported_from = object_or_null(data, "imported_from");
  metadata.published_to = object_or_null(data, "published_to");
  return metadata;
}

void write_project_metadata(const fs::path& project_dir, const ProjectMetadata& metadata) {
  write_json_atomic(project_dir / PROJECT_JSON, metadata.to_json());
}

fs::path unique_child_dir(const fs::path& parent, const std::string& slug) {
  // symlink_status so that a dangling link also counts as taken.
  const auto taken = [](const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
  };
  fs::path candidate = parent / detail::utf8_path(slug);
  for (int suffix = 2; taken(candidate); ++suffix) {
    candidate = parent / detail::utf8_path(slug + "_" + std::to_string(suffix));
  }
  return candidate;
}

std::vector<Project> list_projects(const fs::path& projects_root) {
  fs::create_directories(projects_root);
  std::vector<Project> projects;
  for (const fs::path& entry : detail::sorted_entries(projects_root)) {
    std::error_code ec;
    if (!fs::is_directory(entry, ec)) continue;
    try {
      projects.push_back(load_project(entry));
    } catch (const std::exception&) {
      // One unreadable or foreign directory must not hide the others.
    }
  }
  return projects;
}

Project create_project(const fs::path& projects_root, const std::string& name, const std::string& model_version) {
  const std::string clean_name = trim(name);
  if (clean_name.empty()) throw ValueError("Project name is required.");
  const models::ModelVersion version = models::get_model_version(model_version);

  fs::create_directories(projects_root);
  const fs::path dir = unique_child_dir(projects_root, slugify(clean_name));
  if (!fs::create_directory(dir)) {
    throw fs::filesystem_error("Project directory already exists", dir,
                               std::make_error_code(std::errc::file_exists));
  }

  const std::string now = utc_now_iso();
  Project project;
  project.root = dir;
  project.metadata.name = clean_name;
  project.metadata.slug = path_text(dir.filename());
  project.metadata.model_version = version.version;
  project.metadata.created_at = now;
  project.metadata.updated_at = now;

  ensure_project_dirs(project);
  write_project_metadata(dir, project.metadata);
  // A byte copy, not a re-serialisation: the shipped file is the reference content.
  write_file_bytes(project.config_path(), read_file_bytes(version.default_config_path));
  write_file_bytes(project.keybinds_path(), to_pretty_json(default_keybinds()));
  return project;
}

Project load_project(const fs::path& project_dir) {
  Project project;
  project.root = project_dir;
  project.metadata = read_project_metadata(project_dir);
  models::get_model_version(project.metadata.model_version);  // unknown versions are unreadable
  ensure_project_dirs(project);
  return project;
}

void delete_project(const fs::path& projects_root, const ProjectRef& project) {
  const fs::path dir = resolve_path(ref_path(project));
  const fs::path root = resolve_path(projects_root);
  if (!is_strictly_inside(dir, root)) throw ValueError("Project is not inside the configured projects folder.");
  std::error_code ec;
  if (!fs::exists(dir / PROJECT_JSON, ec)) throw ValueError("Refusing to delete a folder that is not a project.");
  fs::remove_all(dir);
}

}  // namespace ldv::projects
