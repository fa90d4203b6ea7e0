#pragma once
// The keybinds a saved model was trained with, and the check that the keybinds a user wants to
// play with still fit that action space. The network's parameters are laid out by section and
// key position, so names, counts and key kinds must stay; which input a discrete key sends may
// change.
#include <filesystem>
#include <string_view>

#include "common/json.h"
#include "recorder/keybinds.h"

namespace ldv::models::v1 {

// The built-in keybind list a configuration may name instead of carrying its own (empty).
inline constexpr std::string_view DEFAULT_KEYBINDS_MODULE = "recorder.keybinds";

// The trained keybinds of a checkpoint's configuration: the inline "keybinds", else the file named
// by "keybinds_json" (relative to `base_dir` unless absolute), else the built-in list named by
// "keybinds_module". TypeError "Training config must be a dict." when `config` is not an object;
// TypeError "Loaded keybinds must be a list, got {kind}." when the inline value is not a list;
// ValueError "Unknown keybinds module '{name}'." for another module name. Reader errors of the
// keybind list propagate.
recorder::KeybindList load_keybinds_from_training_config(const Json& config, const std::filesystem::path& base_dir);

// Checks inference keybinds against the trained ones; the first difference that would break the
// trained network fails with ValueError. The raw form (keybinds_to_raw_json or a file's document)
// is what is compared, so a hand-edited document gets the same messages as an in-memory list.
void validate_inference_keybinds(const Json& trained, const Json& inference);
void validate_inference_keybinds(const recorder::KeybindList& trained, const recorder::KeybindList& inference);

}  // namespace ldv::models::v1
