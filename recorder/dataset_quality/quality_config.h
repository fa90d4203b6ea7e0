#pragma once
// The knobs of frame selection and sample weighting. One value serves a whole recording (or one
// offline optimisation); fields are deliberately not validated: a sector count or bucket size
// below 1 counts as 1, and a rate of 0 switches its limit off.
#include <cstdint>

#include "common/json.h"

namespace ldv::recorder::quality {

struct DatasetQualityConfig {
  double policy_fps = 10.0;               // grab rate of recording; <= 0 grabs as fast as possible
  double target_noop_fraction = 0.2;      // wanted share of idle samples (selection and idle weight)
  double idle_anchor_interval_s = 1.0;    // an idle frame is kept at least this often
  double active_max_fps = 10.0;           // the same active signature at most this often; <= 0: no limit
  std::int64_t pre_roll_frames = 16;      // frames kept before a change of signature
  std::int64_t post_roll_frames = 8;      // frames kept after it, the changing frame included
  double visual_change_threshold = 0.08;  // fingerprint distance that counts as a visual change
  double max_sample_weight = 8.0;
  std::int64_t motion_direction_sectors = 16;
  std::int64_t motion_magnitude_bucket_size = 10;  // mouse: pixels per bucket; stick: bucket count
  double active_weight_min = 0.25;
  double active_weight_max = 6.0;
  double noop_weight_min = 0.05;
  double noop_weight_max = 1.0;

  // Null or an empty object gives the defaults; members named like fields are taken, all others
  // ignored. A field given a non-number is a TypeError naming the field.
  static DatasetQualityConfig from_mapping(const Json& mapping);
  // Every field, in declaration order.
  Json to_json() const;

  bool operator==(const DatasetQualityConfig&) const = default;
};

}  // namespace ldv::recorder::quality
