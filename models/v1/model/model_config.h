#pragma once
// The policy network's hyper-parameters. Tensor-free, so configuration code can read and write
// it without LibTorch. Every checkpoint stores it as its "model" object.
#include <cstdint>

#include "common/json.h"

namespace ldv::models::v1 {

inline constexpr std::int64_t POLICY_FEATURE_CHANNELS = 384;
inline constexpr std::int64_t POLICY_FEATURE_GRID = 7;
inline constexpr std::int64_t POLICY_SPATIAL_TOKENS = POLICY_FEATURE_GRID * POLICY_FEATURE_GRID;     // 49
inline constexpr std::int64_t POLICY_FEATURE_DIM = POLICY_FEATURE_CHANNELS * POLICY_SPATIAL_TOKENS;  // 18816

struct ModelConfig {
  std::int64_t feature_dim = POLICY_FEATURE_DIM;
  std::int64_t d_model = 192;
  double feature_dropout = 0.0;
  std::int64_t temporal_feature_dim = 0;
  std::int64_t capability_feature_dim = 0;
  bool use_feature_deltas = false;
  double feature_delta_dropout = 0.0;
  bool next_feature_prediction = false;
  std::int64_t next_feature_target_dim = 256;
  bool inverse_dynamics_prediction = false;
  std::int64_t nhead = 4;
  std::int64_t ff_dim = 768;
  std::int64_t num_layers = 4;
  double dropout = 0.1;
  std::int64_t max_seq_len = 128;
  double mouse_norm_abs_max_x = 400.0;
  double mouse_norm_abs_max_y = 400.0;

  // Takes the members named like the fields and ignores every other key; null or {} gives the
  // defaults. Integer fields accept integral numbers, real fields any number, flags follow
  // truthiness. A value of the wrong kind fails with TypeError.
  static ModelConfig from_mapping(const Json& mapping);

  // Every field, in declaration order.
  Json to_json() const;

  bool operator==(const ModelConfig&) const = default;
};

}  // namespace ldv::models::v1
