#include "models/v1/features/backbone_precision.h"

#include <ATen/ops/randn.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "models/v1/features/feature_constants.h"
#include "models/v1/features/vit_backbone.h"

namespace ldv::models::v1 {
namespace {

std::set<std::string> cpuid_bf16_flags() {
  std::set<std::string> flags;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return flags;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const unsigned max_subleaf = eax;
  if (edx & (1u << 22)) flags.insert("amx_bf16");
  if (max_subleaf >= 1) {
    __cpuid_count(7, 1, eax, ebx, ecx, edx);
    if (eax & (1u << 5)) flags.insert("avx512_bf16");
  }
#endif
  return flags;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

const char* precision_name(BackbonePrecision precision) {
  return precision == BackbonePrecision::Bf16 ? "bf16" : "fp32";
}

const char* precision_setting_name(BackbonePrecisionSetting setting) {
  switch (setting) {
    case BackbonePrecisionSetting::Fp32: return "fp32";
    case BackbonePrecisionSetting::Bf16: return "bf16";
    case BackbonePrecisionSetting::Auto: break;
  }
  return "auto";
}

std::optional<BackbonePrecisionSetting> parse_backbone_precision(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "fp32") return BackbonePrecisionSetting::Fp32;
  if (lower == "bf16") return BackbonePrecisionSetting::Bf16;
  if (lower == "auto") return BackbonePrecisionSetting::Auto;
  return std::nullopt;
}

std::set<std::string> read_cpu_flags(const std::string& cpuinfo) {
  std::ifstream in(cpuinfo);
  if (!in) return cpuid_bf16_flags();
  std::string line;
  while (std::getline(in, line)) {
    // x86 says "flags", ARM "Features"; the first processor speaks for all.
    if (line.rfind("flags", 0) != 0 && line.rfind("Features", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::set<std::string> flags;
    std::istringstream words(line.substr(colon + 1));
    for (std::string word; words >> word;) flags.insert(word);
    return flags;
  }
  return {};
}

bool has_native_bf16(const std::set<std::string>& flags) {
  return flags.count("amx_bf16") > 0 || flags.count("avx512_bf16") > 0;
}

std::string PrecisionChoice::status_text() const {
  return std::string("features: ") + precision_name(precision) + " (" + reason + ")";
}

PrecisionChoice choose_backbone_precision(BackbonePrecisionSetting setting, const PrecisionProbe& probe) {
  PrecisionChoice choice;
  if (setting != BackbonePrecisionSetting::Auto) {
    choice.precision = setting == BackbonePrecisionSetting::Bf16 ? BackbonePrecision::Bf16 : BackbonePrecision::Fp32;
    choice.reason = "forced";
    return choice;
  }
  if (!probe.on_cpu) {
    choice.reason = "not on the CPU";
    return choice;
  }
  const std::set<std::string> flags = probe.cpu_flags ? probe.cpu_flags() : read_cpu_flags();
  if (!has_native_bf16(flags)) {
    choice.reason = "no native bf16";
    return choice;
  }
  if (!probe.measure) {
    // Nothing to measure with: native support alone decides.
    choice.precision = BackbonePrecision::Bf16;
    choice.reason = "native";
    return choice;
  }
  const PrecisionTimings timings = probe.measure();
  choice.timings = timings;
  if (timings.bf16_ms > 0 && timings.bf16_ms < timings.fp32_ms) {
    choice.precision = BackbonePrecision::Bf16;
    choice.reason = "native";
  } else {
    choice.reason = "bf16 slower here";
  }
  return choice;
}

PrecisionTimings measure_backbone_precisions(DinoV3Backbone& backbone, int rounds, double budget_s) {
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  c10::InferenceMode inference;
  const at::Tensor input = at::randn({1, 3, FEATURE_IMAGE_SIZE, FEATURE_IMAGE_SIZE}).to(backbone.device());
  const auto begin = Clock::now();
  std::vector<double> runs[2];
  // One untimed forward each first: the first bfloat16 product builds its kernels.
  for (int round = -1; round < rounds; ++round) {
    for (BackbonePrecision precision : {BackbonePrecision::Bf16, BackbonePrecision::Fp32}) {
      backbone.set_precision(precision, true);
      const auto start = Clock::now();
      (void)backbone.forward_features(input);
      if (round >= 0) runs[precision == BackbonePrecision::Bf16].push_back(ms_since(start));
    }
    if (round >= 0 && ms_since(begin) > budget_s * 1e3) break;
  }
  backbone.set_precision(BackbonePrecision::Fp32, true);
  PrecisionTimings timings;
  timings.fp32_ms = median(runs[0]);
  timings.bf16_ms = median(runs[1]);
  return timings;
}

}  // namespace ldv::models::v1
