// The epoch loop on a tiny model over a tiny shard cache: gradient accumulation groups, log lines
// and callbacks, validation cadence, and that training lowers the loss.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ATen/ATen.h>
#include <torch/optim/adamw.h>
#include <torch/optim/sgd.h>

#include <filesystem>

#include "common/json.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/model/policy_model.h"
#include "models/io/checkpoint_reader.h"
#include "models/v1/training/loop/checkpoint_writer.h"
#include "models/v1/training/loop/epoch.h"
#include "models/v1/training/loop/model_state.h"
#include "models/v1/training/loop/optimizer_state.h"
#include "models/v1/training/shards/data_loader.h"
#include "models/v1/training/shards/shard_builder.h"
#include "recorder/image/codec.h"

namespace ldv::models::v1 {
namespace {
namespace fs = std::filesystem;

recorder::KeybindList keybinds() {
  recorder::KeyBinding fire;
  fire.name = "fire";
  fire.type = recorder::KeyType::mouse;
  return {{"buttons", {fire}, true}};
}

ModelConfig tiny_config() {
  ModelConfig config;
  config.d_model = 16;
  config.nhead = 2;
  config.ff_dim = 32;
  config.num_layers = 1;
  config.dropout = 0.0;
  config.max_seq_len = 4;
  config.temporal_feature_dim = 2;
  config.capability_feature_dim = 1;
  return config;
}

// Records every step: the gradients it was given, and changes nothing (so every batch of an epoch
// sees the same parameters).
class RecordingOptimizer : public torch::optim::SGD {
 public:
  explicit RecordingOptimizer(std::vector<at::Tensor> params) : SGD(params, torch::optim::SGDOptions(0.0)) {}
  at::Tensor step(LossClosure = nullptr) override {
    std::vector<at::Tensor> grads;
    for (const auto& group : param_groups()) {
      for (const auto& p : group.params()) grads.push_back(p.grad().defined() ? p.grad().clone() : at::Tensor());
    }
    steps.push_back(std::move(grads));
    return {};
  }
  std::vector<std::vector<at::Tensor>> steps;
};

class EpochTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ldv_epoch_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "frames");
    // Frame i's feature encodes whether "fire" is pressed in the next frame, so the policy can learn it.
    Json samples = Json::array();
    for (int i = 0; i < 21; ++i) {
      image::Image picture(4, 4, image::PixelMode::Rgb);
      const bool next_pressed = ((i + 1) / 3) % 2 == 1;
      for (std::size_t b = 0; b < picture.byte_size(); b += 3) picture.data()[b] = next_pressed ? 200 : 20;
      const std::string file = "frames/" + std::to_string(i) + ".png";
      image::save_png(dir_ / file, picture);
      samples.push_back({{"image", file}, {"action", {{"buttons", {(i / 3) % 2}}}}, {"dt", 0.1}});
    }
    write_json_file(dir_ / "metadata.json", samples);
    BuildShardsOptions options;
    options.features = [](const std::vector<image::Image>& frames) {
      at::Tensor out = at::empty({static_cast<std::int64_t>(frames.size()), FEATURE_DIM});
      for (std::size_t i = 0; i < frames.size(); ++i) {
        out[static_cast<std::int64_t>(i)].fill_(frames[i].pixel(0, 0)[0] > 100 ? 1.0f : -1.0f);
      }
      return out;
    };
    options.status = [](const std::string&) {};
    build_feature_shards(dir_, keybinds(), std::nullopt, options);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<FeatureBatchLoader> loader(std::int64_t batch, SamplingMode mode = SamplingMode::sequential) {
    LoaderSettings settings;
    settings.context_len = 3;
    settings.batch_size = batch;
    auto any = make_dataloader({dir_}, keybinds(), settings);
    return std::make_unique<FeatureBatchLoader>(any->datasets(), any->items(), mode, batch, 0, 1);
  }

  fs::path dir_;
};

TEST_F(EpochTest, AccumulationStepsAfterEveryKBatchesAndDividesByTheGroupSize) {
  torch::manual_seed(3);
  TransformerPolicyModel model = build_policy_model(tiny_config(), keybinds());
  auto batches = loader(2);  // 20 items -> 10 batches
  ASSERT_EQ(batches->num_batches(), 10u);
  RecordingOptimizer optimizer(model->parameters());
  std::vector<bool> stepped;
  std::vector<std::int64_t> progress_steps;
  EpochOptions options;
  options.accumulation_steps = 4;
  options.grad_clip = 0.0;
  options.log_interval = 0;
  options.status = [](const std::string&) {};
  options.control = [&](std::optional<bool> safe) { stepped.push_back(safe.value_or(false)); };
  options.progress = [&](std::int64_t step, std::int64_t total, double, const LogMap&) {
    EXPECT_EQ(total, 10);
    progress_steps.push_back(step);
  };
  train_one_epoch(model, *batches, optimizer, c10::kCPU, {}, options);
  EXPECT_EQ(stepped, (std::vector<bool>{false, false, false, true, false, false, false, true, false, true}));
  EXPECT_EQ(progress_steps, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_EQ(optimizer.steps.size(), 3u);

  // Reference: each batch's own gradient at the same parameters, averaged within its group.
  std::vector<std::vector<at::Tensor>> per_batch;
  batches->start_epoch();
  while (auto next = batches->next()) {
    model->zero_grad();
    const PolicyOutputs out =
        model->forward(next->features, next->attention_mask, next->temporal_features, next->capability_features);
    compute_loss(out, next->targets, next->attention_mask, next->target_weight, "last_step", {}, 1.0).loss.backward();
    std::vector<at::Tensor> grads;
    for (const auto& p : model->parameters()) grads.push_back(p.grad().defined() ? p.grad().clone() : at::zeros_like(p));
    per_batch.push_back(grads);
  }
  const std::vector<std::pair<int, int>> groups = {{0, 4}, {4, 8}, {8, 10}};
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto [first, last] = groups[g];
    for (std::size_t p = 0; p < per_batch[0].size(); ++p) {
      at::Tensor expected = at::zeros_like(per_batch[0][p]);
      for (int b = first; b < last; ++b) expected += per_batch[b][p];
      expected /= static_cast<double>(last - first);
      const at::Tensor got = optimizer.steps[g][p].defined() ? optimizer.steps[g][p] : at::zeros_like(expected);
      EXPECT_TRUE(at::allclose(got, expected, 1e-4, 1e-6)) << "group " << g << " parameter " << p;
    }
  }
}

TEST_F(EpochTest, LogsValidatesAndLowersTheLoss) {
  torch::manual_seed(5);
  ModelConfig config = tiny_config();
  TransformerPolicyModel model = build_policy_model(config, keybinds());
  auto train = loader(4, SamplingMode::shuffle);
  auto val = loader(8);
  torch::optim::AdamW optimizer(model->parameters(), torch::optim::AdamWOptions(3e-3));
  std::vector<std::string> lines;
  std::vector<std::pair<std::int64_t, std::int64_t>> validations;
  EpochOptions options;
  options.log_interval = 2;
  options.validation_loader = val.get();
  options.validation_interval = 4;
  options.status = [&](const std::string& line) { lines.push_back(line); };
  options.on_validation = [&](std::int64_t step, std::int64_t total, double) { validations.emplace_back(step, total); };

  EvaluateOptions evaluate;
  evaluate.status = [](const std::string&) {};
  const double before = *evaluate_loss(model, val.get(), c10::kCPU, {}, evaluate);
  EXPECT_TRUE(model->is_training());
  double last = 0;
  for (int epoch = 1; epoch <= 25; ++epoch) {
    options.epoch = epoch;
    last = train_one_epoch(model, *train, optimizer, c10::kCPU, {}, options);
  }
  const double after = *evaluate_loss(model, val.get(), c10::kCPU, {}, evaluate);
  EXPECT_LT(after, 0.5 * before) << "before " << before << ", after " << after << ", last train " << last;

  // 5 batches per epoch: steps 00000, 00002, 00004 logged; validation after step 4 and at the end.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("[epoch 1] step 00000  loss=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("  buttons="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" | metric/noop_rate="), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("[epoch 1] step 00002  loss=", 0), 0u) << lines[1];
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.rfind("[epoch 1] step 00004  val_loss=", 0) == 0;
            }), lines.end());
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.rfind("[epoch 1] train done  avg_loss=", 0) == 0 && l.find("  time=") != std::string::npos;
            }), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[epoch 1 final validation] started: 3 validation batches."),
            lines.end());
  ASSERT_GE(validations.size(), 2u);
  EXPECT_EQ(validations[0], (std::pair<std::int64_t, std::int64_t>{4, 5}));
  EXPECT_EQ(validations[1], (std::pair<std::int64_t, std::int64_t>{5, 5}));
}

TEST_F(EpochTest, ValidationSkipsWithoutBatchesAndRestoresTrainingModeOnError) {
  TransformerPolicyModel model = build_policy_model(tiny_config(), keybinds());
  std::vector<std::string> lines;
  EvaluateOptions options;
  options.label = "initial validation";
  options.status = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_FALSE(evaluate_loss(model, nullptr, c10::kCPU, {}, options));
  auto val = loader(4);
  options.max_batches = 0;
  EXPECT_FALSE(evaluate_loss(model, val.get(), c10::kCPU, {}, options));
  EXPECT_EQ(lines, (std::vector<std::string>{"[initial validation] skipped: no validation batches.",
                                             "[initial validation] skipped: max_batches=0."}));
  options.max_batches.reset();
  options.control = [](std::optional<bool>) { throw std::runtime_error("stop"); };
  model->train();
  EXPECT_THROW(evaluate_loss(model, val.get(), c10::kCPU, {}, options), std::runtime_error);
  EXPECT_TRUE(model->is_training());
}

TEST_F(EpochTest, AResumedRunReachesTheSameParametersAsAnUninterruptedOne) {
  ModelConfig config = tiny_config();
  config.dropout = 0.0;  // dropout would draw from the generator, whose state a checkpoint does not carry
  EpochOptions options;
  options.log_interval = 0;
  options.status = [](const std::string&) {};
  const auto adamw = [](TransformerPolicyModel& model) {
    return torch::optim::AdamW(model->parameters(), torch::optim::AdamWOptions(2e-3).weight_decay(0.01));
  };

  // Uninterrupted: three epochs.
  torch::manual_seed(11);
  TransformerPolicyModel straight = build_policy_model(config, keybinds());
  auto straight_optimizer = adamw(straight);
  auto batches = loader(4);
  for (int epoch = 1; epoch <= 3; ++epoch) train_one_epoch(straight, *batches, straight_optimizer, c10::kCPU, {}, options);

  // One epoch, a checkpoint, then a fresh process state: another initialisation restored from the
  // file through the safe loader, and two more epochs.
  torch::manual_seed(11);
  TransformerPolicyModel first = build_policy_model(config, keybinds());
  auto first_optimizer = adamw(first);
  const double loss = train_one_epoch(first, *batches, first_optimizer, c10::kCPU, {}, options);
  const fs::path checkpoint = dir_ / "epoch_001.pt";
  save_checkpoint(checkpoint, *first, first_optimizer, 1, loss, Json{{"model_version", "v1"}}, nullptr, std::nullopt,
                  "epoch", std::nullopt, std::nullopt, std::nullopt, [](const std::string&) {});
  const io::ArchiveValue payload = io::safe_load_checkpoint(checkpoint);
  torch::manual_seed(12345);
  TransformerPolicyModel resumed = build_policy_model(config, keybinds());
  auto resumed_optimizer = adamw(resumed);
  restore_model_state(*resumed, payload.as_dict().at("model_state"));
  restore_optimizer_state(resumed_optimizer, *resumed, payload.as_dict().at("optimizer_state"));
  for (int epoch = 2; epoch <= 3; ++epoch) train_one_epoch(resumed, *batches, resumed_optimizer, c10::kCPU, {}, options);

  const auto a = straight->named_parameters();
  const auto b = resumed->named_parameters();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(at::allclose(a[i].value(), b[i].value(), 1e-5, 1e-6)) << a[i].key();
  }
}

}  // namespace
}  // namespace ldv::models::v1
