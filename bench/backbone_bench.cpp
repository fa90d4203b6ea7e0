// Visual backbone throughput next to the machine's fp32 matrix-product throughput.
//
//   ldv_backbone_bench [--threads N] [--iters N] [--weights model.safetensors]
//                      [--fused-attention] [--no-malloc-tuning] [--head-groups N] [--compare-groups]
//
// Without --weights the cached Hub copy is used when present, else random weights of the same
// layout (speed does not depend on the values). The backbone costs about 4.7 GMAC (9.4 GFLOP) per
// 224 x 224 image; "efficiency" is the backbone's achieved GFLOP/s over the matmul probe's.
#include <ATen/Parallel.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/randn.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_support.h"
#include "common/json.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/features/frozen_feature_extractor.h"
#include "models/v1/features/hub_cache.h"
#include "models/v1/features/torch_runtime.h"
#include "models/v1/features/vit_backbone.h"

namespace fs = std::filesystem;
using namespace ldv::models::v1;

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of the whole process: with one thread it is the run's cost without the time spent
// waiting for a core, a fair figure on a machine that other work shares.
double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Backbone multiply-accumulates for one image of `tokens` tokens (patch embedding included).
double backbone_gflop(std::int64_t patches) {
  const double t = static_cast<double>(patches + VIT_PREFIX_TOKENS), d = VIT_EMBED_DIM;
  const double per_block = t * d * 3 * d + t * d * d + 2 * t * d * VIT_MLP_DIM + 2 * VIT_HEADS * t * t * VIT_HEAD_DIM;
  const double macs = VIT_DEPTH * per_block + static_cast<double>(patches) * 768 * d;
  return 2 * macs / 1e9;
}


double matmul_probe_gflops() {
  // Shapes of the backbone's own products at batch 8 (1608 tokens), plus a square one.
  const std::vector<std::array<std::int64_t, 3>> shapes{{1608, 384, 1536}, {1608, 1536, 384}, {1608, 384, 1152}, {1024, 1024, 1024}};
  double best = 0;
  for (const auto& [m, k, n] : shapes) {
    const at::Tensor a = at::randn({m, k}), b = at::randn({k, n});
    for (int i = 0; i < 3; ++i) (void)at::mm(a, b);
    std::vector<double> runs;
    for (int i = 0; i < 15; ++i) {
      const double start = now_ms();
      (void)at::mm(a, b);
      runs.push_back(now_ms() - start);
    }
    // Best run: the probe states what the machine can do, comparable with the backbone's best.
    const double gflops = 2.0 * m * k * n / 1e9 / (*std::min_element(runs.begin(), runs.end()) / 1e3);
    std::printf("  matmul %5lld x %4lld x %4lld: %6.1f GFLOP/s\n", static_cast<long long>(m), static_cast<long long>(k),
                static_cast<long long>(n), gflops);
    best = std::max(best, gflops);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  ldv::models::v1::ensure_passive_omp_wait(argv);
  int threads = 2, iters = 20;
  fs::path weights;
  bool fused_attention = false, malloc_tuning = true, compare_groups = false;
  int head_groups = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (arg == "--iters" && i + 1 < argc) iters = std::atoi(argv[++i]);
    else if (arg == "--weights" && i + 1 < argc) weights = argv[++i];
    else if (arg == "--fused-attention") fused_attention = true;
    else if (arg == "--no-malloc-tuning") malloc_tuning = false;
    else if (arg == "--head-groups" && i + 1 < argc) head_groups = std::atoi(argv[++i]);
    else if (arg == "--compare-groups") compare_groups = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (malloc_tuning) prepare_torch_runtime();
  at::set_num_threads(threads);
  std::printf("threads: %d, attention: %s, allocator tuning: %s, reference BLAS: %s\n", at::get_num_threads(),
              fused_attention ? "fused" : "explicit", malloc_tuning ? "on" : "off",
              uses_reference_blas(loaded_shared_objects()) ? "YES (slow)" : "no");

  fs::path temp;
  if (weights.empty()) {
    if (auto cached = try_load_from_hub_cache(std::string(FEATURE_REPO_ID), std::string(FEATURE_WEIGHTS_FILENAME))) {
      weights = *cached;
    } else {
      temp = fs::temp_directory_path() / ("ldv_backbone_bench_" + std::to_string(::getpid()));
      fs::create_directories(temp);
      weights = temp / "model.safetensors";
      ldv::bench::write_random_weights(weights);
    }
  }
  std::printf("weights: %s\n", weights.c_str());
  DinoV3Backbone backbone = DinoV3Backbone::load(weights);
  if (fused_attention) backbone.set_attention(DinoV3Backbone::Attention::Fused);
  if (head_groups > 0) backbone.set_head_groups(head_groups);
  std::printf("head groups: %d\n", backbone.head_groups());
  if (compare_groups) {
    // Grouped heads against whole-pool kernels, alternating image by image so that both see the
    // same machine.
    const at::Tensor input = at::randn({1, 3, 224, 224});
    c10::InferenceMode inference;
    std::vector<double> grouped, whole;
    for (int i = 0; i < iters + 3; ++i) {
      for (int pass = 0; pass < 2; ++pass) {
        backbone.set_head_groups(pass == 0 ? std::nullopt : std::optional<int>(1));
        const double start = now_ms();
        (void)backbone.forward_features(input);
        if (i >= 3) (pass == 0 ? grouped : whole).push_back(now_ms() - start);
      }
    }
    backbone.set_head_groups(std::nullopt);
    std::printf("batch 1, alternating: grouped heads median %.1f ms best %.1f ms | whole-pool kernels median %.1f ms "
                "best %.1f ms\n",
                median(grouped), *std::min_element(grouped.begin(), grouped.end()), median(whole),
                *std::min_element(whole.begin(), whole.end()));
  }

  std::printf("matmul probe (fp32):\n");
  const double probe = matmul_probe_gflops();
  std::printf("  best: %.1f GFLOP/s\n", probe);

  const double gflop = backbone_gflop(196);
  std::printf("backbone 224x224 (%.2f GFLOP per image):\n", gflop);
  for (int batch : {1, 8}) {
    const at::Tensor input = at::randn({batch, 3, 224, 224});
    c10::InferenceMode inference;
    for (int i = 0; i < 3; ++i) (void)backbone.forward_features(input);
    std::vector<double> runs, cpu_runs;
    const int count = batch == 1 ? iters : std::max(3, iters / 4);
    for (int i = 0; i < count; ++i) {
      const double start = now_ms(), cpu_start = cpu_ms();
      (void)backbone.forward_features(input);
      runs.push_back(now_ms() - start);
      cpu_runs.push_back(cpu_ms() - cpu_start);
    }
    // Median for the typical case, best for what the machine does when nothing else runs.
    for (const auto& [label, ms] : {std::pair{"median", median(runs)}, std::pair{"best", *std::min_element(runs.begin(), runs.end())}}) {
      const double images_per_s = batch * 1e3 / ms;
      const double achieved = images_per_s * gflop;
      std::printf("  batch %d %-6s: %7.1f ms/batch, %6.1f ms/image, %5.1f images/s, %5.1f GFLOP/s = %3.0f%% of the probe\n",
                  batch, label, ms, ms / batch, images_per_s, achieved, 100.0 * achieved / probe);
    }
    std::printf("  batch %d cpu   : %7.1f ms/batch of CPU time (median, all threads)\n", batch, median(cpu_runs));
    // Wall and CPU time side by side: when the slow runs also cost more CPU time, the machine
    // itself was slower then (shared host), not the threads waiting for each other.
    std::sort(runs.begin(), runs.end());
    std::sort(cpu_runs.begin(), cpu_runs.end());
    auto at = [](const std::vector<double>& v, double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * q))]; };
    std::printf("  batch %d spread: wall p90 %.1f, p99 %.1f, worst %.1f ms; cpu p90 %.1f, p99 %.1f ms (%zu runs)\n",
                batch, at(runs, 0.9), at(runs, 0.99), runs.back(), at(cpu_runs, 0.9), at(cpu_runs, 0.99), runs.size());
  }
  if (!temp.empty()) fs::remove_all(temp);
  return 0;
}
