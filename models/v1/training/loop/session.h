#pragma once
// One training run as the training screen drives it: configuration, devices, feature shards, the
// network (fresh or resumed from a checkpoint), the epochs with their checkpoints, calibration and
// the final model bundle, with progress and loss points reported through callbacks and stop /
// save-and-stop requests polled at safe points. No Qt here: the screen's worker object wraps it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.h"
#include "models/v1/training/shards/shard_builder.h"
#include "models/v1/training/loop/status.h"

namespace ldv::models::v1 {

// Set from another thread; the run polls them.
struct TrainingControl {
  std::atomic<bool> stop{false};
  std::atomic<bool> save{false};
};

// The run ended because the user asked it to: "Training stopped by user.".
class TrainingStoppedError : public std::runtime_error {
 public:
  TrainingStoppedError() : std::runtime_error("Training stopped by user.") {}
};

struct TrainingSessionCallbacks {
  StatusCallback status;                                                     // every status line
  std::function<void(int percent)> progress;                                 // 0..100
  std::function<void(std::int64_t completed, std::int64_t total, double loss)> loss_point;
  std::function<void(std::int64_t completed, std::int64_t total, double loss)> val_loss_point;
  std::function<void(const std::filesystem::path& path, std::int64_t epoch, double train_loss)> checkpoint_saved;
};

struct TrainingSessionOptions {
  std::filesystem::path project_root;     // trust root of resumed checkpoints; status paths relative to it
  std::string model_version = "v1";       // the project's model version
  std::filesystem::path config_path;      // the project's config.json
  std::optional<std::filesystem::path> resume_checkpoint;
  FrameFeatureFunction features;          // empty: the frozen backbone (tests hand in a stand-in)
};

struct TrainingSessionResult {
  std::string message;          // "Training finished." or "Current model saved. Training stopped."
  std::filesystem::path path;   // final_model.pt, or the manual checkpoint
  Json summary;                 // the summary map handed to save_trained_model
};

// Runs the whole training run. Throws TrainingStoppedError on a stop request, anything else on
// failure; a save-and-stop request ends it with the manual checkpoint's result.
TrainingSessionResult run_training_session(const TrainingSessionOptions& options, TrainingControl& control,
                                           const TrainingSessionCallbacks& callbacks);

}  // namespace ldv::models::v1
