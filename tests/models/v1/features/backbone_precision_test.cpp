// The bfloat16 backbone against the float32 one on the seeded reference weights, and the start-up
// choice between them (processor flags and a measurement, both injected).
#include <gtest/gtest.h>

#include <ATen/Parallel.h>
#include <ATen/ops/cat.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "models/v1/features/backbone_precision.h"
#include "models/v1/features/frozen_feature_extractor.h"
#include "tests/models/v1/features/features_test_support.h"
#include "tests/models/v1/features/test_weights.h"

namespace ldv::models::v1 {
namespace {

using testing::FeatureWorld;
using testing::ScopedEnv;
using testing::TempDir;

double cosine(const at::Tensor& a, const at::Tensor& b) {
  return a.mul(b).sum().item<double>() / (a.norm().item<double>() * b.norm().item<double>());
}

// Largest difference relative to the largest magnitude of the float32 feature.
double max_relative_error(const at::Tensor& reference, const at::Tensor& other) {
  return reference.sub(other).abs().max().item<double>() / reference.abs().max().item<double>();
}

// A frame with large flat areas and hard edges, like a game screen (the seeded images are noise).
image::Image blocky_image() {
  image::Image frame = testing::seeded_image(3, 224, 224);
  for (int y = 0; y < 224; ++y) {
    for (int x = 0; x < 224; ++x) {
      std::uint8_t* pixel = frame.pixel(x, y);
      const bool block = (x / 56 + y / 40) % 2 == 0;
      pixel[0] = block ? 32 : 240;
      pixel[1] = block ? 96 : 210;
      pixel[2] = block ? 160 : static_cast<std::uint8_t>(x);
    }
  }
  return frame;
}

class PrecisionAgreementTest : public testing::WarmExtractorTest {};

TEST_F(PrecisionAgreementTest, Bf16FeaturesPointWhereTheFp32FeaturesPoint) {
  const std::uint64_t seed = FeatureWorld::get().seed();
  std::vector<at::Tensor> inputs;
  for (const image::Image& frame : {testing::seeded_image(seed, 224, 224), blocky_image()}) {
    inputs.push_back(extractor_->transforms(frame).unsqueeze(0));
  }
  const at::Tensor batch = at::cat(inputs);
  DinoV3Backbone& backbone = extractor_->backbone();
  ASSERT_EQ(backbone.precision(), BackbonePrecision::Fp32);
  const at::Tensor full = (*extractor_)(batch);

  // Both CPU paths: heads in groups side by side, and whole-pool kernels.
  backbone.set_precision(BackbonePrecision::Bf16);
  const int threads = at::get_num_threads();
  at::set_num_threads(std::max(threads, 2));
  std::map<int, at::Tensor> low;
  // Emulated bfloat16 is slow on processors without it: the second path sees the first image only.
  for (int groups : {2, 1}) {
    backbone.set_head_groups(groups);
    low[groups] = (*extractor_)(groups == 2 ? batch : batch.narrow(0, 0, 1));
  }
  backbone.set_head_groups(std::nullopt);
  at::set_num_threads(threads);
  ASSERT_EQ(low[2].scalar_type(), at::kFloat);
  ASSERT_EQ(low[2].sizes(), full.sizes());

  double worst = 0.0;
  for (const auto& [groups, features] : low) {
    for (std::int64_t i = 0; i < features.size(0); ++i) {
      const double similarity = cosine(full[i], features[i]);
      const double error = max_relative_error(full[i], features[i]);
      worst = std::max(worst, error);
      std::printf("image %lld, %d head group(s): cosine %.6f, max relative error %.2e\n", static_cast<long long>(i),
                  groups, similarity, error);
      EXPECT_GE(similarity, 0.999) << "image " << i << ", " << groups << " head group(s)";
      // The products really ran in bfloat16: rounding leaves a trace.
      EXPECT_GT(error, 0.0) << "image " << i << ", " << groups << " head group(s)";
    }
  }
  RecordProperty("bf16_max_relative_error", std::to_string(worst));
  // The two paths sum the same bfloat16 products in float32.
  EXPECT_GE(cosine(low[1][0], low[2][0]), 0.99999);

  // Back to float32: exactly the float32 answer again, and the converted weights are gone.
  backbone.set_precision(BackbonePrecision::Fp32);
  EXPECT_TRUE((*extractor_)(batch).equal(full));
}

TEST(BackbonePrecisionChoice, FollowsTheFlagsTheMeasurementAndTheSetting) {
  using Setting = BackbonePrecisionSetting;
  struct Case {
    const char* flags;
    double fp32_ms;
    double bf16_ms;
    Setting setting;
    bool on_cpu;
    const char* expected;
    bool measured;
  };
  const Case cases[] = {
      {"fpu sse4_2 avx2 fma", 63, 35, Setting::Auto, true, "features: fp32 (no native bf16)", false},
      // AVX-512 without its bfloat16 extension (emulated through conversions): not native.
      {"avx2 avx512f avx512bw avx512_vbmi2 avx512_bitalg", 63, 35, Setting::Auto, true,
       "features: fp32 (no native bf16)", false},
      {"avx2 avx512f avx512_bf16", 63, 35, Setting::Auto, true, "features: bf16 (native)", true},
      {"avx512f amx_tile amx_bf16 amx_int8", 63, 22, Setting::Auto, true, "features: bf16 (native)", true},
      {"avx512f avx512_bf16", 30, 41, Setting::Auto, true, "features: fp32 (bf16 slower here)", true},
      {"avx512f avx512_bf16", 40, 40, Setting::Auto, true, "features: fp32 (bf16 slower here)", true},
      {"avx2 fma", 63, 35, Setting::Bf16, true, "features: bf16 (forced)", false},
      {"avx512_bf16 amx_bf16", 63, 35, Setting::Fp32, true, "features: fp32 (forced)", false},
      {"avx512_bf16 amx_bf16", 63, 35, Setting::Auto, false, "features: fp32 (not on the CPU)", false},
  };
  for (const Case& row : cases) {
    int measurements = 0;
    PrecisionProbe probe;
    probe.on_cpu = row.on_cpu;
    probe.cpu_flags = [&] {
      std::set<std::string> flags;
      std::istringstream words(row.flags);
      for (std::string word; words >> word;) flags.insert(word);
      return flags;
    };
    probe.measure = [&] {
      ++measurements;
      return PrecisionTimings{row.fp32_ms, row.bf16_ms};
    };
    const PrecisionChoice choice = choose_backbone_precision(row.setting, probe);
    const std::string where = std::string(row.flags) + " | " + precision_setting_name(row.setting);
    EXPECT_EQ(choice.status_text(), row.expected) << where;
    EXPECT_EQ(choice.precision, std::string(row.expected).find("bf16 (") != std::string::npos
                                    ? BackbonePrecision::Bf16
                                    : BackbonePrecision::Fp32)
        << where;
    // The measurement costs seconds of start-up: only when it can change the answer.
    EXPECT_EQ(measurements, row.measured ? 1 : 0) << where;
    EXPECT_EQ(choice.timings.has_value(), row.measured) << where;
  }
}

TEST(BackbonePrecisionChoice, AutoOnThisMachineFollowsItsRealFlags) {
  const std::set<std::string> flags = read_cpu_flags();
  if (has_native_bf16(flags)) GTEST_SKIP() << "this processor has native bfloat16; auto would measure";
  PrecisionProbe probe;  // the real flag probe
  probe.measure = [] {
    ADD_FAILURE() << "measured on a processor without native bfloat16";
    return PrecisionTimings{1, 1};
  };
  const PrecisionChoice choice = choose_backbone_precision(BackbonePrecisionSetting::Auto, probe);
  EXPECT_EQ(choice.precision, BackbonePrecision::Fp32);
  EXPECT_EQ(choice.status_text(), "features: fp32 (no native bf16)");
}

TEST(BackbonePrecisionChoice, ReadsTheFirstProcessorsFlagsFromCpuinfo) {
  const TempDir dir;
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name) << text;
    return (dir.path() / name).string();
  };
  const std::string two = write("two", "processor\t: 0\nmodel name\t: Some Xeon\nflags\t\t: fpu avx512f amx_bf16 avx512_bf16\n\n"
                                       "processor\t: 1\nflags\t\t: fpu\n");
  EXPECT_EQ(read_cpu_flags(two), (std::set<std::string>{"fpu", "avx512f", "amx_bf16", "avx512_bf16"}));
  EXPECT_TRUE(has_native_bf16(read_cpu_flags(two)));
  const std::string arm = write("arm", "processor\t: 0\nFeatures\t: fp asimd bf16\n");
  EXPECT_EQ(read_cpu_flags(arm), (std::set<std::string>{"fp", "asimd", "bf16"}));
  EXPECT_FALSE(has_native_bf16(read_cpu_flags(arm)));
  EXPECT_TRUE(read_cpu_flags(write("none", "processor\t: 0\nmodel name\t: x\n")).empty());
}

TEST(BackbonePrecisionChoice, ParsesTheSettingNames) {
  const std::pair<const char*, std::optional<BackbonePrecisionSetting>> cases[] = {
      {"fp32", BackbonePrecisionSetting::Fp32}, {"BF16", BackbonePrecisionSetting::Bf16},
      {"auto", BackbonePrecisionSetting::Auto}, {"fp16", std::nullopt},
      {"", std::nullopt},                       {"bf16 ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_backbone_precision(text), expected) << '"' << text << '"';
}

}  // namespace
}  // namespace ldv::models::v1
