#include "desktop_app/inference/model_overrides.h"

#include <exception>
#include <iostream>
#include <system_error>

#include "common/errors.h"
#include "common/fs.h"
#include "recorder/keybind_values.h"

namespace ldv::inference {

namespace {

Json read_object(const std::filesystem::path& path) {
  const std::string bytes = read_file_bytes(path);
  // Rewriting walks the whole document recursively: refuse one deep enough to exhaust the stack.
  if (recorder::json_text_nesting_depth(bytes) > recorder::MAX_KEYBIND_JSON_DEPTH) {
    throw ValueError(path_text(path) + " is nested too deeply (more than " +
                     std::to_string(recorder::MAX_KEYBIND_JSON_DEPTH) + " levels).");
  }
  Json data;
  try {
    data = parse_json(bytes);
  } catch (const ValueError& error) {
    throw ValueError("Invalid JSON in " + path_text(path) + ": " + error.what());
  }
  if (!data.is_object()) throw ValueError(path_text(path) + " must contain a JSON object.");
  return data;
}

Json object_member(const Json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_object()) return Json::object();
  return *it;
}

}  // namespace

SavedModelOverrides read_saved_model_overrides(const std::filesystem::path& trained_model_json,
                                               const std::function<void(const std::string&)>& warn) {
  SavedModelOverrides out;
  const auto ignore = [&](const std::string& reason) {
    const std::string line = "Ignoring the overrides in " + path_text(trained_model_json) + ": " + reason;
    if (warn) {
      warn(line);
    } else {
      std::cerr << line << std::endl;
    }
  };
  std::error_code ec;
  if (!std::filesystem::exists(trained_model_json, ec)) return out;
  Json data;
  try {
    // A hand-edited file nested thousands of levels deep would overflow the stack when the
    // document is copied or destroyed; the depth check refuses it before it is built.
    data = recorder::parse_json_with_depth_limit(read_file_bytes(trained_model_json));
  } catch (const std::exception& error) {
    ignore(error.what());
    return out;
  }
  if (!data.is_object()) {
    ignore("it does not contain a JSON object.");
    return out;
  }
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
