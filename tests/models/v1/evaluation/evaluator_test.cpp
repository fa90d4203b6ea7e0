// Evaluating a small trained model: the report's numbers against a count made here from the
// recorded tokens of metadata.json and the network's own outputs, the frames chosen, and the
// ldv-eval command.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ATen/ATen.h>

#include <cstdlib>

#include "common/errors.h"
#include "common/fs.h"
#include "models/io/archive.h"
#include "models/io/checkpoint_reader.h"
#include "models/v1/evaluation/evaluator.h"
#include "models/v1/model/model_config.h"
#include "models/v1/model/policy_model.h"
#include "models/v1/training/loop/model_state.h"
#include "models/v1/training/loop/trainer.h"
#include "models/v1/training/shards/feature_sequence_dataset.h"
#include "tests/models/v1/training/trainer_test_support.h"

namespace ldv::models::v1 {
namespace {

namespace fs = std::filesystem;
using trainer_test::keybinds;

// One trained model for the whole suite: training is the slow part.
class EvaluatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("ldv_evaluator_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    const fs::path dataset = trainer_test::write_dataset(root_ / "datasets" / "run1", trainer_test::toggling_frames(24), true);
    trainer_test::build_shards(dataset);
    write_json_file(root_ / "config.json",
                    trainer_test::tiny_config_json(Json::array({"datasets/run1"}), "checkpoints/run"));
    run_training_command(root_ / "config.json", [](const std::string&) {});

    // The model as a bundle would carry it: calibrated thresholds that differ per key.
    io::ArchiveValue archive = io::load_archive(root_ / "checkpoints" / "run" / "epoch_002.pt");
    Json config = io::to_json(archive.as_dict().at("config"));
    config["inference"] = {{"binary_thresholds", {{"buttons", {0.3, 0.9, 0.5}}}}};
    archive.as_dict().set("config", io::from_json(config));
    fs::create_directories(root_ / "models");
    io::save_archive(model(), archive);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static fs::path model() { return root_ / "models" / "model.pt"; }
  static fs::path own_dataset() { return root_ / "datasets" / "run1"; }

  // A recorded dataset the model never saw, without shards.
  static fs::path other_dataset(const std::string& name) {
    return trainer_test::write_dataset(root_ / "datasets" / name, trainer_test::toggling_frames(12));
  }

  static EvaluationOptions options_for(std::vector<fs::path> dirs) {
    EvaluationOptions options;
    options.dataset_dirs = std::move(dirs);
    options.features = trainer_test::stand_in_features;
    return options;
  }

  static fs::path root_;
};
fs::path EvaluatorTest::root_;

struct Counts {
  std::int64_t tp = 0, fp = 0, fn = 0;
};

TEST_F(EvaluatorTest, NumbersMatchAnIndependentCountOverTheValidationTail) {
  const Json report = evaluate_model(model(), options_for({own_dataset()}));

  // The same network, run here one window at a time, its probabilities compared to the thresholds.
  const io::ArchiveDict payload = io::load_checkpoint_payload(model());
  const Json config = io::to_json(payload.at("config"));
  const ModelConfig model_config = ModelConfig::from_mapping(config.at("model"));
  TransformerPolicyModel network = build_policy_model(model_config, keybinds());
  restore_model_state(*network, payload.at("model_state"));
  network->eval();
  const ShardedFeatureSequenceDataset data(own_dataset(), keybinds(), 4, true, false, 1);
  const Json samples = read_json_file(own_dataset() / "metadata.json");
  const std::vector<double> thresholds = {0.3, 0.9, 0.5};

  // 23 windows; validation_fraction 0.2 holds out the last 5.
  ASSERT_EQ(data.size(), 23);
  const std::vector<std::int64_t> targets = data.iter_target_indices();
  std::vector<Counts> keys(3);
  Counts move;
  std::int64_t recorded_idle = 0, predicted_idle = 0;
  at::NoGradGuard no_grad;
  for (std::int64_t k = 18; k < 23; ++k) {
    const TrainingItem item = data.get(k);
    const PolicyOutputs out = network->forward_last_step(item.features.unsqueeze(0), item.attention_mask.unsqueeze(0),
                                                         item.temporal_features.unsqueeze(0),
                                                         item.capability_features.unsqueeze(0));
    const at::Tensor probs = at::sigmoid(out.at("buttons").logits.reshape({-1}));
    const Json& action = samples.at(static_cast<std::size_t>(targets[static_cast<std::size_t>(k)])).at("action");
    bool recorded_active = false, predicted_active = false;
    for (std::size_t j = 0; j < 3; ++j) {
      const bool recorded = action.at("buttons").at(j).get<int>() == 1;
      const bool predicted = probs[static_cast<std::int64_t>(j)].item<double>() >= thresholds[j];
      keys[j].tp += recorded && predicted;
      keys[j].fp += !recorded && predicted;
      keys[j].fn += recorded && !predicted;
      recorded_active = recorded_active || recorded;
      predicted_active = predicted_active || predicted;
    }
    const bool recorded_moves = action.at("aim").at("dx").get<int>() != 0;
    const bool predicted_moves = at::sigmoid(out.at("aim").move_logit.reshape({-1})[0]).item<double>() >= 0.5;
    move.tp += recorded_moves && predicted_moves;
    move.fp += !recorded_moves && predicted_moves;
    move.fn += recorded_moves && !predicted_moves;
    recorded_idle += !(recorded_active || recorded_moves);
    predicted_idle += !(predicted_active || predicted_moves);
  }

  EXPECT_EQ(report["frames"], 5);
  ASSERT_EQ(report["keys"].size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(report["keys"][j]["key"].get<std::string>());
    EXPECT_DOUBLE_EQ(report["keys"][j]["threshold"].get<double>(), thresholds[j]);
    EXPECT_EQ(report["keys"][j]["tp"], keys[j].tp);
    EXPECT_EQ(report["keys"][j]["fp"], keys[j].fp);
    EXPECT_EQ(report["keys"][j]["fn"], keys[j].fn);
  }
  EXPECT_EQ(report["noop"]["recorded"], recorded_idle);
  EXPECT_EQ(report["noop"]["predicted"], predicted_idle);
  ASSERT_EQ(report["analog"].size(), 1u);
  EXPECT_EQ(report["analog"][0]["recorded_moving"], move.tp + move.fn);
  EXPECT_EQ(report["analog"][0]["predicted_moving"], move.tp + move.fp);
  // The fixture's recorded truth: crouch is always held, jump never.
  EXPECT_EQ(report["keys"][2]["tp"].get<int>() + report["keys"][2]["fn"].get<int>(), 5);
  EXPECT_EQ(report["keys"][1]["tp"].get<int>() + report["keys"][1]["fn"].get<int>(), 0);

  ASSERT_EQ(report["datasets"].size(), 1u);
  EXPECT_EQ(report["datasets"][0]["scope"], "validation");
  EXPECT_EQ(report["datasets"][0]["items"], 23);
  EXPECT_EQ(report["datasets"][0]["evaluated"], 5);
  EXPECT_EQ(report["timeline"]["first_frame"], 19);
  EXPECT_EQ(report["timeline"]["last_frame"], 23);
}

TEST_F(EvaluatorTest, FramesEvaluatedDependOnTheDatasetAndTheOption) {
  struct Case {
    const char* name;
    std::vector<fs::path> dirs;
    bool all_frames;
    std::vector<std::pair<std::string, int>> scopes;  // per dataset: scope, windows evaluated
  };
  const fs::path other = other_dataset("other");
  const std::vector<Case> cases = {
      {"own dataset: its validation tail", {own_dataset()}, false, {{"validation", 5}}},
      {"own dataset, all frames", {own_dataset()}, true, {{"all", 23}}},
      {"no dataset named: the model's own", {}, false, {{"validation", 5}}},
      // Without quality timing all 11 observation indices of 12 frames are windows.
      {"a dataset the model never saw: every frame", {other, own_dataset()}, false, {{"all", 11}, {"validation", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvaluationOptions options = options_for(c.dirs);
    options.all_frames = c.all_frames;
    const Json report = evaluate_model(model(), options);
    ASSERT_EQ(report["datasets"].size(), c.scopes.size());
    int total = 0;
    for (std::size_t i = 0; i < c.scopes.size(); ++i) {
      EXPECT_EQ(report["datasets"][i]["scope"], c.scopes[i].first);
      EXPECT_EQ(report["datasets"][i]["evaluated"], c.scopes[i].second);
      total += c.scopes[i].second;
    }
    EXPECT_EQ(report["frames"], total);
  }
}

TEST_F(EvaluatorTest, StopsWhenProgressThrowsAndWritesBothFiles) {
  EvaluationOptions options = options_for({own_dataset()});
  options.batch_size = 2;
  std::vector<std::int64_t> seen;
  options.progress = [&](std::int64_t done, std::int64_t total) {
    EXPECT_EQ(total, 5);
    seen.push_back(done);
    if (done >= 2) throw RuntimeError("stopped");
  };
  EXPECT_THROW(evaluate_model(model(), options), RuntimeError);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 2}));

  options.progress = {};
  const Json report = evaluate_model(model(), options);
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  write_evaluation_files(report, out / EVALUATION_JSON_FILENAME, out / EVALUATION_HTML_FILENAME);
  EXPECT_EQ(read_json_file(out / EVALUATION_JSON_FILENAME), report);
  EXPECT_NE(read_file_bytes(out / EVALUATION_HTML_FILENAME).find("<svg"), std::string::npos);
}

// The ldv-eval program, built into <build>/bin beside this test's <build>/tests.
class EvalCommandTest : public EvaluatorTest {
 protected:
  void SetUp() override {
    binary_ = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "ldv-eval";
    if (!fs::exists(binary_)) GTEST_SKIP() << "ldv-eval is not built at " << binary_;
  }

  struct Result {
    int code = -1;
    std::string out, err;
  };
  Result run(const std::string& arguments) const {
    const fs::path out = root_ / "stdout.txt", err = root_ / "stderr.txt";
    const std::string command =
        "'" + binary_.string() + "' " + arguments + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    Result result;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file_bytes(out);
    result.err = read_file_bytes(err);
    return result;
  }
  static std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

  fs::path binary_;
};

TEST_F(EvalCommandTest, WritesTheReportFiles) {
  const fs::path json = root_ / "cli" / "report.json", html = root_ / "cli" / "report.html";
  fs::create_directories(json.parent_path());
  const Result result = run("--model " + quoted(model()) + " --dataset " + quoted(own_dataset()) + " --json " +
                            quoted(json) + " --html=" + quoted(html));
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(read_json_file(json), evaluate_model(model(), options_for({own_dataset()})));
  EXPECT_EQ(read_file_bytes(html).rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(result.out.find("Frames evaluated: 5\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("buttons/crouch"), std::string::npos) << result.out;

  const Result everything = run("--model " + quoted(model()) + " --dataset " + quoted(own_dataset()) + " --all-frames");
  ASSERT_EQ(everything.code, 0) << everything.err;
  EXPECT_NE(everything.out.find("Frames evaluated: 23\n"), std::string::npos) << everything.out;
}

TEST_F(EvalCommandTest, CommandLineMistakesAndFailures) {
  const Result help = run("--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--all-frames"), std::string::npos);

  struct Case {
    std::string arguments;
    std::string message;
  };
  const std::vector<Case> usage = {
      {"", "the following arguments are required: --model, --dataset"},
      {"--model " + quoted(model()), "the following arguments are required: --dataset"},
      {"--model " + quoted(model()) + " --dataset", "argument --dataset: expected one argument"},
      {"--model " + quoted(model()) + " --bogus", "unrecognized arguments: --bogus"},
  };
  for (const auto& c : usage) {
    const Result result = run(c.arguments);
    EXPECT_EQ(result.code, 2) << c.arguments;
    EXPECT_EQ(result.err.rfind("usage: ldv-eval", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("ldv-eval: error: " + c.message), std::string::npos) << result.err;
  }

  const Result absent = run("--model " + quoted(root_ / "absent.pt") + " --dataset " + quoted(own_dataset()));
  EXPECT_EQ(absent.code, 1);
  const std::size_t error = absent.err.find("ldv-eval: error: ");
  ASSERT_NE(error, std::string::npos) << absent.err;
  EXPECT_EQ(absent.err.find('\n', error), absent.err.size() - 1) << absent.err;
  EXPECT_NE(absent.err.find("absent.pt", error), std::string::npos) << absent.err;
}

}  // namespace
}  // namespace ldv::models::v1
