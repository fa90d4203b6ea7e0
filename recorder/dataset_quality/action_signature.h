#pragma once
// What an action token "does", as a set of atoms ("state:Move:0", "mouse:Look:direction:2", ...)
// and the signature made of them. Frames with equal signatures count as the same action for
// selection and weighting; a token without atoms is idle.
#include <string>
#include <vector>

#include "common/json.h"
#include "recorder/dataset_quality/quality_config.h"
#include "recorder/keybinds.h"

namespace ldv::recorder::quality {

inline constexpr const char* NOOP_SIGNATURE = "__noop__";

struct ActionQualityInfo {
  std::vector<std::string> atoms;  // distinct, sorted by code point
  std::string signature;           // atoms joined by "|", or "__noop__"
  bool is_noop = true;

  bool operator==(const ActionQualityInfo&) const = default;
};

// Sections are read in keybind order by name from the token object; members of the wrong shape
// are skipped. A state element that is not an integer is a ValueError.
ActionQualityInfo analyze_action(const Json& action, const KeybindList& keybinds,
                                 const DatasetQualityConfig& config = {});

// Direction sector of a motion in screen coordinates: sector 0 starts at "right" and sectors
// advance toward "down" (y grows downward).
std::int64_t motion_direction_sector(double x, double y, std::int64_t sectors);

}  // namespace ldv::recorder::quality
