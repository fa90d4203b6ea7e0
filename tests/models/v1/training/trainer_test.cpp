// The training run around the epoch loop: network settings from the configuration, the parameter
// count, shard preparation, dataset timing, loaders, and the whole run in process and as the
// ldv-train command.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/errors.h"
#include "common/fs.h"
#include "models/io/archive.h"
#include "models/v1/training/loop/trainer.h"
#include "models/v1/training/shards/shard_reader.h"
#include "tests/models/v1/config/config_test_support.h"
#include "tests/models/v1/training/trainer_test_support.h"

namespace ldv::models::v1 {
namespace {

using namespace trainer_test;
using testing::message_of;

TEST(ResolveModelConfig, TimingWidthFollowsTheDataSettingsAndAuxiliaryHeadsFollowTheirWeights) {
  struct Case {
    std::string name;
    bool temporal, motion;
    std::int64_t configured_dim;
    std::int64_t context_len, max_seq_len;
    bool next_flag;
    double next_weight;
    bool inverse_flag;
    double inverse_weight;
    std::string error;  // empty: resolves
    std::int64_t dim;
    bool next, inverse;
  };
  const std::vector<Case> cases = {
      {"timing off ignores the configured width", false, false, 7, 4, 8, false, 0, false, 0, "", 0, false, false},
      {"base timing", true, false, 2, 4, 8, false, 0, false, 0, "", 2, false, false},
      {"motion timing", true, true, 13, 4, 8, false, 0, false, 0, "", 13, false, false},
      {"motion expects 13", true, true, 2, 4, 8, false, 0, false, 0,
       "model.temporal_feature_dim=2 does not match data settings. Expected 13 for use_motion_features=True.", 0,
       false, false},
      {"base expects 2", true, false, 13, 4, 8, false, 0, false, 0,
       "model.temporal_feature_dim=13 does not match data settings. Expected 2 for use_motion_features=False.", 0,
       false, false},
      {"window longer than the model", true, false, 2, 9, 8, false, 0, false, 0, "context_len=9 > max_seq_len=8", 0,
       false, false},
      {"window as long as the model", true, false, 2, 8, 8, false, 0, false, 0, "", 2, false, false},
      {"a positive weight turns the head on", true, false, 2, 4, 8, false, 0.05, false, 0.1, "", 2, true, true},
      {"a configured head stays on", true, false, 2, 4, 8, true, 0, true, 0, "", 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainingConfig config = tiny_config({});
    config.data.use_temporal_features = c.temporal;
    config.data.use_motion_features = c.motion;
    config.model.temporal_feature_dim = c.configured_dim;
    config.data.context_len = c.context_len;
    config.model.max_seq_len = c.max_seq_len;
    config.model.next_feature_prediction = c.next_flag;
    config.training.next_feature_loss_weight = c.next_weight;
    config.model.inverse_dynamics_prediction = c.inverse_flag;
    config.training.inverse_dynamics_loss_weight = c.inverse_weight;
    if (!c.error.empty()) {
      EXPECT_EQ(message_of<ValueError>([&] { build_model(config); }), c.error);
      continue;
    }
    const BuiltModel built = build_model(config);
    EXPECT_EQ(built.config.temporal_feature_dim, c.dim);
    EXPECT_EQ(built.config.next_feature_prediction, c.next);
    EXPECT_EQ(built.config.inverse_dynamics_prediction, c.inverse);
    EXPECT_EQ(built.config.d_model, 32);
    EXPECT_EQ(built.config.capability_feature_dim, 2);
    EXPECT_TRUE(built.model->config == built.config);
    EXPECT_EQ(built.model->temporal_projector.is_empty(), c.dim == 0);
  }
}

TEST(ParamBreakdown, CountsOnlyTrainableParameters) {
  BuiltModel built = build_model(tiny_config({}));
  std::int64_t all = 0, heads = 0;
  for (const auto& p : built.model->parameters()) all += p.numel();
  for (const auto& p : built.model->heads->parameters()) heads += p.numel();

  auto total_of = [&] {
    Lines status;
    ::testing::internal::CaptureStdout();
    const std::int64_t total = log_trainable_param_breakdown(built.model, status.sink());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string& last = status.lines.back();
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(\[model\] TOTAL trainable params: \d{1,3}(,\d{3})*)"))) << last;
    EXPECT_NE(printed.find(last), std::string::npos);
    std::string digits;
    for (char ch : last.substr(last.find(':') + 2)) {
      if (ch != ',') digits += ch;
    }
    EXPECT_EQ(std::stoll(digits), total);
    return total;
  };
  EXPECT_EQ(total_of(), all);
  for (auto& p : built.model->heads->parameters()) p.requires_grad_(false);
  EXPECT_EQ(total_of(), all - heads);
}

class TrainerTest : public TempDirTest {};

TEST_F(TrainerTest, EnsureFeaturesBuildsMissingShardsWithTheGivenSettingsAndSkipsCurrentOnes) {
  const fs::path dir = write_dataset(root_ / "d", toggling_frames(24));

  EXPECT_EQ(message_of<ValueError>([&] { ensure_features({dir}, EnsureFeaturesOptions{}); }),
            "ensure_features requires keybinds or keybinds_by_dataset for shard building.");

  // A per-dataset list wins over the shared one.
  recorder::KeybindList own = keybinds();
  own[0].keys[0].name = "shoot";
  EnsureFeaturesOptions options;
  options.keybinds = keybinds();
  options.keybinds_by_dataset = DatasetKeybinds{{dataset_key(dir), own}};
  options.shard_size = 10;
  options.feature_dtype = "FP32";
  options.features = stand_in_features;
  Lines status;
  options.status = status.sink();
  std::vector<std::int64_t> progress;
  options.progress = [&](std::int64_t done, std::int64_t, const fs::path&) { progress.push_back(done); };
  ensure_features({dir}, options);
  EXPECT_TRUE(status.has_prefix("[shards] building feature shards for "));
  EXPECT_TRUE(feature_shards_are_current(dir, own, 10, "float32", 24));
  EXPECT_FALSE(feature_shards_are_current(dir, keybinds(), 10, "float32", 24));
  const ShardManifest manifest = ShardManifest::load(dir);
  EXPECT_EQ(manifest.shards().size(), 3u);
  EXPECT_EQ(manifest.feature_dtype(), "float32");

  status.lines.clear();
  progress.clear();
  ensure_features({dir}, options);
  EXPECT_EQ(status.lines, std::vector<std::string>{"[shards] skip " + path_text(dir) + " (shards are current)"});
  EXPECT_EQ(progress, std::vector<std::int64_t>{24});

  // The shared list alone applies to every dataset; a dataset the map does not know fails.
  options.keybinds_by_dataset.reset();
  ensure_features({dir}, options);
  EXPECT_TRUE(feature_shards_are_current(dir, keybinds(), 10, "float32", 24));
  options.keybinds_by_dataset = DatasetKeybinds{};
  EXPECT_TRUE(message_of<ValueError>([&] { ensure_features({dir}, options); }).rfind("No keybinds were provided", 0) == 0);
}

TEST_F(TrainerTest, DatasetTimingJoinsTheManifestsOfEveryReadableDataset) {
  const fs::path quality = write_dataset(root_ / "quality", toggling_frames(6), true, 0.1);  // median 0.1, gap 0.5
  const fs::path plain = write_dataset(root_ / "plain", toggling_frames(6), false, 0.2);     // median 0.2, gap 0.6
  const fs::path unbuilt = write_dataset(root_ / "unbuilt", toggling_frames(6));
  build_shards(quality);
  build_shards(plain);
  const Json raw = {{"data", {{"context_len", 4}, {"custom", "kept"}}}, {"model", {{"d_model", 32}}}};

  struct Case {
    std::string name;
    std::vector<fs::path> dirs;
    bool changed;
    double max_gap, median_dt;
    bool has_quality_timing;
  };
  for (const Case& c : {Case{"both", {quality, plain, unbuilt}, true, 0.6, 0.15, true},
                        Case{"without quality timing", {plain}, true, 0.6, 0.2, false},
                        Case{"nothing readable", {unbuilt, root_ / "absent"}, false, 0, 0, false}}) {
    SCOPED_TRACE(c.name);
    TrainingConfig config = tiny_config(c.dirs);
    const Json out = inject_dataset_timing_metadata(raw, config);
    if (!c.changed) {
      EXPECT_EQ(out, raw);
      continue;
    }
    const Json& data = out.at("data");
    EXPECT_NEAR(data.at("max_gap").get<double>(), c.max_gap, 1e-9);
    EXPECT_NEAR(data.at("median_dt").get<double>(), c.median_dt, 1e-9);
    EXPECT_EQ(data.at("has_quality_timing"), c.has_quality_timing);
    EXPECT_EQ(data.at("custom"), "kept");
    EXPECT_EQ(out.at("model"), raw.at("model"));
  }
  EXPECT_EQ(raw.at("data").size(), 2u);  // the input is left alone
}

TEST_F(TrainerTest, LoadersComeFromTheConfiguration) {
  // Every frame moves the mouse by i + 1 pixels, so a target's nx names its frame.
  std::vector<Frame> frames(24);
  for (int i = 0; i < 24; ++i) frames[i].dx = i + 1;
  const fs::path dir = write_dataset(root_ / "d", frames);
  build_shards(dir);
  TrainingConfig config = tiny_config({dir});
  config.training.validation_fraction = 0.2;  // 23 items: 5 held out

  const TrainValLoaders split = build_train_val_loaders(config);
  ASSERT_TRUE(split.val);
  EXPECT_EQ(split.train->num_items(), 18u);
  EXPECT_EQ(split.val->num_items(), 5u);
  EXPECT_EQ(split.train->batch_size(), 4);
  split.val->start_epoch();
  const TrainingBatch first = *split.val->next();
  // Validation keeps item order: item 18 targets frame 19 (dx 20 at the recording's scale 400).
  EXPECT_FLOAT_EQ(first.targets[1].nx[0][3].item<float>(), 20.0f / 400.0f);

  // The readers are opened with the model's mouse scales.
  TrainingConfig bad_scale = config;
  bad_scale.model.mouse_norm_abs_max_y = -1.0;
  EXPECT_EQ(message_of<ValueError>([&] { build_train_val_loaders(bad_scale); }),
            "mouse_norm_abs_max_y must be a positive finite value, got -1.0.");
  EXPECT_EQ(message_of<ValueError>([&] { build_loader(bad_scale); }),
            "mouse_norm_abs_max_y must be a positive finite value, got -1.0.");

  // The shuffle follows training.seed.
  auto first_targets = [](TrainingConfig c) {
    const auto loader = build_loader(c);
    loader->start_epoch();
    const at::Tensor nx = loader->next()->targets[1].nx.select(1, 3).contiguous();
    return std::vector<float>(nx.data_ptr<float>(), nx.data_ptr<float>() + nx.numel());
  };
  EXPECT_EQ(first_targets(config), first_targets(config));
  TrainingConfig reseeded = config;
  reseeded.training.seed = 8;
  EXPECT_NE(first_targets(config), first_targets(reseeded));
}

// A project-like directory: config.json beside datasets/run1 (shards already built).
class TrainingRunTest : public TempDirTest {
 protected:
  fs::path write_project(const std::function<void(Json&)>& edit = {}) {
    const fs::path dataset = write_dataset(root_ / "datasets" / "run1", toggling_frames(24), true);
    build_shards(dataset);
    Json config = tiny_config_json(Json::array({"datasets/run1"}), "checkpoints/run");
    if (edit) edit(config);
    write_json_file(root_ / "config.json", config);
    return root_ / "config.json";
  }
  fs::path checkpoints() const { return root_ / "checkpoints" / "run"; }

  static std::size_t index_of(const Lines& lines, const std::string& prefix) {
    for (std::size_t i = 0; i < lines.lines.size(); ++i) {
      if (lines.lines[i].rfind(prefix, 0) == 0) return i;
    }
    ADD_FAILURE() << "no line starting with " << prefix;
    return lines.lines.size();
  }
};

TEST_F(TrainingRunTest, TrainsEveryEpochAndWritesCalibratedCheckpoints) {
  const fs::path config_path = write_project();
  Lines status;
  const TrainingRunSummary summary = run_training_command(config_path, status.sink());

  EXPECT_EQ(summary.epochs, 2);
  ASSERT_EQ(summary.checkpoints.size(), 2u);
  EXPECT_EQ(summary.checkpoints[0], checkpoints() / "epoch_001.pt");
  for (const char* name : {"epoch_001.pt", "epoch_001.json", "epoch_002.pt", "epoch_002.json"}) {
    EXPECT_TRUE(fs::exists(checkpoints() / name)) << name;
  }

  // 23 windows, 5 held out; the shards were current, so the backbone was never needed.
  const std::size_t skip = index_of(status, "[shards] skip ");
  const std::size_t params = index_of(status, "[model] TOTAL trainable params: ");
  const std::size_t train = index_of(status, "[data] total train samples=18");
  const std::size_t val = index_of(status, "[data] val samples=5");
  const std::size_t weights = index_of(status, "[loss-weights] class weight scan complete.");
  const std::size_t initial = index_of(status, "[initial validation] val_loss=");
  const std::size_t epoch1 = index_of(status, "[epoch 1] val_loss=");
  const std::size_t saved1 = index_of(status, "[checkpoint] saved " + path_text(checkpoints() / "epoch_001.pt"));
  const std::size_t epoch2 = index_of(status, "[epoch 2] train done  avg_loss=");
  EXPECT_TRUE(skip < params && params < train && train < val && val < weights && weights < initial &&
              initial < epoch1 && epoch1 < saved1 && saved1 < epoch2);

  const io::ArchiveValue archive = io::load_archive(checkpoints() / "epoch_001.pt");
  const io::ArchiveDict& payload = archive.as_dict();
  EXPECT_EQ(payload.at("epoch").as_int(), 1);
  EXPECT_TRUE(payload.at("val_loss").is_double());
  EXPECT_EQ(payload.at("scheduler_state").as_dict().at("last_epoch").as_int(), 1);  // stepped before saving
  const Json config = io::to_json(payload.at("config"));
  EXPECT_EQ(config.at("keybinds"), recorder::serialize_keybinds(keybinds()));
  EXPECT_EQ(config.at("model").at("d_model"), 32);
  EXPECT_EQ(config.at("model").at("temporal_feature_dim"), 2);
  EXPECT_EQ(config.at("data").at("has_quality_timing"), true);
  EXPECT_NEAR(config.at("data").at("median_dt").get<double>(), 0.1, 1e-9);
  EXPECT_EQ(config.at("data").at("dataset_dirs"), Json::array({"datasets/run1"}));  // as written
  const Json& thresholds = config.at("inference").at("binary_thresholds");
  ASSERT_EQ(thresholds.at("buttons").size(), 3u);
  EXPECT_EQ(thresholds.at("buttons")[1], 1.0);  // jump is never pressed
  EXPECT_EQ(config.at("inference").at("binary_threshold_stats").at("buttons")[0].at("name"), "fire");

  const Json sidecar = read_json_file(checkpoints() / "epoch_002.json");
  EXPECT_EQ(sidecar.at("artifact_kind"), "training_checkpoint");
  EXPECT_EQ(sidecar.at("epoch"), 2);
  EXPECT_EQ(sidecar.at("checkpoint_kind"), "epoch");
  EXPECT_TRUE(sidecar.contains("val_loss"));
  EXPECT_FALSE(fs::exists(checkpoints() / "final_model.pt"));
}

TEST_F(TrainingRunTest, WithoutValidationOrCalibrationSavesOnlyEverySaveEveryEpochs) {
  const fs::path config_path = write_project([](Json& config) {
    config["training"]["validation_fraction"] = 0.0;
    config["training"]["calibrate_binary_thresholds"] = false;
    config["training"]["save_every_epochs"] = 2;
    config["training"]["gradient_accumulation_enabled"] = true;
    config["training"]["gradient_accumulation_steps"] = 2;
  });
  Lines status;
  const TrainingRunSummary summary = run_training_command(config_path, status.sink());

  EXPECT_TRUE(status.has("[initial validation] skipped: validation disabled."));
  EXPECT_TRUE(status.has("[data] total train samples=23"));
  EXPECT_FALSE(status.has_prefix("[data] val samples="));
  EXPECT_FALSE(status.has_prefix("[calibration]"));
  EXPECT_FALSE(summary.val_loss.has_value());
  EXPECT_FALSE(fs::exists(checkpoints() / "epoch_001.pt"));
  ASSERT_TRUE(fs::exists(checkpoints() / "epoch_002.pt"));
  const io::ArchiveValue archive = io::load_archive(checkpoints() / "epoch_002.pt");
  EXPECT_TRUE(archive.as_dict().at("val_loss").is_none());
  EXPECT_FALSE(io::to_json(archive.as_dict().at("config")).contains("inference"));
  EXPECT_FALSE(read_json_file(checkpoints() / "epoch_002.json").contains("val_loss"));
}

TEST_F(TrainingRunTest, ConfigurationErrorsStopTheRunBeforeAnythingIsWritten) {
  const fs::path config_path = write_project([](Json& config) { config["data"]["context_len"] = 9; });
  EXPECT_EQ(message_of<ValueError>([&] { run_training_command(config_path); }), "context_len=9 > max_seq_len=8");
  EXPECT_FALSE(fs::exists(checkpoints()));
}

// The ldv-train program, built into <build>/bin beside this test's <build>/tests.
class TrainCommandTest : public TrainingRunTest {
 protected:
  void SetUp() override {
    TrainingRunTest::SetUp();
    binary_ = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "ldv-train";
    if (!fs::exists(binary_)) GTEST_SKIP() << "ldv-train is not built at " << binary_;
  }

  struct Result {
    int code = -1;
    std::string out, err;
  };
  Result run(const std::string& arguments) const {
    const fs::path out = root_ / "stdout.txt", err = root_ / "stderr.txt";
    const std::string command = "'" + binary_.string() + "' " + arguments + " >'" + out.string() + "' 2>'" +
                                err.string() + "'";
    const int status = std::system(command.c_str());
    Result result;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file_bytes(out);
    result.err = read_file_bytes(err);
    return result;
  }

  fs::path binary_;
};

TEST_F(TrainCommandTest, TrainsFromAConfigFile) {
  const fs::path config_path = write_project();
  // A killed run's temporary checkpoint goes; one of a running writer (this process) stays.
  fs::create_directories(checkpoints());
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const fs::path dead_temp = checkpoints() / (".epoch_001.pt." + std::to_string(gone) + "_17.tmp");
  const fs::path live_temp = checkpoints() / (".epoch_001.pt." + std::to_string(::getpid()) + "_17.tmp");
  write_file_bytes(dead_temp, "half");
  write_file_bytes(live_temp, "half");

  const Result result = run("--config '" + config_path.string() + "'");
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_FALSE(fs::exists(dead_temp));
  EXPECT_TRUE(fs::exists(live_temp));
  EXPECT_TRUE(fs::exists(checkpoints() / "epoch_001.pt"));
  EXPECT_TRUE(fs::exists(checkpoints() / "epoch_001.json"));
  EXPECT_TRUE(fs::exists(checkpoints() / "epoch_002.pt"));
  for (const std::string line : {"[shards] skip ", "[model] TOTAL trainable params: ", "[data] total train samples=18\n",
                                 "[data] val samples=5\n", "[initial validation] val_loss=", "[epoch 1] step 00000  loss=",
                                 "[epoch 2] val_loss=", "[checkpoint] saved "}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line;
  }
  // The run validated, so it ends saying which epoch did best and where that model is.
  const std::size_t best = result.out.rfind("\nBest epoch: ");
  ASSERT_NE(best, std::string::npos) << result.out;
  const std::string tail = result.out.substr(result.out.find('\n', best + 1) + 1);
  EXPECT_EQ(tail.rfind("Best model: ", 0), 0u) << tail;
  EXPECT_EQ(tail.substr(tail.size() - std::string("best_model.pt\n").size()), "best_model.pt\n") << tail;
  EXPECT_TRUE(fs::exists(checkpoints() / "best_model.pt"));
}

TEST_F(TrainCommandTest, CommandLineMistakesAndFailures) {
  const Result help = run("--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Train a GamePolicyModel from a config JSON."), std::string::npos);
  EXPECT_NE(help.out.find("--config CONFIG  Path to config.json."), std::string::npos);

  const Result missing = run("");
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err.rfind("usage: ldv-train", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("the following arguments are required: --config"), std::string::npos);

  const Result absent = run("--config '" + (root_ / "absent.json").string() + "'");
  EXPECT_EQ(absent.code, 1);
  // One line, the last one (a BLAS warning may come before it).
  const std::size_t error = absent.err.find("ldv-train: error: ");
  ASSERT_NE(error, std::string::npos) << absent.err;
  EXPECT_EQ(absent.err.find('\n', error), absent.err.size() - 1) << absent.err;
  EXPECT_NE(absent.err.find("absent.json", error), std::string::npos) << absent.err;

  // A run that would train nothing is a mistake, not a success.
  const fs::path no_epochs = write_project([](Json& config) { config["training"]["epochs"] = 0; });
  const Result zero = run("--config '" + no_epochs.string() + "'");
  EXPECT_EQ(zero.code, 1);
  EXPECT_NE(zero.err.find("ldv-train: error: Training config 'training' field 'epochs' must be >= 1, got 0."),
            std::string::npos)
      << zero.err;
  EXPECT_FALSE(fs::exists(checkpoints()));
}

}  // namespace
}  // namespace ldv::models::v1
