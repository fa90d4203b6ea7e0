// Keeping the epoch with the lowest validation loss: the tracker's choice and its copy of the
// weights, and the runs that use it (the training screen's session and the training command) on a
// dataset whose held-out tail contradicts what the training part teaches, so that validation
// loss rises once the network has learnt the training part.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <torch/torch.h>

#include "common/fs.h"
#include "models/io/archive.h"
#include "models/io/checkpoint_reader.h"
#include "models/v1/training/loop/best_epoch.h"
#include "models/v1/training/loop/checkpoint_writer.h"
#include "models/v1/training/loop/session.h"
#include "models/v1/training/loop/trainer.h"
#include "tests/models/v1/training/trainer_test_support.h"
#include "tests/models/v1/training/training_test_support.h"

namespace ldv::models::v1 {
namespace {

using namespace trainer_test;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(BestEpochTracker, PicksTheFirstEpochWithTheLowestFiniteLoss) {
  struct Case {
    std::string name;
    std::vector<std::optional<double>> losses;  // epoch 1, 2, ...
    std::optional<std::int64_t> best;
  };
  const std::vector<Case> cases = {
      {"bottoms out early then rises", {0.9, 0.4, 0.5, 0.8}, 2},
      {"keeps falling", {0.9, 0.7, 0.5}, 3},
      {"a tie keeps the earlier epoch", {0.6, 0.3, 0.3}, 2},
      {"epochs without validation are passed over", {std::nullopt, 0.5, std::nullopt}, 2},
      {"a diverged epoch never wins", {0.5, NaN, -std::numeric_limits<double>::infinity()}, 1},
      {"no validation at all", {std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TinyNet net;
    BestEpochTracker tracker;
    for (std::size_t i = 0; i < c.losses.size(); ++i) tracker.observe(static_cast<std::int64_t>(i + 1), c.losses[i], net);
    ASSERT_EQ(tracker.best().has_value(), c.best.has_value());
    if (c.best) {
      EXPECT_EQ(tracker.best()->epoch, *c.best);
    }
  }
}

TEST(BestEpochTracker, RestoresTheBestEpochsWeightsAfterTrainingChangedThemInPlace) {
  test::TinyNet net;
  BestEpochTracker tracker;
  EXPECT_FALSE(tracker.restore(*net.hidden));  // nothing kept yet: nothing touched
  ASSERT_TRUE(tracker.observe(1, 0.2, net));
  const at::Tensor weight = net.hidden->weight.detach().clone();
  const at::Tensor running = net.running.clone();

  // In-place updates, as an optimizer makes them; a worse epoch is not kept.
  {
    torch::NoGradGuard no_grad;
    net.hidden->weight.add_(1.0);
    net.running.fill_(7.0);
  }
  EXPECT_FALSE(tracker.observe(2, 0.3, net));
  ASSERT_TRUE(tracker.restore(net));
  EXPECT_TRUE(at::equal(net.hidden->weight, weight));
  EXPECT_TRUE(at::equal(net.running, running));

  test::TinyNet other;
  other.register_parameter("extra", torch::zeros({1}));
  EXPECT_THROW(tracker.restore(other), ValueError);
}

TEST(BestEpochText, NamesTheEpochAndItsLoss) {
  EXPECT_EQ(best_epoch_text({3, 0.41204}), "Best epoch: 3 (validation loss 0.4120)");
  Json summary = Json::object();
  add_best_epoch(summary, {2, 0.123456789}, /*rounded=*/true);
  EXPECT_EQ(summary, (Json{{"best_epoch", 2}, {"best_val_loss", 0.123457}}));
}

// Byte for byte: the saved weights, not merely close ones.
void expect_same_model_state(const io::ArchiveValue& a, const io::ArchiveValue& b) {
  const io::ArchiveDict& left = a.as_dict();
  const io::ArchiveDict& right = b.as_dict();
  ASSERT_EQ(left.size(), right.size());
  for (const auto& [key, value] : left) {
    const std::string name = std::get<std::string>(key);
    const io::ArchiveValue* other = right.find(name);
    ASSERT_NE(other, nullptr) << name;
    const at::Tensor x = value.as_tensor().contiguous();
    const at::Tensor y = other->as_tensor().contiguous();
    ASSERT_EQ(x.scalar_type(), y.scalar_type()) << name;
    ASSERT_TRUE(x.sizes().equals(y.sizes())) << name;
    EXPECT_EQ(std::memcmp(x.data_ptr(), y.data_ptr(), x.nbytes()), 0) << name;
  }
}

bool same_model_state(const io::ArchiveValue& a, const io::ArchiveValue& b) {
  for (const auto& [key, value] : a.as_dict()) {
    const io::ArchiveValue* other = b.as_dict().find(std::get<std::string>(key));
    if (!other || !at::equal(value.as_tensor(), other->as_tensor())) return false;
  }
  return true;
}

// 30 frames; the last 6 (the held-out tail at validation_fraction 0.2) show the opposite colour
// of what comes next, so what the training part teaches is wrong there.
fs::path write_contradicting_dataset(const fs::path& dir) {
  const int count = 30;
  write_dataset(dir, toggling_frames(count), true);
  const Json samples = read_json_file(dir / "metadata.json");
  for (int i = count - 6; i < count; ++i) {
    const fs::path file = dir / samples[static_cast<std::size_t>(i)].at("image").get<std::string>();
    image::Image picture = image::load_image(file);
    for (std::size_t b = 0; b < picture.byte_size(); b += 3) picture.data()[b] = picture.data()[b] > 100 ? 20 : 200;
    image::save_png(file, picture);
  }
  return dir;
}

Json overfitting_config(const Json& dataset_dirs, const std::string& checkpoint_dir, std::int64_t epochs) {
  Json config = tiny_config_json(dataset_dirs, checkpoint_dir);
  config["training"]["epochs"] = epochs;
  config["training"]["learning_rate"] = 0.02;
  config["training"]["calibrate_binary_thresholds"] = true;
  return config;
}

// End-of-epoch validation losses as the sidecars record them, epoch 1 first.
std::vector<double> sidecar_val_losses(const fs::path& dir, std::int64_t epochs) {
  std::vector<double> out;
  for (std::int64_t e = 1; e <= epochs; ++e) {
    out.push_back(read_json_file(dir / fs::path(epoch_checkpoint_name(e)).replace_extension(".json")).at("val_loss"));
  }
  return out;
}

std::int64_t lowest(const std::vector<double>& losses) {
  return static_cast<std::int64_t>(std::min_element(losses.begin(), losses.end()) - losses.begin()) + 1;
}

class BestEpochRunTest : public TempDirTest {
 protected:
  // A training session on the project's config.json with the stand-in backbone.
  TrainingSessionResult run_session(std::optional<fs::path> resume = std::nullopt, Lines* status = nullptr) {
    TrainingSessionOptions options;
    options.project_root = root_;
    options.config_path = root_ / "config.json";
    options.features = stand_in_features;
    options.resume_checkpoint = std::move(resume);
    TrainingControl control;
    TrainingSessionCallbacks callbacks;
    if (status) callbacks.status = status->sink();
    return run_training_session(options, control, callbacks);
  }
};

TEST_F(BestEpochRunTest, SessionBundleHoldsTheBestEpochsWeightsAndSaysWhichEpochItIs) {
  constexpr std::int64_t EPOCHS = 4;
  write_contradicting_dataset(root_ / "datasets" / "run1");
  write_json_file(root_ / "config.json",
                  overfitting_config(Json::array({"datasets/run1"}), "checkpoints/current_run", EPOCHS));
  Lines status;
  const TrainingSessionResult result = run_session(std::nullopt, &status);

  const fs::path dir = root_ / "checkpoints" / "current_run";
  const std::vector<double> losses = sidecar_val_losses(dir, EPOCHS);
  const std::int64_t best = lowest(losses);
  // The fixture's point: validation got worse after its best epoch.
  ASSERT_LT(best, EPOCHS) << "validation loss never rose; losses: " << Json(losses).dump();

  EXPECT_EQ(result.summary.at("best_epoch"), best);
  // The sidecars round to 6 decimals; the summary keeps the loss as measured.
  EXPECT_NEAR(result.summary.at("best_val_loss").get<double>(), losses[static_cast<std::size_t>(best - 1)], 1e-6);
  EXPECT_TRUE(status.has(best_epoch_text({best, result.summary.at("best_val_loss").get<double>()})));
  EXPECT_EQ(status.lines.back().rfind("Best epoch: " + std::to_string(best) + " (validation loss ", 0), 0u);
  EXPECT_TRUE(status.has("[model] Keeping the weights of epoch " + std::to_string(best) +
                         ", which had the lowest validation loss."));

  const io::ArchiveDict bundle = io::load_checkpoint_payload(result.path);
  const io::ArchiveDict chosen = io::load_checkpoint_payload(dir / epoch_checkpoint_name(best));
  const io::ArchiveDict last = io::load_checkpoint_payload(dir / epoch_checkpoint_name(EPOCHS));
  expect_same_model_state(bundle.at("model_state"), chosen.at("model_state"));
  EXPECT_FALSE(same_model_state(bundle.at("model_state"), last.at("model_state")));
  EXPECT_EQ(io::to_json(bundle.at("training")).at("best_epoch"), best);
  EXPECT_TRUE(io::to_json(bundle.at("config")).at("inference").contains("binary_thresholds"));

  // Every sidecar names the best epoch up to then, as does the archive's own training section.
  for (std::int64_t e = 1; e <= EPOCHS; ++e) {
    SCOPED_TRACE(e);
    const std::vector<double> so_far(losses.begin(), losses.begin() + e);
    const Json sidecar = read_json_file(dir / fs::path(epoch_checkpoint_name(e)).replace_extension(".json"));
    EXPECT_EQ(sidecar.at("best_epoch"), lowest(so_far));
    EXPECT_EQ(sidecar.at("best_val_loss"), losses[static_cast<std::size_t>(lowest(so_far) - 1)]);
  }
  EXPECT_EQ(io::to_json(last.at("training")).at("best_epoch"), best);
}

TEST_F(BestEpochRunTest, AResumedEpochCheckpointCompetesWithTheEpochsTrainedAfterIt) {
  constexpr std::int64_t EPOCHS = 4;
  write_contradicting_dataset(root_ / "datasets" / "run1");
  const auto run = [&](std::int64_t epochs, std::optional<fs::path> resume) {
    write_json_file(root_ / "config.json",
                    overfitting_config(Json::array({"datasets/run1"}), "checkpoints/current_run", epochs));
    return run_session(std::move(resume));
  };
  const fs::path dir = root_ / "checkpoints" / "current_run";
  // The same run again from its first epoch retraces epochs 2 to 4 (optimizer and schedule are
  // restored), but epoch 1's weights are only in the checkpoint it resumed from.
  run(EPOCHS, std::nullopt);
  const TrainingSessionResult resumed = run(EPOCHS, dir / "epoch_001.pt");

  const std::vector<double> losses = sidecar_val_losses(dir, EPOCHS);
  ASSERT_EQ(lowest(losses), 1) << "the fixture should peak in validation at epoch 1; losses: " << Json(losses).dump();
  EXPECT_EQ(resumed.summary.at("best_epoch"), 1);
  expect_same_model_state(io::load_checkpoint_payload(resumed.path).at("model_state"),
                          io::load_checkpoint_payload(dir / "epoch_001.pt").at("model_state"));
}

// Resumed after its best epoch, a run takes that epoch's weights from its checkpoint; when the
// file is gone (or from another run) it says so and picks from the epochs it has.
TEST_F(BestEpochRunTest, AResumedRunRemembersTheBestEpochBeforeIt) {
  constexpr std::int64_t EPOCHS = 4;
  write_contradicting_dataset(root_ / "datasets" / "run1");
  write_json_file(root_ / "config.json",
                  overfitting_config(Json::array({"datasets/run1"}), "checkpoints/current_run", EPOCHS));
  const fs::path dir = root_ / "checkpoints" / "current_run";
  const auto run = [&](std::optional<fs::path> resume, Lines& status) { return run_session(std::move(resume), &status); };
  Lines first;
  run(std::nullopt, first);
  const std::vector<double> losses = sidecar_val_losses(dir, EPOCHS);
  ASSERT_EQ(lowest(losses), 1) << "the fixture should do best at epoch 1; losses: " << Json(losses).dump();
  const fs::path epoch1 = root_ / "epoch_001.kept";
  fs::copy_file(dir / "epoch_001.pt", epoch1);

  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool earlier_best_usable;
  };
  const std::vector<Case> cases = {
      {"its checkpoint is there", [] {}, true},
      {"its checkpoint is gone", [&] { fs::remove(dir / "epoch_001.pt"); }, false},
      {"its file now holds another epoch",
       [&] { fs::copy_file(dir / "epoch_002.pt", dir / "epoch_001.pt", fs::copy_options::overwrite_existing); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(epoch1, dir / "epoch_001.pt", fs::copy_options::overwrite_existing);
    c.arrange();
    Lines status;
    const TrainingSessionResult resumed = run(dir / "epoch_003.pt", status);
    // Without epoch 1, the better of the resumed epoch 3 and the retrained epoch 4.
    const std::vector<double> now = sidecar_val_losses(dir, EPOCHS);
    const std::int64_t best = c.earlier_best_usable ? 1 : (now[3] < now[2] ? 4 : 3);
    EXPECT_EQ(resumed.summary.at("best_epoch"), best);
    EXPECT_EQ(read_json_file(dir / "epoch_004.json").at("best_epoch"), best);
    EXPECT_EQ(status.has_prefix("[resume] Epoch 1 had the lowest validation loss, but "
                                "checkpoints/current_run/epoch_001.pt could not be used ("),
              !c.earlier_best_usable);
    const fs::path source = best == 1 ? epoch1 : dir / epoch_checkpoint_name(best);
    expect_same_model_state(io::load_checkpoint_payload(resumed.path).at("model_state"),
                            io::load_checkpoint_payload(source).at("model_state"));
  }
}

TEST_F(BestEpochRunTest, TrainingCommandWritesTheBestEpochAsABundleBesideTheCheckpoints) {
  constexpr std::int64_t EPOCHS = 4;
  const fs::path dataset = write_contradicting_dataset(root_ / "datasets" / "run1");
  build_shards(dataset);
  Json config = overfitting_config(Json::array({"datasets/run1"}), "checkpoints/run", EPOCHS);
  config["training"]["save_every_epochs"] = 1;
  write_json_file(root_ / "config.json", config);
  Lines status;
  const TrainingRunSummary summary = run_training_command(root_ / "config.json", status.sink());

  const fs::path dir = root_ / "checkpoints" / "run";
  const std::vector<double> losses = sidecar_val_losses(dir, EPOCHS);
  const std::int64_t best = lowest(losses);
  ASSERT_LT(best, EPOCHS) << "validation loss never rose; losses: " << Json(losses).dump();
  ASSERT_TRUE(summary.best.has_value());
  EXPECT_EQ(summary.best->epoch, best);
  ASSERT_EQ(summary.best_model, dir / "best_model.pt");

  // The last two lines say which epoch and where it is.
  ASSERT_GE(status.lines.size(), 2u);
  EXPECT_EQ(status.lines[status.lines.size() - 2], best_epoch_text(*summary.best));
  EXPECT_EQ(status.lines.back(), "Best model: " + path_text(dir / "best_model.pt"));

  const io::ArchiveDict bundle = io::load_checkpoint_payload(dir / "best_model.pt");
  EXPECT_EQ(bundle.at("artifact_kind").as_string(), "model_bundle");
  expect_same_model_state(bundle.at("model_state"),
                          io::load_checkpoint_payload(dir / epoch_checkpoint_name(best)).at("model_state"));
  EXPECT_EQ(io::to_json(bundle.at("training")).at("best_epoch"), best);
  EXPECT_EQ(read_json_file(dir / "epoch_004.json").at("best_epoch"), best);
}

TEST_F(BestEpochRunTest, WithoutValidationTheLastEpochPlaysAndNothingNamesABestEpoch) {
  write_contradicting_dataset(root_ / "datasets" / "run1");
  Json config = overfitting_config(Json::array({"datasets/run1"}), "checkpoints/current_run", 3);
  config["training"]["validation_fraction"] = 0.0;
  write_json_file(root_ / "config.json", config);
  Lines status;
  const TrainingSessionResult result = run_session(std::nullopt, &status);

  const fs::path dir = root_ / "checkpoints" / "current_run";
  EXPECT_FALSE(result.summary.contains("best_epoch"));
  EXPECT_FALSE(status.has_prefix("Best epoch"));
  EXPECT_FALSE(status.has_prefix("[model] Keeping the weights"));
  const io::ArchiveDict bundle = io::load_checkpoint_payload(result.path);
  EXPECT_FALSE(io::to_json(bundle.at("training")).contains("best_epoch"));
  expect_same_model_state(bundle.at("model_state"),
                          io::load_checkpoint_payload(dir / "epoch_003.pt").at("model_state"));
  EXPECT_FALSE(read_json_file(dir / "epoch_003.json").contains("best_epoch"));

  // Nor does the training command write a best model.
  write_json_file(root_ / "cli.json", [&] {
    Json cli = config;
    cli["training"]["checkpoint_dir"] = "checkpoints/run";
    return cli;
  }());
  const TrainingRunSummary summary = run_training_command(root_ / "cli.json");
  EXPECT_FALSE(summary.best.has_value());
  EXPECT_FALSE(fs::exists(root_ / "checkpoints" / "run" / "best_model.pt"));
}

}  // namespace
}  // namespace ldv::models::v1
