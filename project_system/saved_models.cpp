// Trained models a project keeps: trained_models/<slug>/ with model.pt and trained_model.json.
#include <algorithm>
#include <system_error>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "project_system/projects.h"
#include "project_system/store_internal.h"

namespace fs = std::filesystem;

namespace ldv::projects {
namespace {

using detail::has_value;
using detail::json_text;

constexpr const char* MODEL_FILE = "model.pt";
constexpr const char* OUTSIDE_TRAINED_MODELS = "Saved model is not inside this project's trained_models folder.";

// Summary members copied into trained_model.json, in file order.
constexpr const char* SUMMARY_KEYS[] = {"train_loss", "val_loss", "epochs", "current_epoch",
                                        "step", "checkpoint_kind", "source_checkpoint"};

std::string required_text(const Json& data, const char* key, const fs::path& file) {
  if (!has_value(data, key)) throw ValueError(path_text(file) + " is missing '" + key + "'.");
  return json_text(data.at(key));
}

// Builds the record of one saved model directory from its parsed trained_model.json. With
// `require_model_file` a missing model file is an error; otherwise its size reads as 0.
SavedModelInfo saved_model_from_json(const fs::path& dir, const Json& data, bool require_model_file) {
  const fs::path file = dir / TRAINED_MODEL_JSON;
  if (!data.is_object()) throw ValueError(path_text(file) + " does not hold a JSON object.");

  SavedModelInfo info;
  info.path = dir;
  info.name = required_text(data, "name", file);
  info.model_version = required_text(data, "model_version", file);
  info.slug = has_value(data, "slug") ? json_text(data.at("slug")) : "";
  if (info.slug.empty()) info.slug = detail::directory_name(dir);
  info.created_at = has_value(data, "created_at") ? json_text(data.at("created_at")) : "";
  std::string model_file = has_value(data, "model_file") ? json_text(data.at("model_file")) : "";
  if (model_file.empty()) model_file = MODEL_FILE;
  info.model_path = dir / detail::utf8_path(model_file);

  const auto member = [&](const char* key) { return data.contains(key) ? data.at(key) : Json(nullptr); };
  info.train_loss = optional_real(member("train_loss"));
  info.val_loss = optional_real(member("val_loss"));
  info.epochs = optional_integer(member("epochs"));
  info.checkpoint_kind = optional_text(member("checkpoint_kind"));

  std::error_code ec;
  const auto bytes = fs::file_size(info.model_path, ec);
  if (ec) {
    if (require_model_file) throw fs::filesystem_error("Cannot read saved model file", info.model_path, ec);
    info.size_mb = 0.0;
  } else {
    info.size_mb = static_cast<double>(bytes) / 1048576.0;
  }
  return info;
}

fs::path ref_path(const SavedModelRef& ref) {
  if (const auto* info = std::get_if<SavedModelInfo>(&ref)) return info->path;
  return std::get<fs::path>(ref);
}

// The saved model's directory, resolved through symbolic links, after checking that it lies
// inside the project's trained_models/. Nothing is touched before this check passes.
fs::path contained_model_dir(const Project& project, const SavedModelRef& ref) {
  const fs::path dir = resolve_path(ref_path(ref));
  const fs::path root = resolve_path(project.trained_models_dir());
  if (!is_strictly_inside(dir, root)) throw ValueError(OUTSIDE_TRAINED_MODELS);
  return dir;
}

}  // namespace

std::vector<SavedModelInfo> scan_saved_models(const Project& project) {
  const fs::path models_dir = project.trained_models_dir();
  fs::create_directories(models_dir);
  std::vector<SavedModelInfo> models;
  for (const fs::path& entry : detail::sorted_entries(models_dir)) {
    std::error_code ec;
    if (!fs::is_directory(entry, ec) || !fs::exists(entry / TRAINED_MODEL_JSON, ec)) continue;
    try {
      SavedModelInfo info = saved_model_from_json(entry, read_json_file(entry / TRAINED_MODEL_JSON), true);
      if (info.model_version != project.model_version()) continue;
      models.push_back(std::move(info));
    } catch (const std::exception&) {
      // A broken entry (bad JSON, missing model file) simply does not show up.
    }
  }
  std::stable_sort(models.begin(), models.end(), [](const SavedModelInfo& a, const SavedModelInfo& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.name > b.name;
  });
  return models;
}

SavedModelInfo save_trained_model(const Project& project, const std::string& name, const fs::path& bundle_path,
                                  const Json& summary) {
  const std::string clean_name = trim(name);
  if (clean_name.empty()) throw ValueError("Trained model name is required.");
  std::error_code ec;
  if (!fs::exists(bundle_path, ec)) {
    throw FileNotFoundError("No such file or directory: '" + path_text(bundle_path) + "'");
  }

  const fs::path models_dir = project.trained_models_dir();
  fs::create_directories(models_dir);
  const fs::path dir = unique_child_dir(models_dir, slugify(clean_name, "trained_model"));
  if (!fs::create_directory(dir)) {
    throw fs::filesystem_error("Saved model directory already exists", dir,
                               std::make_error_code(std::errc::file_exists));
  }
  // Checkpoints are only ever replaced by rename, never rewritten in place, so a hard link
  // keeps this model's bytes even when the run writes a new file under the same name.
  detail::link_or_copy_model_file(bundle_path, dir / MODEL_FILE);

  Json data = Json::object();
  data["trained_model_schema_version"] = 1;
  data["name"] = clean_name;
  data["slug"] = path_text(dir.filename());
  data["model_version"] = project.model_version();
  data["created_at"] = utc_now_iso();
  data["model_file"] = MODEL_FILE;
  for (const char* key : SUMMARY_KEYS) {
    data[key] = (summary.is_object() && summary.contains(key)) ? summary.at(key) : Json(nullptr);
  }
  write_json_atomic(dir / TRAINED_MODEL_JSON, data);
  return saved_model_from_json(dir, data, true);
}

SavedModelInfo rename_saved_model(const Project& project, const SavedModelRef& model, const std::string& new_name) {
  const std::string clean_name = trim(new_name);
  if (clean_name.empty()) throw ValueError("Trained model name is required.");
  const fs::path dir = contained_model_dir(project, model);
  const fs::path file = dir / TRAINED_MODEL_JSON;
  Json data = read_json_file(file);
  if (!data.is_object()) throw ValueError(path_text(file) + " does not hold a JSON object.");
  // Only the name changes; every other member (per-model overrides included) is kept in place.
  data["name"] = clean_name;
  write_json_atomic(file, data);
  return saved_model_from_json(ref_path(model), data, false);
}

void delete_saved_model(const Project& project, const SavedModelRef& model) {
  fs::remove_all(contained_model_dir(project, model));
}

}  // namespace ldv::projects
