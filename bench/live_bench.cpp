// Live play per frame on this machine: grab -> features -> policy -> executed input, against the
// test game on a private X display, with a model of the given tier at context 16 (random weights:
// speed does not depend on the values).
//
//   ldv_live_bench [--tier tiny_zelvik] [--seconds 20] [--threads 2]
//                  [--backbone-precision fp32|bf16|auto|both]
//
// The loop has no rate limit of its own, so the frame rate it reaches is the highest it can
// sustain without skipping frames. --backbone-precision auto (or both) plays once in each
// precision, one after the other against the same game, and prints them side by side with what
// the start-up choice picks here (default: fp32 only).
#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include <unistd.h>

#include "bench/bench_host.h"
#include "bench/bench_support.h"
#include "common/json.h"
#include "models/v1/features/backbone_precision.h"
#include "models/v1/features/frozen_feature_extractor.h"
#include "models/v1/features/model_fetch.h"
#include "models/v1/features/torch_runtime.h"
#include "models/v1/features/vit_backbone.h"
#include "models/v1/inference/live_runtime.h"
#include "models/v1/model/policy_model.h"
#include "models/v1/tiers/tiers.h"
#include "models/v1/training/loop/checkpoint_writer.h"
#include "recorder/keybinds_io.h"
#include "runtime/live/live_loop.h"
#include "tests/support/test_game_process.h"
#include "tests/support/x_display.h"

namespace fs = std::filesystem;
using namespace ldv;
using namespace ldv::models::v1;

namespace {



Json keybinds_json() {
  return Json::parse(R"([{"section_name": "Move", "keys": [
      {"name": "Right", "type": "keyboard", "code": {"vk": 100, "label": "d", "platform": "linux"}},
      {"name": "Left", "type": "keyboard", "code": {"vk": 97, "label": "a", "platform": "linux"}}]}])");
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  ensure_passive_omp_wait(argv);
  std::string tier = "tiny_zelvik";
  double seconds = 20;
  int threads = 2;
  std::string precision_arg = "fp32";
  for (int i = 1; i < argc; ++i) {
    auto next = [&] { return i + 1 < argc ? argv[++i] : "0"; };
    if (!std::strcmp(argv[i], "--tier")) tier = next();
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(next());
    else if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(next());
    else if (!std::strcmp(argv[i], "--backbone-precision")) precision_arg = next();
  }
  const bool both = precision_arg == "both" || precision_arg == "auto";
  const std::optional<BackbonePrecisionSetting> setting =
      both ? std::optional(BackbonePrecisionSetting::Auto) : parse_backbone_precision(precision_arg);
  if (!setting) {
    std::fprintf(stderr, "--backbone-precision expects fp32, bf16, auto or both\n");
    return 2;
  }
  prepare_torch_runtime();
  at::set_num_threads(threads);
  std::printf("cpu: %s\n", ldv::bench::cpu_description().c_str());
  const fs::path root = fs::temp_directory_path() / ("ldv_live_bench_" + std::to_string(::getpid()));
  fs::create_directories(root);

  // A saved model of the tier at context 16 with random weights.
  const recorder::KeybindList keybinds = recorder::deserialize_keybinds(keybinds_json());
  Json model_json = resolve_tier_config(tier).at("model");
  model_json["max_seq_len"] = std::max<std::int64_t>(16, model_json["max_seq_len"].get<std::int64_t>());
  model_json["capability_feature_dim"] = 1;
  const ModelConfig model_config = ModelConfig::from_mapping(model_json);
  TransformerPolicyModel model = build_policy_model(model_config, keybinds);
  const Json config = {{"model_version", "v1"},
                       {"data", {{"context_len", 16}, {"use_temporal_features", true}}},
                       {"model", model_config.to_json()},
                       {"keybinds", keybinds_json()}};
  const fs::path checkpoint = root / "model.pt";
  save_model_artifact(checkpoint, *model, config, Json::object(), [](const std::string&) {});
  ldv::bench::write_random_backbone_files(root);

  test::XDisplay& display = test::XDisplay::shared();
  if (!display.ok()) {
    std::fprintf(stderr, "no X display: %s\n", display.error().c_str());
    return 1;
  }
  ::setenv("DISPLAY", display.name().c_str(), 1);
  test::TestGameOptions game_options;
  game_options.challenge = 1.5;
  test::TestGameProcess game(display, root / "game.log", game_options);
  if (!game.ready()) {
    std::fprintf(stderr, "the test game did not come up\n");
    return 1;
  }

  LiveRuntimeOptions options;
  options.make_extractor = [&](const std::function<void(const std::string&)>&) {
    return std::make_unique<FrozenFeatureExtractor>(FeatureModelFiles{root / "config.json", root / "model.safetensors"});
  };
  options.backbone_precision = *setting;
  options.status = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
  auto live = LiveInferenceRuntime::from_checkpoint(checkpoint, keybinds, c10::kCPU, options);
  std::printf("start-up choice: %s\n", live->feature_precision().status_text().c_str());
  std::vector<BackbonePrecision> precisions;
  if (both) precisions = {BackbonePrecision::Fp32, BackbonePrecision::Bf16};
  else precisions = {live->feature_precision().precision};
  std::map<BackbonePrecision, std::pair<double, double>> summary;  // fps, feature median ms
  for (const BackbonePrecision precision : precisions) {
    live->feature_extractor().backbone().set_precision(precision, true);
    live->reset_history();
    std::vector<double> grab, predict, execute, total, features;
    // The same extractor call the runtime makes, timed, to split the prediction into its backbone
    // and policy parts.
    live->feature_function = [&](const ldv::image::Image& frame) {
      const auto start = std::chrono::steady_clock::now();
      FrozenFeatureExtractor& extractor = live->feature_extractor();
      at::Tensor feature = extractor(extractor.transforms(frame).unsqueeze(0));
      features.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      return feature;
    };
    runtime::LiveLoopOptions loop_options;
    loop_options.window_id = game.window_id();
    loop_options.window_label = "test game";
    loop_options.countdown_s = 0;
    loop_options.max_duration_s = seconds;
    loop_options.diagnostics = [](const std::string&) {};
    loop_options.frame_timing = [&](double g, double p, double e) {
      grab.push_back(g);
      predict.push_back(p);
      execute.push_back(e);
      total.push_back(g + p + e);
    };
    runtime::LiveLoop loop(*live, loop_options);
    const runtime::LiveLoopResult result = loop.run();

    // The preflight frame went through the extractor before the timed frames: drop it so that
    // features and predictions pair up frame by frame.
    if (features.size() > predict.size()) {
      features.erase(features.begin(), features.begin() + static_cast<std::ptrdiff_t>(features.size() - predict.size()));
    }
    std::printf("backbone %s: tier %s, context 16, %d threads, %.0f s on a 320x240 window\n", precision_name(precision),
                tier.c_str(), threads, seconds);
    std::printf("frames %lld, %.1f fps sustained (no rate limit: every iteration is one frame)\n",
                static_cast<long long>(result.frames), static_cast<double>(result.frames) / result.seconds);
    std::printf("%-28s %8s %8s %8s\n", "stage (ms)", "median", "p90", "p99");
    const auto row = [](const char* name, const std::vector<double>& v) {
      std::printf("%-28s %8.1f %8.1f %8.1f\n", name, percentile(v, 0.5), percentile(v, 0.9), percentile(v, 0.99));
    };
    row("grab", grab);
    row("features + policy", predict);
    row("  of which features", features);
    std::vector<double> rest(predict.size());
    for (std::size_t i = 0; i < predict.size() && i < features.size(); ++i) rest[i] = predict[i] - features[i];
    row("  of which policy + resize", rest);
    row("execute (input sent)", execute);
    row("grab -> input, per frame", total);
    summary[precision] = {static_cast<double>(result.frames) / result.seconds, percentile(features, 0.5)};
    live->feature_function = nullptr;  // it refers to this round's timings
  }
  if (summary.size() > 1) {
    std::printf("side by side: fp32 %.1f fps (features %.1f ms) | bf16 %.1f fps (features %.1f ms)\n",
                summary[BackbonePrecision::Fp32].first, summary[BackbonePrecision::Fp32].second,
                summary[BackbonePrecision::Bf16].first, summary[BackbonePrecision::Bf16].second);
  }
  fs::remove_all(root);
  return 0;
}
