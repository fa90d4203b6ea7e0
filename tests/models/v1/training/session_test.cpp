// The training run as the training screen drives it: status lines and progress, loss and
// validation points, epoch checkpoints, stop and save-and-stop at safe points, manual checkpoints,
// resuming from a checkpoint inside the project, and the final model bundle.
#include <gtest/gtest.h>

#include <regex>

#include "common/errors.h"
#include "common/fs.h"
#include "models/io/archive.h"
#include "models/io/checkpoint_reader.h"
#include "models/v1/training/loop/session.h"
#include "tests/models/v1/config/config_test_support.h"
#include "tests/models/v1/training/trainer_test_support.h"

namespace ldv::models::v1 {
namespace {

using namespace trainer_test;
using testing::message_of;

struct Point {
  std::int64_t completed, total;
  double loss;
};

// Everything a run reports, in order.
struct Recorder {
  Lines status;
  std::vector<int> progress;
  std::vector<Point> losses, val_losses;
  std::vector<std::pair<fs::path, std::int64_t>> checkpoints;
  // Called after every loss point; tests set control flags here.
  std::function<void(const Point&)> on_loss;

  TrainingSessionCallbacks callbacks() {
    TrainingSessionCallbacks c;
    c.status = status.sink();
    c.progress = [this](int p) { progress.push_back(p); };
    c.loss_point = [this](std::int64_t done, std::int64_t total, double loss) {
      losses.push_back({done, total, loss});
      if (on_loss) on_loss(losses.back());
    };
    c.val_loss_point = [this](std::int64_t done, std::int64_t total, double loss) {
      val_losses.push_back({done, total, loss});
    };
    c.checkpoint_saved = [this](const fs::path& path, std::int64_t epoch, double) {
      checkpoints.emplace_back(path, epoch);
    };
    return c;
  }
  std::size_t count(const std::string& line) const {
    return static_cast<std::size_t>(std::count(status.lines.begin(), status.lines.end(), line));
  }
};

// A project directory: datasets/run1 (24 frames: 18 training windows in 5 batches, 5 held out in
// 2) and config.json writing its checkpoints to checkpoints/current_run.
class SessionTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    write_dataset(root_ / "datasets" / "run1", toggling_frames(24), true);
  }

  void write_config(const std::function<void(Json&)>& edit = {}) {
    Json config = tiny_config_json(Json::array({"datasets/run1"}), "checkpoints/current_run");
    config["training"]["calibrate_binary_thresholds"] = false;
    if (edit) edit(config);
    write_json_file(root_ / "config.json", config);
  }
  void set_epochs(std::int64_t epochs) {
    write_config([&](Json& c) { c["training"]["epochs"] = epochs; });
  }

  TrainingSessionOptions options(std::optional<fs::path> resume = std::nullopt) const {
    TrainingSessionOptions o;
    o.project_root = root_;
    o.config_path = root_ / "config.json";
    o.resume_checkpoint = std::move(resume);
    o.features = stand_in_features;
    return o;
  }
  TrainingSessionResult run(Recorder& recorder, std::optional<fs::path> resume = std::nullopt) {
    return run_training_session(options(std::move(resume)), control_, recorder.callbacks());
  }

  fs::path checkpoints() const { return root_ / "checkpoints" / "current_run"; }

  TrainingControl control_;
};

constexpr std::int64_t BATCHES = 5;

TEST_F(SessionTest, ShortRunReportsEveryStageInOrderAndEndsWithTheBundle) {
  write_config([](Json& c) {
    c["training"]["epochs"] = 1;
    c["training"]["calibrate_binary_thresholds"] = true;
  });
  Recorder recorder;
  const TrainingSessionResult result = run(recorder);

  // Each line must appear after the previous one (other lines may come between).
  const std::vector<std::string> expected_prefixes = {
      "Loading training config: config.json",
      "[model] Zelvik",
      "[devices] feature precompute=cpu, training=cpu",
      "Checking capture metadata.",
      "[data] run1: 24 metadata frames.",
      "[data] selected captures=1, metadata frames=24.",
      "Preparing precomputed visual feature shards.",
      "Preparing shards.",
      "Preparing shards for run1: 16/24 frames.",
      "Preparing shards for run1: 24/24 frames.",
      "Building model.",
      "Building optimizer and scheduler.",
      "[model] using precomputed frozen visual features",
      "[model] TOTAL trainable params: ",
      "Building training and validation dataloaders.",
      "[data] train samples=18, batches=5.",
      "[data] val samples=5, batches=2.",
      "[loss-weights] scanning targets for class weights.",
      "[loss-weights] class weight scan complete.",
      "[initial validation] Running before the first training step.",
      "[initial validation] val_loss=",
      "[epoch 1] starting (5 batches).",
      "Epoch 1/1, step 1/5, loss=",
      "Epoch 1/1, step 5/5, loss=",
      "[epoch 1] val_loss=",
      "[epoch 1] scheduler stepped; epoch complete.",
      "[checkpoint] Saving epoch 1 checkpoint to checkpoints/current_run/epoch_001.pt.",
      "[checkpoint] Epoch 1 saved \u2192 checkpoints/current_run/epoch_001.pt",
      "Calibrating per-action inference thresholds.",
      "Calibrating thresholds: 1/",
      "[model] Saving final model bundle to checkpoints/current_run/final_model.pt.",
      "Final trained model bundle is ready at checkpoints/current_run/final_model.pt.",
  };
  std::size_t at = 0;
  for (const std::string& prefix : expected_prefixes) {
    const auto found = std::find_if(recorder.status.lines.begin() + static_cast<std::ptrdiff_t>(at),
                                    recorder.status.lines.end(),
                                    [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    ASSERT_NE(found, recorder.status.lines.end()) << "missing, or out of order: " << prefix;
    at = static_cast<std::size_t>(found - recorder.status.lines.begin()) + 1;
  }
  EXPECT_FALSE(recorder.status.has_prefix("[control]"));
  // The per-step line carries the section losses and metrics with 3 decimals.
  EXPECT_TRUE(std::any_of(recorder.status.lines.begin(), recorder.status.lines.end(), [](const std::string& l) {
    return std::regex_match(l, std::regex(R"(Epoch 1/1, step 1/5, loss=\d+\.\d{4} buttons=\d+\.\d{3} \| aim=.*)"));
  }));

  // Progress: 0 first, never backwards, 35 once the network is built, 95 after the last step,
  // calibration within 95..98, 100 last.
  ASSERT_FALSE(recorder.progress.empty());
  EXPECT_EQ(recorder.progress.front(), 0);
  EXPECT_TRUE(std::is_sorted(recorder.progress.begin(), recorder.progress.end()));
  EXPECT_NE(std::find(recorder.progress.begin(), recorder.progress.end(), 35), recorder.progress.end());
  EXPECT_NE(std::find(recorder.progress.begin(), recorder.progress.end(), 95), recorder.progress.end());
  EXPECT_EQ(recorder.progress.back(), 100);
  EXPECT_EQ(std::count(recorder.progress.begin(), recorder.progress.end(), 100), 1);
  EXPECT_LE(*(recorder.progress.end() - 2), 98);

  // One loss point per step over the whole run; validation at 0 and at the end of the epoch.
  ASSERT_EQ(recorder.losses.size(), static_cast<std::size_t>(BATCHES));
  for (std::size_t i = 0; i < recorder.losses.size(); ++i) {
    EXPECT_EQ(recorder.losses[i].completed, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(recorder.losses[i].total, BATCHES);
  }
  ASSERT_EQ(recorder.val_losses.size(), 2u);
  EXPECT_EQ(recorder.val_losses[0].completed, 0);
  EXPECT_EQ(recorder.val_losses[1].completed, BATCHES);

  ASSERT_EQ(recorder.checkpoints.size(), 1u);
  EXPECT_EQ(recorder.checkpoints[0].first, checkpoints() / "epoch_001.pt");
  EXPECT_EQ(recorder.checkpoints[0].second, 1);

  EXPECT_EQ(result.message, "Training finished.");
  EXPECT_EQ(result.path, root_ / "checkpoints" / "current_run" / "final_model.pt");
  EXPECT_EQ(result.summary.at("model_version"), "v1");
  EXPECT_EQ(result.summary.at("epochs"), 1);
  EXPECT_NEAR(result.summary.at("val_loss").get<double>(), recorder.val_losses[1].loss, 1e-12);
  EXPECT_TRUE(std::regex_match(result.summary.at("finished_at").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // The bundle carries the calibrated configuration and the summary; epoch checkpoints do not
  // (they were written before calibration).
  const io::ArchiveDict bundle = io::load_checkpoint_payload(result.path);
  EXPECT_EQ(bundle.at("artifact_kind").as_string(), "model_bundle");
  EXPECT_FALSE(bundle.contains("optimizer_state"));
  const Json config = io::to_json(bundle.at("config"));
  EXPECT_EQ(config.at("inference").at("binary_thresholds").at("buttons").size(), 3u);
  EXPECT_EQ(config.at("keybinds"), recorder::serialize_keybinds(keybinds()));
  EXPECT_EQ(io::to_json(bundle.at("training")).at("finished_at"), result.summary.at("finished_at"));
  const Json epoch_config = io::to_json(io::load_checkpoint_payload(checkpoints() / "epoch_001.pt").at("config"));
  EXPECT_FALSE(epoch_config.contains("inference"));
  const Json sidecar = read_json_file(checkpoints() / "epoch_001.json");
  EXPECT_EQ(sidecar.at("step"), BATCHES);
  EXPECT_EQ(sidecar.at("total_steps"), BATCHES);
}

TEST_F(SessionTest, SaveEveryTwoEpochsWritesEpochsTwoAndFourAndTheBundleInAnyCase) {
  write_config([](Json& c) {
    c["training"]["epochs"] = 5;
    c["training"]["save_every_epochs"] = 2;
    c["training"]["validation_fraction"] = 0.0;
  });
  build_shards(root_ / "datasets" / "run1");
  Recorder recorder;
  const TrainingSessionResult result = run(recorder);

  std::vector<std::int64_t> saved;
  for (const auto& [path, epoch] : recorder.checkpoints) saved.push_back(epoch);
  EXPECT_EQ(saved, (std::vector<std::int64_t>{2, 4}));
  for (const char* name : {"epoch_001.pt", "epoch_003.pt", "epoch_005.pt"}) {
    EXPECT_FALSE(fs::exists(checkpoints() / name)) << name;
  }
  EXPECT_TRUE(fs::exists(checkpoints() / "epoch_004.json"));
  EXPECT_TRUE(fs::exists(result.path));
  EXPECT_EQ(result.summary.at("epochs"), 5);
  EXPECT_TRUE(result.summary.at("val_loss").is_null());
  EXPECT_TRUE(recorder.val_losses.empty());
  EXPECT_TRUE(recorder.status.has("[data] validation disabled (validation_fraction=0)"));
  EXPECT_TRUE(recorder.status.has("[initial validation] skipped: validation disabled."));
  EXPECT_TRUE(recorder.status.has_prefix("[shards] skip "));  // current shards are not rebuilt
  EXPECT_FALSE(recorder.status.has_prefix("Calibrating"));
  ASSERT_FALSE(recorder.losses.empty());
  // Without a hold-out all 23 windows train: 6 batches an epoch.
  EXPECT_TRUE(recorder.status.has("[data] train samples=23, batches=6."));
  EXPECT_EQ(recorder.losses.back().completed, 5 * 6);
  EXPECT_EQ(recorder.losses.back().total, 5 * 6);
}

TEST_F(SessionTest, PlainStopEndsTheRunWithoutBundleAndKeepsWrittenCheckpoints) {
  set_epochs(3);
  Recorder recorder;
  recorder.on_loss = [&](const Point& p) {
    if (p.completed == BATCHES + 2) control_.stop = true;  // epoch 2, step 2
  };
  EXPECT_THROW(run(recorder), TrainingStoppedError);
  EXPECT_EQ(std::string(TrainingStoppedError().what()), "Training stopped by user.");
  EXPECT_EQ(recorder.losses.size(), static_cast<std::size_t>(BATCHES + 2));
  EXPECT_TRUE(fs::exists(checkpoints() / "epoch_001.pt"));
  EXPECT_FALSE(fs::exists(checkpoints() / "epoch_002.pt"));
  EXPECT_FALSE(fs::exists(checkpoints() / "final_model.pt"));
  EXPECT_FALSE(recorder.status.has_prefix("[checkpoint] Saving requested model"));
}

TEST_F(SessionTest, StopDuringShardPreparationRollsTheBuildBack) {
  set_epochs(1);
  Recorder recorder;
  TrainingSessionCallbacks callbacks = recorder.callbacks();
  callbacks.status = [&](const std::string& line) {
    recorder.status.lines.push_back(line);
    if (line.rfind("Preparing shards for run1: 16/24", 0) == 0) control_.stop = true;
  };
  EXPECT_THROW(run_training_session(options(), control_, callbacks), TrainingStoppedError);
  EXPECT_FALSE(fs::exists(root_ / "datasets" / "run1" / "shards" / "manifest.json"));
  EXPECT_FALSE(recorder.status.has("Building model."));
}

TEST_F(SessionTest, SaveRequestedBeforeTheFirstSafePointWaitsOnceThenSavesStepZero) {
  set_epochs(2);
  control_.save = true;  // shards are built in two batches, neither of them safe to save at
  Recorder recorder;
  const TrainingSessionResult result = run(recorder);

  EXPECT_EQ(recorder.count("[control] Save requested. Waiting for a checkpoint-safe point."), 1u);
  EXPECT_EQ(result.message, "Current model saved. Training stopped.");
  EXPECT_TRUE(std::regex_match(path_text(result.path.filename()),
                               std::regex(R"(manual_\d{8}T\d{6}Z_epoch_000_step_00000\.pt)")))
      << result.path;
  EXPECT_EQ(result.path.parent_path(), checkpoints());
  EXPECT_TRUE(recorder.status.has("[checkpoint] Saving requested model now at epoch 0, step 0."));
  EXPECT_TRUE(recorder.status.has("[checkpoint] Manual save complete \u2192 checkpoints/current_run/" +
                                  path_text(result.path.filename())));
  EXPECT_TRUE(recorder.losses.empty());
  EXPECT_FALSE(recorder.status.has_prefix("[initial validation]"));
  ASSERT_EQ(recorder.checkpoints.size(), 1u);
  EXPECT_EQ(recorder.checkpoints[0].first, result.path);
  EXPECT_EQ(recorder.progress.back(), 100);
  EXPECT_FALSE(fs::exists(checkpoints() / "final_model.pt"));

  EXPECT_EQ(result.summary.at("checkpoint_kind"), "manual");
  EXPECT_EQ(result.summary.at("epochs"), 0);
  EXPECT_EQ(result.summary.at("step"), 0);
  EXPECT_TRUE(result.summary.at("val_loss").is_null());
  const Json sidecar = read_json_file(fs::path(result.path).replace_extension(".json"));
  EXPECT_EQ(sidecar.at("checkpoint_kind"), "manual");
  EXPECT_EQ(sidecar.at("epoch"), 0);
}

TEST_F(SessionTest, SaveRequestedMidEpochNamesTheLastCompletedEpochAndTheStepAndCanBeResumed) {
  struct Case {
    std::string name;
    std::int64_t accumulation;  // optimizer steps every this many batches
    std::int64_t request_at;    // step of epoch 3 after which the save is asked for
    std::int64_t saved_step;    // first checkpoint-safe step from there
    bool waits;
  };
  const std::vector<Case> cases = {
      {"every batch steps", 1, 2, 2, false},
      {"a batch without optimizer step waits for the next", 2, 3, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "checkpoints");
    control_.save = false;
    write_config([&](Json& config) {
      config["training"]["epochs"] = 3;
      config["training"]["gradient_accumulation_enabled"] = c.accumulation > 1;
      config["training"]["gradient_accumulation_steps"] = c.accumulation;
    });
    Recorder recorder;
    recorder.on_loss = [&](const Point& p) {
      if (p.completed == 2 * BATCHES + c.request_at) control_.save = true;
    };
    const TrainingSessionResult result = run(recorder);

    const std::string step = (c.saved_step < 10 ? "0000" : "000") + std::to_string(c.saved_step);
    EXPECT_TRUE(std::regex_match(path_text(result.path.filename()),
                                 std::regex(R"(manual_\d{8}T\d{6}Z_epoch_002_step_)" + step + R"(\.pt)")))
        << result.path;
    EXPECT_EQ(result.message, "Current model saved. Training stopped.");
    EXPECT_EQ(recorder.count("[control] Save requested. Waiting for a checkpoint-safe point."), c.waits ? 1u : 0u);
    EXPECT_EQ(recorder.losses.size(), static_cast<std::size_t>(2 * BATCHES + c.saved_step));
    EXPECT_TRUE(recorder.status.has("[checkpoint] Saving requested model now at epoch 3, step " +
                                    std::to_string(c.saved_step) + "."));
    EXPECT_EQ(result.summary.at("epochs"), 2);
    EXPECT_EQ(result.summary.at("current_epoch"), 3);
    EXPECT_EQ(result.summary.at("step"), c.saved_step);
    EXPECT_DOUBLE_EQ(result.summary.at("train_loss").get<double>(), recorder.losses.back().loss);
    EXPECT_FALSE(fs::exists(checkpoints() / "final_model.pt"));

    const io::ArchiveDict payload = io::load_checkpoint_payload(result.path);
    const Json training = io::to_json(payload.at("training"));
    EXPECT_EQ(training.at("checkpoint_kind"), "manual");
    EXPECT_EQ(training.at("completed_epoch"), 2);
    EXPECT_EQ(training.at("current_epoch"), 3);
    EXPECT_EQ(training.at("total_steps"), BATCHES);
    EXPECT_FALSE(payload.at("optimizer_state").is_none());

    // The manual checkpoint picks up with epoch 3.
    control_.save = false;
    Recorder resumed;
    const TrainingSessionResult finished = run(resumed, result.path);
    EXPECT_TRUE(resumed.status.has("Resumed from epoch 2. Will train epochs 3\u20133."));
    EXPECT_FALSE(resumed.status.has_prefix("[resume]"));  // optimizer and schedule restored
    EXPECT_EQ(finished.message, "Training finished.");
    EXPECT_EQ(resumed.losses.size(), static_cast<std::size_t>(BATCHES));
  }
}

TEST_F(SessionTest, ResumeFromEpochFiveNeedsMoreEpochsAndContinuesTheFirstRunsSchedule) {
  write_config([](Json& c) {
    c["training"]["epochs"] = 5;
    c["training"]["save_every_epochs"] = 5;
  });
  Recorder first;
  run(first);
  const fs::path epoch5 = checkpoints() / "epoch_005.pt";
  ASSERT_TRUE(fs::exists(epoch5));

  {
    Recorder recorder;
    EXPECT_EQ(message_of<ValueError>([&] { run(recorder, epoch5); }),
              "Checkpoint epoch 5 >= configured epochs 5. Increase the epoch count to continue training.");
    EXPECT_TRUE(recorder.status.has("Loading checkpoint: epoch_005.pt \u2026"));
    EXPECT_TRUE(recorder.losses.empty());
  }

  write_config([](Json& c) {
    c["training"]["epochs"] = 8;
    c["training"]["save_every_epochs"] = 1;
  });
  Recorder recorder;
  const TrainingSessionResult result = run(recorder, epoch5);
  EXPECT_TRUE(recorder.status.has("Resumed from epoch 5. Will train epochs 6\u20138."));
  EXPECT_FALSE(recorder.status.has_prefix("[epoch 5] starting"));
  EXPECT_TRUE(recorder.status.has("[epoch 6] starting (5 batches)."));
  ASSERT_EQ(recorder.losses.size(), static_cast<std::size_t>(3 * BATCHES));
  EXPECT_EQ(recorder.losses.front().completed, 1);
  EXPECT_EQ(recorder.losses.back().completed, 3 * BATCHES);
  EXPECT_EQ(recorder.losses.back().total, 3 * BATCHES);
  ASSERT_FALSE(recorder.val_losses.empty());
  EXPECT_EQ(recorder.val_losses.front().completed, 0);
  EXPECT_EQ(recorder.val_losses.front().total, 3 * BATCHES);
  EXPECT_EQ(result.summary.at("epochs"), 8);
  for (const char* name : {"epoch_006.pt", "epoch_007.pt", "epoch_008.pt"}) {
    EXPECT_TRUE(fs::exists(checkpoints() / name)) << name;
  }
  // The schedule keeps the first run's period of 5 epochs.
  const io::ArchiveDict last = io::load_checkpoint_payload(checkpoints() / "epoch_008.pt");
  EXPECT_EQ(last.at("scheduler_state").as_dict().at("T_max").as_int(), 5);
  EXPECT_EQ(last.at("scheduler_state").as_dict().at("last_epoch").as_int(), 8);

  // The same file outside the project is refused before anything trains.
  const fs::path outside = root_.parent_path() / (root_.filename().string() + "_outside.pt");
  fs::copy_file(epoch5, outside, fs::copy_options::overwrite_existing);
  Recorder refused;
  const std::string message = message_of<io::UnsafeCheckpointError>([&] { run(refused, outside); });
  fs::remove(outside);
  EXPECT_EQ(message, "Refusing to load checkpoint from untrusted location: " + path_text(outside));
  EXPECT_TRUE(refused.losses.empty());
}

TEST_F(SessionTest, ResumeWithoutRestorableOptimizerStartsAFreshOne) {
  set_epochs(1);
  Recorder first;
  run(first);
  // A checkpoint whose optimizer and schedule state do not fit.
  io::ArchiveValue archive = io::load_archive(checkpoints() / "epoch_001.pt");
  archive.as_dict().set("optimizer_state", io::ArchiveDict{{"state", 3}});
  archive.as_dict().set("scheduler_state", io::ArchiveDict{{"T_max", "five"}});
  const fs::path edited = root_ / "edited.pt";
  io::save_archive(edited, archive);

  set_epochs(2);
  Recorder recorder;
  const TrainingSessionResult result = run(recorder, edited);
  EXPECT_TRUE(recorder.status.has_prefix("[resume] Optimizer state not restored ("));
  EXPECT_TRUE(recorder.status.has_prefix("[resume] Scheduler state not restored ("));
  EXPECT_TRUE(std::any_of(recorder.status.lines.begin(), recorder.status.lines.end(), [](const std::string& l) {
    return l.find("); starting fresh optimizer.") != std::string::npos;
  }));
  EXPECT_EQ(result.message, "Training finished.");
  EXPECT_EQ(recorder.losses.size(), static_cast<std::size_t>(BATCHES));
}

TEST_F(SessionTest, FailuresBeforeTrainingCarryTheirMessages) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"training device without CUDA", [](Json& c) { c["training"]["device"] = "cuda"; },
       "training device is set to 'cuda', but CUDA is not available."},
      {"capture without metadata", [](Json& c) { c["data"]["dataset_dirs"].push_back("datasets/missing"); },
       path_text(fs::path("datasets/missing/metadata.json")) + " not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.edit);
    Recorder recorder;
    std::string message;
    try {
      run(recorder);
      ADD_FAILURE() << "no failure";
    } catch (const Error& error) {
      message = error.what();
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(checkpoints()));
  }
}

}  // namespace
}  // namespace ldv::models::v1
