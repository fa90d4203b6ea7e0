// Visual backbone throughput next to the machine's fp32 matrix-product throughput.
//
//   ldv_backbone_bench [--threads N] [--iters N] [--weights model.safetensors]
//                      [--fused-attention] [--no-malloc-tuning] [--head-groups N] [--compare-groups]
//                      [--precision fp32|bf16|auto|both]
//
// Without --weights the cached Hub copy is used when present, else random weights of the same
// layout (speed does not depend on the values). The backbone costs about 4.7 GMAC (9.4 GFLOP) per
// 224 x 224 image; "efficiency" is the backbone's achieved GFLOP/s over the matmul probe's.
// --precision auto (or both) runs float32 and bfloat16 one after the other and prints them side by
// side, with what the live runtime's start-up choice picks here; on a processor without native
// bfloat16 the emulated bf16 runs are few and batch 1 only (seconds per image).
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
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_host.h"
#include "bench/bench_support.h"
#include "common/json.h"
#include "models/v1/features/backbone_precision.h"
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
  std::string precision_arg = "fp32";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (arg == "--iters" && i + 1 < argc) iters = std::atoi(argv[++i]);
    else if (arg == "--weights" && i + 1 < argc) weights = argv[++i];
    else if (arg == "--fused-attention") fused_attention = true;
    else if (arg == "--no-malloc-tuning") malloc_tuning = false;
    else if (arg == "--head-groups" && i + 1 < argc) head_groups = std::atoi(argv[++i]);
    else if (arg == "--compare-groups") compare_groups = true;
    else if (arg == "--precision" && i + 1 < argc) precision_arg = argv[++i];
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  const bool both = precision_arg == "both" || precision_arg == "auto";
  if (!both && !parse_backbone_precision(precision_arg)) {
    std::fprintf(stderr, "--precision expects fp32, bf16, auto or both\n");
    return 2;
  }
  std::vector<BackbonePrecision> precisions;
  if (both || precision_arg == "fp32") precisions.push_back(BackbonePrecision::Fp32);
  if (both || precision_arg == "bf16") precisions.push_back(BackbonePrecision::Bf16);
  const bool native_bf16 = has_native_bf16(read_cpu_flags());
  if (malloc_tuning) prepare_torch_runtime();
  at::set_num_threads(threads);
  std::printf("cpu: %s\n", ldv::bench::cpu_description().c_str());
  std::printf("native bf16: %s\n", native_bf16 ? "yes" : "no (bf16 is emulated here)");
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
  std::printf("matmul probe (fp32):\n");
  const double probe = matmul_probe_gflops();
  std::printf("  best: %.1f GFLOP/s\n", probe);

  const double gflop = backbone_gflop(196);
  std::map<BackbonePrecision, double> batch1_images_per_s;
  std::map<BackbonePrecision, std::pair<double, double>> grouped_vs_whole;
  for (const BackbonePrecision precision : precisions) {
    backbone.set_precision(precision);
    // Emulated bfloat16 takes seconds per image: a few batch-1 runs say enough.
    const bool emulated = precision == BackbonePrecision::Bf16 && !native_bf16;
    const int runs_wanted = emulated ? std::min(iters, 3) : iters;
    const int warm_up = emulated ? 1 : 3;
    std::printf("backbone 224x224 %s (%.2f GFLOP per image)%s:\n", precision_name(precision), gflop,
                emulated ? ", emulated: batch 1 only" : "");
    if (compare_groups) {
      // Grouped heads against whole-pool kernels, alternating image by image so that both see the
      // same machine.
      const at::Tensor input = at::randn({1, 3, 224, 224});
      c10::InferenceMode inference;
      std::vector<double> grouped, whole;
      for (int i = 0; i < runs_wanted + warm_up; ++i) {
        for (int pass = 0; pass < 2; ++pass) {
          backbone.set_head_groups(pass == 0 ? std::nullopt : std::optional<int>(1));
          const double start = now_ms();
          (void)backbone.forward_features(input);
          if (i >= warm_up) (pass == 0 ? grouped : whole).push_back(now_ms() - start);
        }
      }
      backbone.set_head_groups(head_groups > 0 ? std::optional<int>(head_groups) : std::nullopt);
      std::printf("  batch 1, alternating: grouped heads median %.1f ms best %.1f ms | whole-pool kernels median %.1f ms "
                  "best %.1f ms\n",
                  median(grouped), *std::min_element(grouped.begin(), grouped.end()), median(whole),
                  *std::min_element(whole.begin(), whole.end()));
      grouped_vs_whole[precision] = {median(grouped), median(whole)};
    }
    for (int batch : {1, 8}) {
      if (emulated && batch > 1) continue;
      const at::Tensor input = at::randn({batch, 3, 224, 224});
      c10::InferenceMode inference;
      for (int i = 0; i < warm_up; ++i) (void)backbone.forward_features(input);
      std::vector<double> runs, cpu_runs;
      const int count = batch == 1 ? runs_wanted : std::max(3, runs_wanted / 4);
      for (int i = 0; i < count; ++i) {
        const double start = now_ms(), cpu_start = cpu_ms();
        (void)backbone.forward_features(input);
        runs.push_back(now_ms() - start);
        cpu_runs.push_back(cpu_ms() - cpu_start);
      }
      if (batch == 1) batch1_images_per_s[precision] = 1e3 / median(runs);
      // Median for the typical case, best for what the machine does when nothing else runs.
      for (const auto& [label, ms] : {std::pair{"median", median(runs)}, std::pair{"best", *std::min_element(runs.begin(), runs.end())}}) {
        const double images_per_s = batch * 1e3 / ms;
        const double achieved = images_per_s * gflop;
        std::printf("  batch %d %-6s: %7.1f ms/batch, %6.1f ms/image, %5.1f images/s, %5.1f GFLOP/s = %3.0f%% of the fp32 probe\n",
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
  }
  if (precisions.size() > 1) {
    std::printf("side by side, batch 1 median: fp32 %.2f images/s | bf16 %.2f images/s (bf16 %.2fx)\n",
                batch1_images_per_s[BackbonePrecision::Fp32], batch1_images_per_s[BackbonePrecision::Bf16],
                batch1_images_per_s[BackbonePrecision::Bf16] / batch1_images_per_s[BackbonePrecision::Fp32]);
    for (const auto& [precision, pair] : grouped_vs_whole) {
      std::printf("fast path %s: %s (grouped %.1f ms, whole-pool %.1f ms)\n", precision_name(precision),
                  pair.first <= pair.second ? "grouped heads" : "whole-pool kernels", pair.first, pair.second);
    }
    // What live play's start-up choice picks on this machine (its own short measurement).
    PrecisionProbe choice_probe;
    choice_probe.measure = [&backbone] { return measure_backbone_precisions(backbone); };
    const PrecisionChoice choice = choose_backbone_precision(BackbonePrecisionSetting::Auto, choice_probe);
    std::printf("auto picks: %s\n", choice.status_text().c_str());
  }
  if (!temp.empty()) fs::remove_all(temp);
  return 0;
}
