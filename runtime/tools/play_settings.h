#pragma once
// What ldv-play plays with, built from its arguments and the saved model's files the same way
// the inference screen builds it: the trained keybinds with the saved binding overrides, the
// calibrated thresholds with the saved threshold overrides, then the command line on top.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "models/v1/features/backbone_precision.h"
#include "models/v1/inference/thresholds.h"
#include "recorder/keybinds.h"

namespace ldv::play {

// A command line that cannot be meant; ldv-play reports it and exits with status 2.
class UsageError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct PlaySources {
  std::filesystem::path model;              // --model: saved model bundle or training checkpoint
  std::optional<std::filesystem::path> keybinds;  // --keybinds
  Json thresholds = Json::object();         // --threshold: section -> [p, ...], the last one given wins
};

// Adds one "SECTION=P1,P2,..." value to `thresholds`. Malformed: UsageError
// "--threshold expects SECTION=P1,P2,..." or "--threshold expects a number, got 'x'.".
void add_threshold_argument(Json& thresholds, const std::string& value);

// --backbone-precision: "fp32", "bf16" or "auto"; else UsageError
// "--backbone-precision expects fp32, bf16 or auto, got 'x'.".
models::v1::BackbonePrecisionSetting backbone_precision_argument(const std::string& value);

struct PlaySettings {
  recorder::KeybindList training_keybinds;  // from the checkpoint
  recorder::KeybindList keybinds;           // to play with: --keybinds, else the trained ones with saved bindings
  models::v1::BinaryThresholds thresholds;  // checkpoint <- saved overrides <- --threshold
  // The trained_model.json beside the model when it carried overrides that were applied.
  std::optional<std::filesystem::path> overrides_file;
};

// Loads the model's configuration and the trained_model.json beside it (absent: no overrides;
// unusable: reported through `warn`, no overrides). Every --threshold section must be a binary
// section of the model's keybinds with one value per key, else UsageError
// "--threshold: no section 'X' in the model's keybinds (sections: A, B)" or
// "--threshold: section 'A' has 2 keys, got 3 thresholds" (an analog section: "... has no
// thresholds: it holds mouse or stick motion"). Values are clamped to [0, 1].
PlaySettings build_play_settings(const PlaySources& sources,
                                 const std::function<void(const std::string&)>& warn = {});

}  // namespace ldv::play
