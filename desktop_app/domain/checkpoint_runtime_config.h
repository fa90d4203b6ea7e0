#pragma once
// The runtime configuration of a saved model as the inference screen uses it: the keybinds and
// thresholds from its checkpoint, and the same with the user's per-model overrides applied.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "recorder/keybinds.h"

namespace ldv::domain {

// Binary section name -> one probability threshold per key, each in [0, 1].
using ThresholdMap = std::map<std::string, std::vector<double>, std::less<>>;

// Built once per model load and replaced as a whole; not edited in place.
struct CheckpointRuntimeConfig {
  recorder::KeybindList training_keybinds;   // as trained, from the checkpoint
  recorder::KeybindList inference_keybinds;  // with the saved binding overrides applied
  ThresholdMap checkpoint_thresholds;        // calibrated in training
  ThresholdMap inference_thresholds;         // with the saved threshold overrides merged in
  Json threshold_stats = Json::object();     // section -> [{precision, recall, predicted_rate, quality, ...}]
};

}  // namespace ldv::domain
