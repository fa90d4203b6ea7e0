#pragma once
// Positive-class loss weights derived from the recorded targets, so that rarely pressed keys and
// rare mouse or stick movements are not drowned out by the idle frames.
#include "models/v1/training/config/training_config.h"
#include "models/v1/training/loop/epoch.h"
#include "models/v1/training/loop/losses.h"
#include "models/v1/training/loop/status.h"

namespace ldv::models::v1 {

// Smallest weight a positive class can get, whatever its frequency.
inline constexpr double MIN_POS_WEIGHT = 0.001;
// Control callback cadence between progress lines, in scanned targets.
inline constexpr std::int64_t LOSS_WEIGHT_CONTROL_EVERY = 1024;

// Scans every item's target frame of every dataset (validation tail included) and gives, per key
// of a binary section and per move decision of an analog section, negatives / positives clamped to
// [0.001, max(1, binary_pos_weight_cap)], or 1.0 when there are no positives. Each frame counts
// with its sample weight, squared when balance_samples is on (the sampler already draws it that
// much more often). The control callback (called without argument) may throw to abort.
LossWeights build_loss_weights(const TrainingConfig& config, const StatusCallback& status = {},
                               const ControlCallback& control = {});

}  // namespace ldv::models::v1
