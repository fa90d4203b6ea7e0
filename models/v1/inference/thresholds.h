#pragma once
// Per-key probability thresholds of binary sections: the calibrated values a checkpoint carries
// (inference.binary_thresholds) brought into the shape of a keybind list.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "recorder/keybinds.h"

namespace ldv::models::v1 {

// The probability threshold wherever none is given.
inline constexpr double DEFAULT_BINARY_THRESHOLD = 0.5;

// Binary section name -> one threshold per key, each in [0, 1]. Sections with a mouse_delta or
// stick_delta key have no entry.
using BinaryThresholds = std::map<std::string, std::vector<double>, std::less<>>;

// A section whose keys are all discrete (no mouse_delta and no stick_delta key).
bool is_binary_section(const recorder::KeybindSection& section);

// A JSON number that is finite, clamped to [0, 1]; anything else (booleans and texts included)
// gives `fallback`, itself clamped.
double sanitize_threshold(const Json& value, double fallback);
double sanitize_threshold(double value, double fallback);

// One entry per binary section of `keybinds`, one value per key: the raw section's value at that
// position when the raw entry is a list holding it, else `fallback`; sanitised as above. Raw
// entries of unknown sections are dropped; a raw value that is not an object counts as empty.
BinaryThresholds normalize_binary_thresholds(const Json& raw, const recorder::KeybindList& keybinds,
                                             double fallback = DEFAULT_BINARY_THRESHOLD);

// inference.binary_thresholds of a checkpoint's configuration, normalised for `keybinds`.
BinaryThresholds load_binary_thresholds(const Json& config, const recorder::KeybindList& keybinds);

// {section: [threshold, ...]}.
Json binary_thresholds_to_json(const BinaryThresholds& thresholds);

}  // namespace ldv::models::v1
