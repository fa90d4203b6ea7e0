#pragma once
// Per-model threshold overrides: what "Save Thresholds" writes into trained_model.json and how a
// saved override is laid over the checkpoint's calibrated values. A stale or malformed override
// never fails: invalid values keep the checkpoint's threshold.
#include "common/json.h"
#include "desktop_app/domain/checkpoint_runtime_config.h"
#include "recorder/keybinds.h"

namespace ldv::inference {

using domain::ThresholdMap;

inline constexpr double DEFAULT_THRESHOLD = 0.5;

// The value as a real in [0, 1]: a JSON number that is finite, clamped; anything else (null,
// booleans, texts, NaN) gives `fallback`, clamped.
double coerce_threshold(const Json& value, double fallback = DEFAULT_THRESHOLD);
double coerce_threshold(double value, double fallback = DEFAULT_THRESHOLD);

// Every section whose value is an array, each value coerced (fallback 0.5); other entries dropped.
ThresholdMap clone_thresholds(const Json& thresholds);
ThresholdMap clone_thresholds(const ThresholdMap& thresholds);

// The base thresholds with the overrides laid over them, for every binary section of the training
// keybinds: the section gets exactly one value per key (0.5 where the base has none); an override
// array's first values replace the base ones, coerced with the base value as fallback. Extra
// override values and overrides for unknown sections are ignored; base sections the keybinds do
// not name are kept.
ThresholdMap merge_threshold_overrides(const recorder::KeybindList& training_keybinds, const ThresholdMap& base,
                                       const Json& overrides);

// The binary_threshold_overrides member: for every binary section of the inference keybinds, one
// value per key (0.5 where none is known), coerced and rounded to 6 decimals.
Json serialize_inference_thresholds(const recorder::KeybindList& inference_keybinds, const ThresholdMap& thresholds);

}  // namespace ldv::inference
