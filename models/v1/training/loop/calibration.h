#pragma once
// Calibrating one decision threshold per binary key after training: the trained network runs over
// a random subset of all recorded windows and each key gets the threshold that best trades
// precision against recall on its last-frame probabilities.
#include <cstdint>
#include <memory>

#include <c10/core/Device.h>

#include "common/json.h"
#include "models/v1/model/policy_model.h"
#include "models/v1/training/config/training_config.h"
#include "models/v1/training/loop/binary_threshold.h"
#include "models/v1/training/loop/epoch.h"
#include "models/v1/training/loop/status.h"
#include "models/v1/training/shards/data_loader.h"

namespace ldv::models::v1 {

// Windows of logits collected per calibration, at most.
inline constexpr std::int64_t CALIBRATION_MAX_SAMPLES = 50000;

// Every item of every dataset (no validation hold-out), shuffled and unweighted, so that taking
// the first batches gives a uniform random subset.
std::unique_ptr<FeatureBatchLoader> build_calibration_loader(const TrainingConfig& config);

// Batches a calibration uses out of `available`: min(available, max(1, 50000 div max(1, batch))).
std::int64_t calibration_batch_count(std::int64_t available, std::int64_t batch_size);

// The calibration of every binary section in keybind order (empty without binary sections or
// calibration data). The model runs in evaluation mode without gradients and is put back in
// training mode afterwards when it was training. Its lines go to the status callback only.
BinaryThresholdCalibration calibrate_binary_thresholds(TransformerPolicyModel& model, const TrainingConfig& config,
                                                       const c10::Device& device, const StatusCallback& status = {},
                                                       const CountProgressCallback& progress = {});

// `raw` with the calibration applied (inference.binary_thresholds and binary_threshold_stats) when
// training.calibrate_binary_thresholds is on; otherwise `raw` unchanged, without running anything.
Json maybe_apply_binary_threshold_calibration(const Json& raw, TransformerPolicyModel& model,
                                              const TrainingConfig& config, const c10::Device& device,
                                              const StatusCallback& status = {},
                                              const CountProgressCallback& progress = {});

}  // namespace ldv::models::v1
