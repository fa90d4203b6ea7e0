#pragma once
// The frozen visual feature: which backbone, where its weights live, and the shape of one frame's
// feature vector. Every other part of v1 takes these values from here.
#include <cstdint>
#include <string_view>

namespace ldv::models::v1 {

inline constexpr std::string_view FEATURE_MODEL_NAME = "vit_small_patch16_dinov3.lvd1689m";
inline constexpr std::string_view FEATURE_REPO_ID = "timm/vit_small_patch16_dinov3.lvd1689m";
inline constexpr std::string_view FEATURE_WEIGHTS_FILENAME = "model.safetensors";
inline constexpr std::string_view FEATURE_CONFIG_FILENAME = "config.json";
inline constexpr int FEATURE_IMAGE_SIZE = 224;
inline constexpr int SPATIAL_POOL_SIZE = 7;
inline constexpr int FEATURE_MAP_CHANNELS = 384;
inline constexpr std::int64_t FEATURE_DIM = 18816;  // 384 x 7 x 7, channel-major
inline constexpr std::string_view FEATURE_LAYOUT = "dinov3_patch_tokens_adaptive_avg_pool_flatten_v1";

static_assert(FEATURE_DIM == FEATURE_MAP_CHANNELS * SPATIAL_POOL_SIZE * SPATIAL_POOL_SIZE);

}  // namespace ldv::models::v1
