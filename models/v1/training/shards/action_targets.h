#pragma once
// Per-frame action targets of one dataset: the recorded action token of every sample turned into
// the fixed numeric form the policy trains on (0/1 keys, normalised mouse and stick motion).
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "recorder/action_schema.h"

namespace ldv::models::v1 {

// Mouse scales of a dataset from its optional action_meta.json (400.0 per axis when absent).
struct ActionTokenMetadata {
  double mouse_norm_abs_max_x = 400.0;
  double mouse_norm_abs_max_y = 400.0;
};
ActionTokenMetadata load_action_token_metadata(const std::filesystem::path& dataset_dir);

struct MouseTarget {
  double nx = 0.0;
  double ny = 0.0;
  bool move = false;
  double dx_raw = 0.0;
  double dy_raw = 0.0;
};
MouseTarget normalize_mouse_regression_target(std::string_view section_name, const Json& value,
                                              double mouse_norm_abs_max_x = 400.0,
                                              double mouse_norm_abs_max_y = 400.0);

struct StickTarget {
  double x = 0.0;
  double y = 0.0;
  bool move = false;
};
StickTarget normalize_stick_regression_target(std::string_view section_name, const Json& value);

// The arrays of one section over a run of samples: `state` is [n, width] row-major for a state
// section; `delta` ([n, 2]) and `move` ([n]) for the analog kinds.
struct SectionTargetArrays {
  std::vector<std::uint8_t> state;
  std::vector<float> delta;
  std::vector<std::uint8_t> move;
};

// Validates every sample's action and builds one entry per section, in section order.
// `first_index` is the dataset index of samples[0] (used in messages).
std::vector<SectionTargetArrays> build_action_targets(const std::vector<const Json*>& samples,
                                                      const std::vector<recorder::SectionTargetSpec>& specs,
                                                      const ActionTokenMetadata& scales,
                                                      std::int64_t first_index = 0);

}  // namespace ldv::models::v1
