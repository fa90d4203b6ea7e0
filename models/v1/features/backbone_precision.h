#pragma once
// Which number format the backbone computes in during live play. bfloat16 halves the bytes every
// product moves and, on processors with bfloat16 instructions (AVX-512 BF16, AMX), runs the
// linear layers several times faster than float32; elsewhere LibTorch emulates it, slower than
// float32. Chosen once at start-up: a CPU-flag probe, then a short measurement of both.
// Training features always stay float32.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ldv::models::v1 {

class DinoV3Backbone;

enum class BackbonePrecision { Fp32, Bf16 };
enum class BackbonePrecisionSetting { Fp32, Bf16, Auto };

const char* precision_name(BackbonePrecision precision);
const char* precision_setting_name(BackbonePrecisionSetting setting);
// "fp32", "bf16" or "auto" (any case); anything else: nullopt.
std::optional<BackbonePrecisionSetting> parse_backbone_precision(std::string_view text);

// The flags of the first processor in `cpuinfo` (Linux /proc/cpuinfo layout: "flags : a b c").
// Without such a file, on x86, the same bfloat16 flag names from cpuid.
std::set<std::string> read_cpu_flags(const std::string& cpuinfo = "/proc/cpuinfo");
// amx_bf16 or avx512_bf16: the processor multiplies bfloat16 itself.
bool has_native_bf16(const std::set<std::string>& flags);

// Milliseconds per batch-1 forward, one figure per precision.
struct PrecisionTimings {
  double fp32_ms = 0.0;
  double bf16_ms = 0.0;
};

struct PrecisionChoice {
  BackbonePrecision precision = BackbonePrecision::Fp32;
  std::string reason;                      // "native", "forced", "no native bf16", "bf16 slower here", ...
  std::optional<PrecisionTimings> timings;  // when both were measured

  // "features: bf16 (native)"
  std::string status_text() const;
};

struct PrecisionProbe {
  // The processor's flags; default read_cpu_flags().
  std::function<std::set<std::string>()> cpu_flags;
  // Both precisions timed; asked only for `auto` on a processor with native bfloat16.
  std::function<PrecisionTimings()> measure;
  // False when the features are computed elsewhere than on the CPU (the flags do not apply).
  bool on_cpu = true;
};

// fp32 and bf16 are taken as given ("forced"). auto: bf16 when the processor has native bfloat16
// and the measurement shows it faster; otherwise fp32 with the reason.
PrecisionChoice choose_backbone_precision(BackbonePrecisionSetting setting, const PrecisionProbe& probe);

// A few batch-1 224 x 224 forwards in each precision, alternating, after one warm-up each; stops
// early once `budget_s` seconds are spent. Leaves the backbone in float32 with the bfloat16
// weights still converted.
PrecisionTimings measure_backbone_precisions(DinoV3Backbone& backbone, int rounds = 3, double budget_s = 2.0);

}  // namespace ldv::models::v1
