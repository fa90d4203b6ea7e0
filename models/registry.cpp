#include "models/registry.h"

#include <algorithm>

#include "common/errors.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/text.h"

namespace ldv::models {
namespace {

// The fixed set of versions this build ships. A new version adds its id here and its
// directory (models/<id>/) beside the code.
const std::vector<std::string>& supported_versions() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> list{"v1"};
    std::sort(list.begin(), list.end());
    return list;
  }();
  return ids;
}

}  // namespace

std::vector<std::string> available_model_versions() { return supported_versions(); }

ModelVersion get_model_version(const std::string& version) {
  const std::string id = to_lower(trim(version));
  const auto& supported = supported_versions();
  if (std::find(supported.begin(), supported.end(), id) == supported.end()) {
    // The id is shown as the caller passed it, so a stray blank or case is visible.
    throw ValueError("Unknown model version " + quoted_literal(std::string_view(version)) +
                     ". Supported versions: " + join(supported, ", ") + ".");
  }
  ModelVersion result;
  result.version = id;
  result.package = "models." + id;
  result.version_dir = paths::PROJECT_ROOT() / "models" / id;
  result.default_config_path = result.version_dir / "default_config.json";
  return result;
}

}  // namespace ldv::models
