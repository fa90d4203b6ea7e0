// The optimizer and its cosine schedule, and putting the optimizer's state back through a
// checkpoint archive so that a resumed run continues bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include <torch/torch.h>

#include "common/errors.h"
#include "models/io/archive.h"
#include "models/io/checkpoint_reader.h"
#include "models/v1/training/loop/checkpoint_writer.h"
#include "models/v1/training/loop/model_state.h"
#include "models/v1/training/loop/optimizer.h"
#include "models/v1/training/loop/optimizer_state.h"
#include "tests/models/v1/training/training_test_support.h"

namespace ldv::models::v1 {
namespace {

using test::TinyNet;

TrainingConfig config_with(double learning_rate, double weight_decay, std::int64_t epochs) {
  TrainingConfig config;
  config.training.learning_rate = learning_rate;
  config.training.weight_decay = weight_decay;
  config.training.epochs = epochs;
  return config;
}

TEST(BuildOptimizer, OneAdamWGroupOverEveryParameter) {
  TinyNet net;
  const auto optimizer = build_optimizer(config_with(0.002, 0.03, 5), net);
  ASSERT_EQ(optimizer->param_groups().size(), 1u);
  const auto& group = optimizer->param_groups()[0];
  EXPECT_EQ(group.params().size(), net.parameters().size());
  const auto& options = static_cast<const torch::optim::AdamWOptions&>(group.options());
  EXPECT_DOUBLE_EQ(options.lr(), 0.002);
  EXPECT_DOUBLE_EQ(options.weight_decay(), 0.03);
  EXPECT_DOUBLE_EQ(std::get<0>(options.betas()), 0.9);
  EXPECT_DOUBLE_EQ(std::get<1>(options.betas()), 0.999);
  EXPECT_DOUBLE_EQ(options.eps(), 1e-8);
  EXPECT_FALSE(options.amsgrad());
}

double group_lr(const torch::optim::Optimizer& optimizer) {
  return optimizer.param_groups()[0].options().get_lr();
}

TEST(CosineSchedule, SingleEpochEndsAtTheFloor) {
  TinyNet net;
  const auto optimizer = build_optimizer(config_with(0.001, 0.0, 1), net);
  CosineSchedule schedule(*optimizer, 1);
  EXPECT_EQ(schedule.period(), 1);
  schedule.step();
  EXPECT_DOUBLE_EQ(group_lr(*optimizer), 0.00005);
  EXPECT_EQ(schedule.last_epoch(), 1);
}

TEST(CosineSchedule, FourEpochs) {
  TinyNet net;
  const auto optimizer = build_optimizer(config_with(0.001, 0.0, 4), net);
  CosineSchedule schedule(*optimizer, 4);
  EXPECT_DOUBLE_EQ(group_lr(*optimizer), 0.001);  // no warm-up: the first epoch runs at the full rate
  const double after_step[] = {0.0008608757210636101, 0.000525, 0.00018912427893638995, 0.00005};
  for (double expected : after_step) {
    schedule.step();
    EXPECT_NEAR(group_lr(*optimizer), expected, 1e-15);
  }
}

TEST(CosineSchedule, ZeroEpochsUsesPeriodOne) {
  TinyNet net;
  const auto optimizer = build_optimizer(config_with(0.01, 0.0, 0), net);
  CosineSchedule schedule(*optimizer, 0);
  schedule.step();
  EXPECT_DOUBLE_EQ(group_lr(*optimizer), 0.0005);
}

TEST(CosineSchedule, StateRestoresTheRateAndContinues) {
  TinyNet net;
  const auto optimizer = build_optimizer(config_with(0.001, 0.0, 4), net);
  CosineSchedule schedule(*optimizer, 4);
  schedule.step();
  schedule.step();
  const auto saved = io::archive_from_bytes(io::archive_to_bytes(schedule.state()));

  TinyNet other;
  const auto fresh = build_optimizer(config_with(0.001, 0.0, 4), other);
  CosineSchedule resumed(*fresh, 4);
  resumed.restore(saved);
  EXPECT_EQ(resumed.last_epoch(), 2);
  EXPECT_DOUBLE_EQ(group_lr(*fresh), 0.000525);
  resumed.step();
  EXPECT_NEAR(group_lr(*fresh), 0.00018912427893638995, 1e-15);

  io::ArchiveDict broken = saved.as_dict();
  broken.set("base_lrs", io::ArchiveList{0.001, 0.001});
  EXPECT_THROW(resumed.restore(broken), ValueError);
  broken.erase("base_lrs");
  EXPECT_THROW(resumed.restore(broken), ValueError);
  EXPECT_THROW(resumed.restore(io::ArchiveValue("nope")), ValueError);
  EXPECT_EQ(resumed.last_epoch(), 3);  // refused states change nothing
}

// A short training run over fixed data: two steps per epoch, a schedule step after each epoch,
// gradient clipping as the training loop does it.
struct TrainingRun {
  explicit TrainingRun(std::uint64_t init_seed) {
    torch::manual_seed(init_seed);
    net = std::make_shared<TinyNet>();
    config = config_with(0.05, 0.01, 3);
    optimizer = build_optimizer(config, *net);
    schedule = std::make_unique<CosineSchedule>(*optimizer, config.training.epochs);
  }

  void train(int from_step, int to_step) {
    for (int step = from_step; step < to_step; ++step) {
      auto generator = at::make_generator<at::CPUGeneratorImpl>(1000 + step);
      const auto x = torch::randn({8, 4}, generator);
      const auto y = torch::randn({8, 2}, generator);
      optimizer->zero_grad();
      const auto loss = (net->forward(x) - y).pow(2).mean();
      loss.backward();
      torch::nn::utils::clip_grad_norm_(net->parameters(), 1.0);
      optimizer->step();
      if ((step + 1) % 2 == 0) schedule->step();
    }
  }

  std::shared_ptr<TinyNet> net;
  TrainingConfig config;
  std::unique_ptr<torch::optim::AdamW> optimizer;
  std::unique_ptr<CosineSchedule> schedule;
};

void expect_same_tensors(TinyNet& a, TinyNet& b, bool same) {
  const auto left = model_state_to_archive(a);
  const auto right = model_state_to_archive(b);
  bool all_equal = true;
  for (const auto& [key, value] : left) all_equal = all_equal && torch::equal(value.as_tensor(), right.at(key).as_tensor());
  EXPECT_EQ(all_equal, same);
}

class OptimizerResume : public test::ScratchDir {};

TEST_F(OptimizerResume, ResumedRunIsBitIdentical) {
  TrainingRun straight(1);
  straight.train(0, 6);

  TrainingRun first(1);
  first.train(0, 3);
  const auto file = path("checkpoints/manual_step.pt");
  save_checkpoint(file, *first.net, *first.optimizer, 1, 0.5, Json::object(), first.schedule.get(), std::nullopt,
                  "manual", 2, 3, 6);

  const auto payload = io::safe_load_checkpoint(file).as_dict();
  TrainingRun resumed(77);  // different initial weights: everything must come from the archive
  restore_model_state(*resumed.net, payload.at("model_state"));
  restore_optimizer_state(*resumed.optimizer, *resumed.net, payload.at("optimizer_state"));
  resumed.schedule->restore(payload.at("scheduler_state"));
  resumed.train(3, 6);
  expect_same_tensors(*straight.net, *resumed.net, true);
  EXPECT_EQ(group_lr(*straight.optimizer), group_lr(*resumed.optimizer));

  // The moments matter: the same resume with a fresh optimizer drifts away.
  TrainingRun fresh_optimizer(77);
  restore_model_state(*fresh_optimizer.net, payload.at("model_state"));
  fresh_optimizer.schedule->restore(payload.at("scheduler_state"));
  fresh_optimizer.train(3, 6);
  expect_same_tensors(*straight.net, *fresh_optimizer.net, false);
}

TEST(OptimizerState, LayoutFollowsNamedParameters) {
  TrainingRun run(3);
  run.train(0, 1);
  const auto state = optimizer_state_to_archive(*run.optimizer, *run.net);
  const auto& groups = state.as_dict().at("param_groups").as_list();
  ASSERT_EQ(groups.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : groups[0].as_dict()) keys.push_back(io::key_text(key));
  EXPECT_EQ(keys, (std::vector<std::string>{"'lr'", "'betas'", "'eps'", "'weight_decay'", "'amsgrad'", "'maximize'",
                                            "'foreach'", "'capturable'", "'differentiable'", "'fused'", "'params'"}));
  const auto& group = groups[0].as_dict();
  EXPECT_TRUE(group.at("betas").is_tuple());
  EXPECT_TRUE(group.at("foreach").is_none());
  // named_parameters(): unused, hidden.weight, hidden.bias, head.weight, head.bias.
  EXPECT_EQ(group.at("params"), io::ArchiveValue(io::ArchiveList{0, 1, 2, 3, 4}));

  // The unused parameter never had a gradient, so it has no state.
  const auto& per_param = state.as_dict().at("state").as_dict();
  std::vector<std::string> indices;
  for (const auto& [key, value] : per_param) indices.push_back(io::key_text(key));
  EXPECT_EQ(indices, (std::vector<std::string>{"1", "2", "3", "4"}));
  const auto& head_weight = per_param.at(std::int64_t{3}).as_dict();
  const auto& step = head_weight.at("step").as_tensor();
  EXPECT_EQ(step.scalar_type(), at::kFloat);
  EXPECT_EQ(step.dim(), 0);
  EXPECT_EQ(step.item<float>(), 1.0f);
  EXPECT_EQ(head_weight.at("exp_avg").as_tensor().sizes(), run.net->head->weight.sizes());
}

TEST(OptimizerState, UnfitStatesAreRefusedAndChangeNothing) {
  TrainingRun source(3);
  source.train(0, 2);
  const auto good = optimizer_state_to_archive(*source.optimizer, *source.net);

  struct Case {
    const char* what;
    std::function<void(io::ArchiveDict&)> damage;
  };
  const Case cases[] = {
      {"no state", [](io::ArchiveDict& s) { s.erase("state"); }},
      {"two groups", [](io::ArchiveDict& s) { s.at("param_groups").as_list().push_back(s.at("param_groups").as_list()[0]); }},
      {"missing lr", [](io::ArchiveDict& s) { s.at("param_groups").as_list()[0].as_dict().erase("lr"); }},
      {"fewer params", [](io::ArchiveDict& s) { s.at("param_groups").as_list()[0].as_dict().set("params", io::ArchiveList{0, 1}); }},
      {"reordered params", [](io::ArchiveDict& s) { s.at("param_groups").as_list()[0].as_dict().set("params", io::ArchiveList{1, 0, 2, 3, 4}); }},
      {"index out of range", [](io::ArchiveDict& s) { s.at("state").as_dict().set(std::int64_t{9}, s.at("state").as_dict().at(std::int64_t{1})); }},
      {"wrong shape", [](io::ArchiveDict& s) { s.at("state").as_dict().at(std::int64_t{1}).as_dict().set("exp_avg", at::zeros({2, 2})); }},
      {"no step", [](io::ArchiveDict& s) { s.at("state").as_dict().at(std::int64_t{2}).as_dict().erase("step"); }},
      {"string key", [](io::ArchiveDict& s) { s.at("state").as_dict().set("hidden.weight", io::ArchiveDict{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    io::ArchiveValue damaged = io::archive_from_bytes(io::archive_to_bytes(good));
    c.damage(damaged.as_dict());
    TrainingRun target(5);
    target.train(0, 1);
    const auto before = io::archive_to_bytes(optimizer_state_to_archive(*target.optimizer, *target.net));
    EXPECT_THROW(restore_optimizer_state(*target.optimizer, *target.net, damaged), ValueError);
    EXPECT_EQ(io::archive_to_bytes(optimizer_state_to_archive(*target.optimizer, *target.net)), before);
  }
  TrainingRun target(5);
  EXPECT_THROW(restore_optimizer_state(*target.optimizer, *target.net, io::ArchiveValue(3)), ValueError);
}

TEST(ModelState, RestoreIsStrict) {
  TinyNet source;
  const auto state = model_state_to_archive(source);
  TinyNet target;
  restore_model_state(target, state);
  expect_same_tensors(source, target, true);

  io::ArchiveDict missing = state;
  missing.erase("head.bias");
  missing.set("extra", at::zeros({1}));
  try {
    restore_model_state(target, missing);
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Model state does not match the model. Missing: 'head.bias'. Unexpected: 'extra'.");
  }
  io::ArchiveDict reshaped = state;
  reshaped.set("head.bias", at::zeros({3}));
  EXPECT_THROW(restore_model_state(target, reshaped), ValueError);
}

}  // namespace
}  // namespace ldv::models::v1
