#pragma once
// Names and versions of the on-disk feature shard cache and of the motion features stored in it.
#include <array>
#include <cstdint>
#include <string_view>

namespace ldv::models::v1 {

inline constexpr std::string_view FEATURE_SHARDS_FORMAT = "v1_feature_shards";
inline constexpr int FEATURE_SHARDS_FORMAT_VERSION = 1;
inline constexpr std::int64_t DEFAULT_SHARD_SIZE = 50000;
inline constexpr int VISUAL_AUX_FORMAT_VERSION = 2;
inline constexpr std::string_view SHARDS_DIRNAME = "shards";
inline constexpr std::string_view SHARD_MANIFEST_FILENAME = "manifest.json";

inline constexpr int MOTION_FEATURE_DIM = 11;
inline constexpr std::array<std::string_view, MOTION_FEATURE_DIM> MOTION_FEATURE_NAMES = {
    "global_motion",       "motion_p90",          "center_motion",
    "top_left_motion",     "top_right_motion",    "bottom_left_motion",
    "bottom_right_motion", "horizontal_motion_balance", "vertical_motion_balance",
    "brightness_delta",    "red_delta"};

}  // namespace ldv::models::v1
