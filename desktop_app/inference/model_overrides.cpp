#include "desktop_app/inference/model_overrides.h"

#include <exception>

#include "common/errors.h"
#include "common/fs.h"

namespace ldv::inference {

namespace {

Json read_object(const std::filesystem::path& path) {
  Json data = read_json_file(path);
  if (!data.is_object()) throw ValueError(path_text(path) + " must contain a JSON object.");
  return data;
}

Json object_member(const Json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_object()) return Json::object();
  return *it;
}

}  // namespace

SavedModelOverrides read_saved_model_overrides(const std::filesystem::path& trained_model_json) {
  SavedModelOverrides out;
  Json data;
  try {
    data = read_json_file(trained_model_json);
  } catch (const std::exception&) {
    return out;
  }
  if (!data.is_object()) return out;
  out.threshold_overrides = object_member(data, THRESHOLD_OVERRIDES_KEY);
  out.binding_overrides = object_member(data, BINDING_OVERRIDES_KEY);
  return out;
}

void write_threshold_overrides(const std::filesystem::path& trained_model_json, const Json& overrides) {
  Json data = read_object(trained_model_json);
  data[THRESHOLD_OVERRIDES_KEY] = overrides;
  write_json_atomic(trained_model_json, data);
}

void write_binding_overrides(const std::filesystem::path& trained_model_json, const Json& overrides) {
  Json data = read_object(trained_model_json);
  const bool any = overrides.is_object() && !overrides.empty();
  if (any) {
    data[BINDING_OVERRIDES_KEY] = overrides;
  } else {
    data.erase(BINDING_OVERRIDES_KEY);
  }
  write_json_atomic(trained_model_json, data);
}

}  // namespace ldv::inference
