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

// Steps after the version check, shared with the headless play command, which has no project:
// the training keybinds of a checkpoint's configuration (keybind paths relative to `base_dir`),
// its calibrated thresholds and statistics, and both with the overrides applied.
domain::CheckpointRuntimeConfig runtime_config_from_training_config(const Json& config,
                                                                   const std::filesystem::path& base_dir,
                                                                   const Json& threshold_overrides,
                                                                   const Json& binding_overrides = Json::object());

}  // namespace ldv::inference
