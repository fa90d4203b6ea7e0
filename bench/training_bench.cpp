// Policy network cost on the CPU: training steps/s and peak memory for every tier at its context
// length (batch 16, the default training batch), and forward_last_step latency at context 16
// (what live play pays per frame on top of the backbone).
//
//   ldv_training_bench [--threads N] [--steps N] [--batch N] [--tiers nano_zelvik,tiny_zelvik,...]
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/optim/adamw.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/features/torch_runtime.h"
#include "models/v1/model/policy_model.h"
#include "models/v1/tiers/tiers.h"
#include "models/v1/training/loop/losses.h"

using namespace ldv::models::v1;

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Peak resident memory since the last reset, in MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<SectionTargetTensors> random_targets(std::int64_t batch, std::int64_t frames) {
  SectionTargetTensors move;
  move.name = "Move";
  move.state = at::randint(0, 2, {batch, frames, 2}).to(at::kFloat);
  SectionTargetTensors aim;
  aim.name = "Aim";
  aim.kind = ldv::recorder::SectionKind::mouse_delta;
  aim.nx = at::rand({batch, frames}) * 2 - 1;
  aim.ny = at::rand({batch, frames}) * 2 - 1;
  aim.move = at::randint(0, 2, {batch, frames}).to(at::kFloat);
  return {move, aim};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  ldv::models::v1::ensure_passive_omp_wait(argv);
  int threads = 2;
  int steps = 5;
  std::int64_t batch = 16;
  std::vector<std::string> tiers = available_tier_ids();
  for (int i = 1; i < argc; ++i) {
    auto next = [&] { return i + 1 < argc ? argv[++i] : "0"; };
    if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(next());
    else if (!std::strcmp(argv[i], "--steps")) steps = std::atoi(next());
    else if (!std::strcmp(argv[i], "--batch")) batch = std::atoll(next());
    else if (!std::strcmp(argv[i], "--tiers")) {
      tiers.clear();
      std::string list = next();
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        tiers.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    }
  }
  prepare_torch_runtime();
  at::set_num_threads(threads);
  std::printf("threads %d, batch %lld, %d timed steps per tier\n", threads, static_cast<long long>(batch), steps);
  std::printf("%-14s %5s %8s %8s %10s %12s\n", "tier", "ctx", "params", "step ms", "steps/s", "peak MiB");
  for (const std::string& tier : tiers) {
    const ldv::Json config = resolve_tier_config(tier);
    ModelConfig model_config = ModelConfig::from_mapping(config.at("model"));
    model_config.capability_feature_dim = 2;
    const std::int64_t context = config.at("data").at("context_len").get<std::int64_t>();
    torch::manual_seed(0);
    reset_peak_rss();
    TransformerPolicyModel model = build_policy_model(model_config, ldv::bench::move_and_aim_keybinds());
    std::int64_t params = 0;
    for (const auto& p : model->parameters()) params += p.numel();
    torch::optim::AdamW optimizer(model->parameters(), torch::optim::AdamWOptions(3e-4));
    const at::Tensor features = at::randn({batch, context, FEATURE_DIM});
    const at::Tensor mask = at::ones({batch, context}, at::kLong);
    const at::Tensor temporal = at::rand({batch, context, model_config.temporal_feature_dim});
    const at::Tensor caps = at::ones({batch, context, 2});
    const auto targets = random_targets(batch, context);
    std::vector<double> times;
    for (int s = 0; s < steps + 1; ++s) {
      const double start = now_ms();
      const PolicyOutputs out = model->forward(features, mask, temporal, caps);
      const LossResult loss = compute_loss(out, targets, mask, {}, "last_step", {}, 1.0);
      optimizer.zero_grad();
      loss.loss.backward();
      optimizer.step();
      if (s > 0) times.push_back(now_ms() - start);  // the first step warms the allocator
    }
    const double step_ms = median(times);
    std::printf("%-14s %5lld %7.2fM %8.0f %10.2f %12.0f\n", tier.c_str(), static_cast<long long>(context),
                params / 1e6, step_ms, 1000.0 / step_ms, peak_rss_mib());
    std::fflush(stdout);
  }

  // Live play: one window of 16 frames, the last frame's outputs.
  for (const std::string& tier : {std::string("nano_zelvik"), std::string("micro_zelvik"), std::string("tiny_zelvik")}) {
    ModelConfig model_config = ModelConfig::from_mapping(resolve_tier_config(tier).at("model"));
    model_config.max_seq_len = std::max<std::int64_t>(model_config.max_seq_len, 16);
    TransformerPolicyModel model = build_policy_model(model_config, ldv::bench::move_and_aim_keybinds());
    model->eval();
    c10::InferenceMode inference;
    const at::Tensor features = at::randn({1, 16, FEATURE_DIM});
    const at::Tensor mask = at::ones({1, 16}, at::kLong);
    const at::Tensor temporal = at::rand({1, 16, model_config.temporal_feature_dim});
    std::vector<double> times;
    for (int i = 0; i < 40; ++i) {
      const double start = now_ms();
      (void)model->forward_last_step(features, mask, temporal);
      if (i >= 5) times.push_back(now_ms() - start);
    }
    std::printf("forward_last_step %-12s context 16: median %.1f ms, p90 %.1f ms\n", tier.c_str(), median(times),
                percentile(times, 0.9));
  }
  return 0;
}
