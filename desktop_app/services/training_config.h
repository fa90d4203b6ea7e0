#pragma once
// Reading and writing a project's training configuration (config.json) for the training screen.
#include <filesystem>

#include "common/json.h"

namespace ldv::projects {
struct Project;
}

namespace ldv::services {

// The configuration the training screen starts from: the project's config.json (or, without a
// project, the v1 default configuration file) with its tier's settings filled in; when that file
// does not exist, the resolved configuration of the version's default tier. File, JSON and tier
// errors go to the caller.
Json load_default_training_config(const projects::Project* project);

// Writes `config` to the project's config.json in place (two-space indentation, non-ASCII as
// itself, trailing newline), creating the project directory if needed. Returns the path.
std::filesystem::path save_training_config(const projects::Project& project, const Json& config);

}  // namespace ldv::services
