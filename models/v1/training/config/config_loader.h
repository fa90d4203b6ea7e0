#pragma once
// Loading a v1 training configuration file (a project's config.json, or any file given to the
// training command line) into a checked, fully defaulted TrainingConfig.
#include <filesystem>

#include "common/json.h"
#include "models/registry.h"
#include "models/v1/tiers/tiers.h"
#include "models/v1/training/config/training_config.h"
#include "recorder/keybinds.h"

namespace ldv::models::v1 {

// The one built-in keybind list a configuration may name through keybinds_module (it is empty).
inline constexpr std::string_view BUILTIN_KEYBINDS_MODULE = "recorder.keybinds";

// A copy of `base` with `override` laid over it: where both hold an object under the same key the
// two are merged the same way, otherwise the override's value replaces the base's (arrays whole).
// Keys keep their place in `base`; new keys follow in the override's order.
Json deep_merge(const Json& base, const Json& override_value);

// The tier's resolved configuration deep-merged with `config` (the config wins) when `config`
// names a non-empty model_tier; otherwise `config` unchanged. The training screen shows effective
// values through it; load_config builds on it.
Json resolve_config_defaults(const Json& config, const ModelVersion& version = v1_model_version());

// Reads, merges over the tier, defaults and checks a configuration file. Relative dataset
// directories, checkpoint_dir and keybinds_json are resolved against the file's directory.
// Failures: LookupError for a missing required key (data, training, dataset_dirs, context_len,
// epochs, batch_size); ValueError with the fixed messages for refused values and retired
// settings; the tier, file and keybind reader errors unchanged.
TrainingConfig load_config(const std::filesystem::path& path, const ModelVersion& version = v1_model_version());

// The keybind list a configuration object trained with: its inline `keybinds`, else the file
// named by `keybinds_json` (relative to `base_dir` unless absolute), else the built-in list named
// by `keybinds_module`. A `keybinds` value that is not a list fails with TypeError
// "Loaded keybinds must be a list, got {kind}."; a config that is not an object with TypeError
// "Training config must be a dict."; an unknown keybinds_module with ValueError naming it.
recorder::KeybindList load_config_keybinds(const Json& config, const std::filesystem::path& base_dir);

}  // namespace ldv::models::v1
