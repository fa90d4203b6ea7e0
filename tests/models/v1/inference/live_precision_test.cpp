// The live runtime's backbone number format: chosen once when the runtime is built, reported, and
// (where the processor computes bfloat16 itself) giving the same actions as float32.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "models/v1/features/backbone_precision.h"
#include "models/v1/features/vit_backbone.h"
#include "models/v1/inference/live_runtime.h"
#include "models/v1/model/policy_model.h"
#include "models/v1/training/loop/checkpoint_writer.h"
#include "recorder/keybinds_io.h"
#include "tests/models/v1/inference/inference_test_support.h"
#include "tests/support/test_game/test_game_scene.h"

namespace ldv::models::v1 {
namespace {
namespace fs = std::filesystem;

// Move: Right (d) and Left (a), the test game's keys.
Json move_keybinds_json() {
  return parse_json(R"([{"section_name": "Move", "keys": [
      {"name": "Right", "type": "keyboard", "code": {"vk": 100, "label": "d", "platform": "linux"}},
      {"name": "Left", "type": "keyboard", "code": {"vk": 97, "label": "a", "platform": "linux"}}]}])");
}

// A random backbone of the real layout (seeded) and a small policy trained on nothing, saved as
// the files a session loads.
class LivePrecisionWorld {
 public:
  LivePrecisionWorld() {
    at::manual_seed(7);
    Json header = Json::object();
    std::vector<at::Tensor> tensors;
    std::uint64_t offset = 0;
    for (const auto& [name, shape] : vit_weight_layout()) {
      at::Tensor t = at::randn(shape).mul(0.02);
      if (name.find("norm") != std::string::npos && name.find("weight") != std::string::npos) t.add_(1.0);
      if (name.find("gamma") != std::string::npos) t.abs_().add_(0.1);
      header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + t.numel() * 4}}};
      offset += static_cast<std::uint64_t>(t.numel()) * 4;
      tensors.push_back(t);
    }
    const std::string text = header.dump();
    std::ofstream out(dir_.path() / "model.safetensors", std::ios::binary);
    const std::uint64_t length = text.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << text;
    for (const auto& t : tensors) out.write(static_cast<const char*>(t.data_ptr()), t.numel() * 4);
    out.close();
    test::write_text_file(dir_.path() / "config.json",
                          R"({"architecture": "vit_small_patch16_dinov3", "pretrained_cfg": {"input_size": [3, 256, 256],
 "interpolation": "bicubic", "crop_pct": 1.0, "crop_mode": "center", "mean": [0.485, 0.456, 0.406],
 "std": [0.229, 0.224, 0.225]}})");

    keybinds_ = recorder::deserialize_keybinds(move_keybinds_json());
    ModelConfig config;
    config.d_model = 32;
    config.nhead = 2;
    config.ff_dim = 64;
    config.num_layers = 1;
    config.max_seq_len = 4;
    TransformerPolicyModel model = build_policy_model(config, keybinds_);
    const Json full = {{"model_version", "v1"},
                       {"data", {{"context_len", 4}}},
                       {"model", config.to_json()},
                       {"keybinds", move_keybinds_json()}};
    save_model_artifact(checkpoint(), *model, full, Json::object(), [](const std::string&) {});
  }

  fs::path checkpoint() const { return dir_.path() / "model.pt"; }

  std::unique_ptr<LiveInferenceRuntime> runtime(BackbonePrecisionSetting setting, const PrecisionProbe& probe = {},
                                                std::vector<std::string>* status = nullptr) const {
    LiveRuntimeOptions options;
    const fs::path dir = dir_.path();
    options.make_extractor = [dir](const std::function<void(const std::string&)>&) {
      return std::make_unique<FrozenFeatureExtractor>(FeatureModelFiles{dir / "config.json", dir / "model.safetensors"});
    };
    options.backbone_precision = setting;
    options.precision_probe = probe;
    if (status) options.status = [status](const std::string& line) { status->push_back(line); };
    return LiveInferenceRuntime::from_checkpoint(checkpoint(), keybinds_, c10::kCPU, options);
  }

 private:
  test::InferenceTempDir dir_;
  recorder::KeybindList keybinds_;
};

TEST(LivePrecision, TheRuntimeChoosesOnceAndSaysWhy) {
  const LivePrecisionWorld world;
  struct Case {
    BackbonePrecisionSetting setting;
    const char* flags;
    PrecisionTimings timings;
    const char* expected;
    BackbonePrecision precision;
    const char* timing_line;  // nullptr: no measurement
  };
  const Case cases[] = {
      {BackbonePrecisionSetting::Auto, "avx2 fma", {63, 35}, "features: fp32 (no native bf16)", BackbonePrecision::Fp32,
       nullptr},
      {BackbonePrecisionSetting::Auto, "avx512f amx_bf16", {63.04, 35.0}, "features: bf16 (native)",
       BackbonePrecision::Bf16, "Visual feature model per frame: fp32 63.0 ms, bf16 35.0 ms."},
      {BackbonePrecisionSetting::Auto, "avx512_bf16", {30, 41}, "features: fp32 (bf16 slower here)",
       BackbonePrecision::Fp32, "Visual feature model per frame: fp32 30.0 ms, bf16 41.0 ms."},
      {BackbonePrecisionSetting::Bf16, "avx2", {63, 35}, "features: bf16 (forced)", BackbonePrecision::Bf16, nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.expected);
    PrecisionProbe probe;
    probe.cpu_flags = [flags = std::string(row.flags)] {
      std::set<std::string> out;
      std::istringstream words(flags);
      for (std::string word; words >> word;) out.insert(word);
      return out;
    };
    probe.measure = [timings = row.timings] { return timings; };
    std::vector<std::string> status;
    const auto runtime = world.runtime(row.setting, probe, &status);
    EXPECT_EQ(runtime->feature_precision().status_text(), row.expected);
    // The choice is what the backbone actually runs with.
    EXPECT_EQ(runtime->feature_extractor().backbone().precision(), row.precision);
    const bool timed = std::find(status.begin(), status.end(), "Timing the visual feature model in fp32 and bf16.") !=
                       status.end();
    EXPECT_EQ(timed, row.timing_line != nullptr);
    if (row.timing_line) {
      EXPECT_NE(std::find(status.begin(), status.end(), row.timing_line), status.end());
    }
  }
}

// Frames of the test game's scene as its window shows it (320 x 240): the player walking right
// then left, the challenge target jumping between the sides, Space held now and then.
std::vector<image::Image> test_game_frames(int count) {
  namespace scene = test_game;
  const int w = scene::DEFAULT_WIDTH, h = scene::DEFAULT_HEIGHT;
  auto fill = [](image::Image& frame, int x0, int y0, int size_x, int size_y, unsigned long rgb) {
    for (int y = std::max(0, y0); y < std::min(frame.height(), y0 + size_y); ++y) {
      for (int x = std::max(0, x0); x < std::min(frame.width(), x0 + size_x); ++x) {
        std::uint8_t* p = frame.pixel(x, y);
        p[0] = static_cast<std::uint8_t>(scene::red(rgb));
        p[1] = static_cast<std::uint8_t>(scene::green(rgb));
        p[2] = static_cast<std::uint8_t>(scene::blue(rgb));
      }
    }
  };
  std::vector<image::Image> frames;
  int player_x = (w - scene::PLAYER_SIZE) / 2;
  for (int i = 0; i < count; ++i) {
    image::Image frame(w, h, image::PixelMode::Rgb);
    const bool space = i % 23 >= 18;
    fill(frame, 0, 0, w, h, space ? scene::BACKGROUND_SPACE : scene::BACKGROUND_IDLE);
    fill(frame, 0, 0, scene::MARK_SIZE, scene::MARK_SIZE, scene::MARK_TOP_LEFT);
    fill(frame, w - scene::MARK_SIZE, 0, scene::MARK_SIZE, scene::MARK_SIZE, scene::MARK_TOP_RIGHT);
    fill(frame, 0, h - scene::MARK_SIZE, scene::MARK_SIZE, scene::MARK_SIZE, scene::MARK_BOTTOM_LEFT);
    fill(frame, w - scene::MARK_SIZE, h - scene::MARK_SIZE, scene::MARK_SIZE, scene::MARK_SIZE, scene::MARK_BOTTOM_RIGHT);
    const bool target_left = (i / 15) % 2 == 0;
    fill(frame, target_left ? 24 : w - 48, h / 2 - 12, 24, 24, scene::TARGET);
    player_x += (i % 60 < 30 ? 1 : -1) * scene::PLAYER_STEP;
    fill(frame, player_x, (h - scene::PLAYER_SIZE) / 2, scene::PLAYER_SIZE, scene::PLAYER_SIZE, scene::PLAYER);
    frames.push_back(std::move(frame));
  }
  return frames;
}

TEST(LivePrecision, Bf16FeaturesGiveTheFp32ActionTokens) {
  if (!has_native_bf16(read_cpu_flags())) {
    GTEST_SKIP() << "this processor has no native bfloat16 (amx_bf16 or avx512_bf16): live play uses fp32 here, "
                    "and emulated bf16 would take seconds per frame";
  }
  const LivePrecisionWorld world;
  const auto full = world.runtime(BackbonePrecisionSetting::Fp32);
  const auto low = world.runtime(BackbonePrecisionSetting::Bf16);
  ASSERT_EQ(low->feature_extractor().backbone().precision(), BackbonePrecision::Bf16);
  const std::vector<image::Image> frames = test_game_frames(100);
  int same = 0;
  double worst_logit = 0.0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A fixed frame interval: the timing input must not differ between the two runs.
    const Json a = full->predict_action_token(frames[i], 0.5, std::nullopt, std::nullopt, 1.0 / 15);
    const Json b = low->predict_action_token(frames[i], 0.5, std::nullopt, std::nullopt, 1.0 / 15);
    // An untrained policy's logits move little from frame to frame, so the tokens alone would
    // hide a drift: the logits themselves must stay close too.
    for (const auto& [section, keys] : full->last_prediction_scores().items()) {
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (!keys[k].contains("logit")) continue;
        const double difference =
            std::abs(keys[k].at("logit").get<double>() - low->last_prediction_scores().at(section).at(k).at("logit").get<double>());
        worst_logit = std::max(worst_logit, difference);
      }
    }
    if (to_canonical_json(a) == to_canonical_json(b)) {
      ++same;
    } else {
      std::printf("frame %zu: fp32 %s (scores %s) | bf16 %s (scores %s)\n", i, to_canonical_json(a).c_str(),
                  to_canonical_json(full->last_prediction_scores()).c_str(), to_canonical_json(b).c_str(),
                  to_canonical_json(low->last_prediction_scores()).c_str());
    }
  }
  RecordProperty("same_action_frames", std::to_string(same) + "/" + std::to_string(frames.size()));
  RecordProperty("max_logit_difference", std::to_string(worst_logit));
  EXPECT_LT(worst_logit, 0.05);
  EXPECT_GE(same * 100, static_cast<int>(frames.size()) * 99) << same << " of " << frames.size() << " frames agree";
}

}  // namespace
}  // namespace ldv::models::v1
