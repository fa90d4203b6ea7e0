// The checkpoint list of the current run: which files are listed, in which order, and what is
// read from sidecars, from the checkpoints themselves, and from the names; and the summary of a
// checkpoint saved as a trained model.
// Tensor headers come before Qt's: Qt defines "slots" as a macro.
#include "models/v1/training/loop/checkpoint_writer.h"
#include "models/v1/training/loop/optimizer.h"
#include "tests/models/v1/training/training_test_support.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/json.h"
#include "desktop_app/training/checkpoint_list.h"
#include "desktop_app/training/tab.h"
#include "project_system/projects.h"

namespace ldv::training {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Modification times a minute apart, in the order given, so that order never follows the names.
void age(const std::vector<fs::path>& oldest_first) {
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (std::size_t i = 0; i < oldest_first.size(); ++i) {
    fs::last_write_time(oldest_first[i], base + std::chrono::minutes(i));
  }
}

// A real training checkpoint of a tiny network, written by the trainer's own writer.
void write_real_checkpoint(const fs::path& path, std::int64_t epoch, double train_loss, double val_loss,
                           const std::string& kind, std::int64_t step) {
  models::v1::test::TinyNet net;
  models::v1::TrainingConfig training;
  auto optimizer = models::v1::build_optimizer(training, net);
  const Json config = parse_json(R"({"model_version": "v1", "keybinds": []})");
  models::v1::save_checkpoint(path, net, *optimizer, epoch, train_loss, config, nullptr, val_loss, kind, epoch + 1,
                              step, 50);
}

struct Expected {
  std::string file;
  QString kind, epoch;
  std::optional<long long> step;
  std::optional<double> train_loss, val_loss;
  QString saved_at;  // empty: the file's local modification time
};

TEST(CheckpointList, FilesSidecarsCheckpointsAndNames) {
  QTemporaryDir temp;
  const fs::path dir = fs::path(temp.path().toStdString()) / "current_run";
  EXPECT_TRUE(scan_epoch_checkpoints(dir).empty());  // no directory yet

  // Sidecar with everything.
  write_text(dir / "epoch_002.pt", std::string(2'500'000, 'x'));
  write_text(dir / "epoch_002.json", R"({"checkpoint_kind": "epoch", "epoch": 2, "completed_epoch": 2,)"
                                     R"( "step": 40, "train_loss": 0.123456, "val_loss": 0.5,)"
                                     R"( "saved_at": "2024-05-01T09:30:12+00:00"})");
  // Sidecar without completed_epoch and with its own kind; no losses.
  write_text(dir / "manual_20240501T093012Z_epoch_001_step_00007.pt", "x");
  write_text(dir / "manual_20240501T093012Z_epoch_001_step_00007.json",
             R"({"checkpoint_kind": "training_checkpoint", "epoch": 1})");
  // A broken sidecar is ignored and the file is no checkpoint either: the name tells the epoch.
  write_text(dir / "epoch_003.pt", "not an archive");
  write_text(dir / "epoch_003.json", "{ broken");
  // No sidecar, nothing in the name.
  write_text(dir / "manual_20240501T093012Z.pt", "x");
  // No sidecar, but a real checkpoint: its training section says what the sidecar would.
  write_real_checkpoint(dir / "epoch_004.pt", 4, 0.25, 0.75, "epoch", 50);
  fs::remove(dir / "epoch_004.json");
  // Not checkpoints of the run.
  write_text(dir / "final_model.pt", "x");
  write_text(dir / "notes.pt", "x");
  write_text(dir / "epoch_009.json", "{}");
  fs::create_directories(dir / "epoch_010.pt");

  age({dir / "manual_20240501T093012Z.pt", dir / "epoch_004.pt", dir / "epoch_003.pt",
       dir / "manual_20240501T093012Z_epoch_001_step_00007.pt", dir / "epoch_002.pt"});

  const std::vector<Expected> expected = {
      {"manual_20240501T093012Z.pt", "manual", "?", std::nullopt, std::nullopt, std::nullopt, ""},
      {"epoch_004.pt", "epoch", "4", 50, 0.25, 0.75, "from checkpoint"},
      {"epoch_003.pt", "epoch", "3", std::nullopt, std::nullopt, std::nullopt, ""},
      {"manual_20240501T093012Z_epoch_001_step_00007.pt", "training_checkpoint", "1", std::nullopt, std::nullopt,
       std::nullopt, ""},
      {"epoch_002.pt", "epoch", "2", 40, 0.123456, 0.5, "2024-05-01T09:30:12+00:00"},
  };
  const std::vector<CheckpointEntry> entries = scan_epoch_checkpoints(dir);
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const CheckpointEntry& entry = entries[i];
    const Expected& want = expected[i];
    SCOPED_TRACE(want.file);
    EXPECT_EQ(entry.path, dir / want.file);
    EXPECT_EQ(entry.kind, want.kind);
    EXPECT_EQ(entry.epoch, want.epoch);
    EXPECT_EQ(entry.step, want.step);
    EXPECT_EQ(entry.train_loss, want.train_loss);
    EXPECT_EQ(entry.val_loss, want.val_loss);
    if (want.saved_at.isEmpty()) {
      EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(entry.saved_at).hasMatch())
          << entry.saved_at.toStdString();
    } else if (want.saved_at == "from checkpoint") {
      EXPECT_TRUE(entry.saved_at.endsWith("+00:00")) << entry.saved_at.toStdString();
    } else {
      EXPECT_EQ(entry.saved_at, want.saved_at);
    }
  }
  EXPECT_DOUBLE_EQ(entries.back().size_mb, 2.5);
}

// The newest checkpoint that names the best epoch speaks for the run: a later epoch may have
// found a better one. Sidecars first, the checkpoint's own training section when the sidecar is gone.
TEST(CheckpointList, BestEpochComesFromTheNewestCheckpointThatNamesOne) {
  QTemporaryDir temp;
  const fs::path dir = fs::path(temp.path().toStdString()) / "current_run";
  write_text(dir / "epoch_001.pt", "x");
  write_text(dir / "epoch_001.json", R"({"checkpoint_kind": "epoch", "epoch": 1, "val_loss": 0.5,)"
                                     R"( "best_epoch": 1, "best_val_loss": 0.5})");
  write_text(dir / "epoch_002.pt", "x");
  write_text(dir / "epoch_002.json", R"({"checkpoint_kind": "epoch", "epoch": 2, "val_loss": 0.4,)"
                                     R"( "best_epoch": 2, "best_val_loss": 0.4})");
  write_text(dir / "epoch_003.pt", "x");
  write_text(dir / "epoch_003.json", R"({"checkpoint_kind": "epoch", "epoch": 3, "val_loss": 0.7,)"
                                     R"( "best_epoch": 2, "best_val_loss": 0.4})");
  // A checkpoint from before best epochs were recorded says nothing either way.
  write_text(dir / "manual_20240501T093012Z.pt", "x");
  age({dir / "epoch_001.pt", dir / "epoch_002.pt", dir / "epoch_003.pt", dir / "manual_20240501T093012Z.pt"});

  std::vector<CheckpointEntry> entries = scan_epoch_checkpoints(dir);
  ASSERT_EQ(entries.size(), 4u);
  std::optional<RunBestEpoch> best = run_best_epoch(entries);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->epoch, 2);
  EXPECT_EQ(best_epoch_label(*best), "Best epoch: 2 (validation loss 0.4000)");
  std::vector<bool> marked;
  for (const CheckpointEntry& entry : entries) marked.push_back(is_best_epoch_checkpoint(entry, *best));
  EXPECT_EQ(marked, (std::vector<bool>{false, true, false, false}));

  // Sidecar gone: the checkpoint itself carries the same fields.
  fs::remove_all(dir);
  models::v1::test::TinyNet net;
  models::v1::TrainingConfig training;
  auto optimizer = models::v1::build_optimizer(training, net);
  models::v1::save_checkpoint(dir / "epoch_004.pt", net, *optimizer, 4, 0.2, parse_json(R"({"keybinds": []})"),
                              nullptr, 0.9, "epoch", std::nullopt, std::nullopt, std::nullopt, {},
                              models::v1::BestEpoch{3, 0.25});
  fs::remove(dir / "epoch_004.json");
  entries = scan_epoch_checkpoints(dir);
  best = run_best_epoch(entries);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->epoch, 3);
  EXPECT_EQ(best->val_loss, 0.25);

  // Runs without validation name no best epoch.
  EXPECT_FALSE(run_best_epoch({CheckpointEntry{}}));
  EXPECT_EQ(best_epoch_label({5, std::nullopt}), "Best epoch: 5");
}

TEST(CheckpointList, CellTexts) {
  EXPECT_EQ(capitalize_words("manual"), "Manual");
  EXPECT_EQ(capitalize_words("training_checkpoint"), "Training_Checkpoint");
  EXPECT_EQ(capitalize_words("EPOCH save"), "Epoch Save");
  EXPECT_EQ(loss_cell_text(0.123456), "0.1235");
  EXPECT_EQ(loss_cell_text(std::nullopt), "\u2013");
}

TEST(CheckpointExport, SummaryFromTheCheckpointsTrainingSection) {
  QTemporaryDir temp;
  const projects::Project project = projects::create_project(fs::path(temp.path().toStdString()), "Alpha", "v1");
  const fs::path checkpoint = project.checkpoints_dir() / "current_run" / "manual_20240501T093012Z_epoch_002_step_00007.pt";
  fs::create_directories(checkpoint.parent_path());
  write_real_checkpoint(checkpoint, 2, 0.3, 0.6, "manual", 7);

  const Json summary = checkpoint_export_summary(project, checkpoint);
  EXPECT_EQ(summary["model_version"], "v1");
  EXPECT_EQ(summary["epochs"], 2);
  EXPECT_EQ(summary["current_epoch"], 3);
  EXPECT_EQ(summary["step"], 7);
  EXPECT_NEAR(summary["train_loss"].get<double>(), 0.3, 1e-9);
  EXPECT_NEAR(summary["val_loss"].get<double>(), 0.6, 1e-9);
  EXPECT_EQ(summary["checkpoint_kind"], "manual");
  EXPECT_EQ(summary["source_checkpoint"],
            "checkpoints/current_run/manual_20240501T093012Z_epoch_002_step_00007.pt");
  EXPECT_TRUE(summary["finished_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(is_checkpoint_export(QString::fromStdString(checkpoint.string()), summary));

  // A file that is not a checkpoint fails (the screen shows "Checkpoint Export Failed").
  write_text(checkpoint.parent_path() / "epoch_001.pt", "nope");
  EXPECT_ANY_THROW(checkpoint_export_summary(project, checkpoint.parent_path() / "epoch_001.pt"));
}

TEST(CheckpointExport, FinalBundleOrCheckpoint) {
  const struct {
    const char* path;
    const char* summary;
    bool checkpoint;
  } cases[] = {
      {"/p/checkpoints/current_run/final_model.pt", R"({"epochs": 3})", false},
      {"/p/checkpoints/current_run/final_model.pt", R"({"checkpoint_kind": ""})", false},
      {"/p/checkpoints/current_run/final_model.pt", R"({"checkpoint_kind": "manual"})", true},
      {"/p/checkpoints/current_run/manual_x.pt", R"({})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_checkpoint_export(c.path, parse_json(c.summary)), c.checkpoint) << c.path << " " << c.summary;
  }
}

}  // namespace
}  // namespace ldv::training
