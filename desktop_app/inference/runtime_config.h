#pragma once
// Loading a saved model's runtime configuration for the inference screen: its training keybinds
// and calibrated thresholds from the checkpoint, with the per-model overrides applied.
#include <filesystem>

#include "common/json.h"
#include "desktop_app/domain/checkpoint_runtime_config.h"
#include "project_system/projects.h"

namespace ldv::inference {

// Reads the checkpoint safely onto the CPU. A model of another model version than the project
// fails with ValueError "Saved model uses model version '{payload}', but this project uses
// '{project}'."; checkpoint and keybind read errors propagate. Overrides that are stale or
// malformed never fail (see bindings.h, thresholds.h).
domain::CheckpointRuntimeConfig load_checkpoint_runtime_config(const projects::Project& project,
                                                               const std::filesystem::path& checkpoint_path,
                                                               const Json& threshold_overrides,
                                                               const Json& binding_overrides = Json::object());

}  // namespace ldv::inference
