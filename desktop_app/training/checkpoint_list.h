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
};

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
