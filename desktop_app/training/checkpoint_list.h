#pragma once
// The checkpoints of the current training run (checkpoints/current_run): which files there are
// and what is known about each, read from their JSON sidecars. Free of widgets.
#include <QString>
#include <filesystem>
#include <optional>
#include <vector>

namespace ldv::training {

struct CheckpointEntry {
  std::filesystem::path path;
  QString kind;                    // "epoch", "manual", or the sidecar's checkpoint_kind
  QString epoch;                   // a number, or "?" when nothing tells it
  std::optional<long long> step;
  std::optional<double> train_loss;
  std::optional<double> val_loss;
  QString saved_at;                // the sidecar's text, else the file's local modification time
  double size_mb = 0.0;            // bytes / 1000000
  // The run's epoch with the lowest validation loss when this checkpoint was written.
  std::optional<long long> best_epoch;
  std::optional<double> best_val_loss;
};

struct RunBestEpoch {
  long long epoch = 0;
  std::optional<double> val_loss;
};

// The best epoch as the newest checkpoint that names one tells it (later epochs know more).
std::optional<RunBestEpoch> run_best_epoch(const std::vector<CheckpointEntry>& entries);

// Whether `entry` is the epoch checkpoint of the best epoch.
bool is_best_epoch_checkpoint(const CheckpointEntry& entry, const RunBestEpoch& best);

// "Best epoch: 3 (validation loss 0.4120)", or "Best epoch: 3" when the loss is not known.
QString best_epoch_label(const RunBestEpoch& best);

// "epoch_*.pt" and "manual_*.pt" in `dir`, oldest first (modification time). A checkpoint
// whose sidecar is missing or unreadable is described from the checkpoint's own training
// section when it can be read, else from its name. A missing directory gives no entries.
std::vector<CheckpointEntry> scan_epoch_checkpoints(const std::filesystem::path& dir);

// Whether `name` is a checkpoint file of a run ("epoch_*.pt" or "manual_*.pt").
bool is_run_checkpoint_name(const QString& name);

// Table texts: "Epoch" / "Manual" / "Training_Checkpoint"; losses with four decimals or "–".
QString capitalize_words(const QString& text);
QString loss_cell_text(const std::optional<double>& loss);

}  // namespace ldv::training
