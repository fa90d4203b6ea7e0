#pragma once
// Writing training checkpoints (with their JSON sidecars) and the final model bundle. Both are
// PyTorch archives of plain data that the safe checkpoint reader accepts, written atomically so a
// crash or a failed write never damages a checkpoint that was already there.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <torch/nn/module.h>
#include <torch/optim/adamw.h>

#include "common/json.h"
#include "models/io/archive_value.h"
#include "models/v1/training/loop/best_epoch.h"
#include "models/v1/training/loop/optimizer.h"
#include "models/v1/training/loop/status.h"

namespace ldv::models::v1 {

inline constexpr std::int64_t ARTIFACT_SCHEMA_VERSION = 1;
inline constexpr const char* TRAINING_CHECKPOINT_KIND = "training_checkpoint";
inline constexpr const char* MODEL_BUNDLE_KIND = "model_bundle";

// "epoch_001.pt".
std::string epoch_checkpoint_name(std::int64_t epoch);

// The UTC time now, to the second, with "+00:00" (2025-01-31T12:00:05+00:00).
std::string checkpoint_timestamp();

// JSON as archive data: objects become dicts in key order, arrays lists, null None.
io::ArchiveValue json_to_archive(const Json& value);

// Writes the training checkpoint `path` ({stem}.pt), then its sidecar {stem}.json, then prints
// "[checkpoint] saved {path}". `config` is the checkpoint configuration (its model_version and
// keybinds are copied to the top level). `current_epoch` defaults to `epoch`; `val_loss`, `step`
// and `total_steps` are recorded only when given. Failures propagate; the archive and the sidecar
// are each replaced atomically. `best`, when given, is the run's best epoch so far (this one
// included): the summary and the sidecar then name it (`best_epoch`, `best_val_loss`).
void save_checkpoint(const std::filesystem::path& path, torch::nn::Module& model,
                     const torch::optim::AdamW& optimizer, std::int64_t epoch, double train_loss, const Json& config,
                     const CosineSchedule* schedule = nullptr, std::optional<double> val_loss = std::nullopt,
                     const std::string& kind = "epoch", std::optional<std::int64_t> current_epoch = std::nullopt,
                     std::optional<std::int64_t> step = std::nullopt,
                     std::optional<std::int64_t> total_steps = std::nullopt, const StatusCallback& status = {},
                     const std::optional<BestEpoch>& best = std::nullopt);

// Writes the model bundle: the network and its configuration, no optimizer or schedule state.
// `metadata` becomes `training`, with `saved_at` set when missing: the metadata's `finished_at`,
// else now. Prints "[model] saved artifact {path}".
void save_model_artifact(const std::filesystem::path& path, torch::nn::Module& model, const Json& config,
                         const Json& metadata, const StatusCallback& status = {});

}  // namespace ldv::models::v1
