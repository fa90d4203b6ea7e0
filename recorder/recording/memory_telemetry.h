#pragma once
// The "[memory]" status line of a long recording: resident size, the heap peak, the input
// buffer and the writer queue, so that a growing process shows up in the status before it
// becomes a problem.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ldv::recorder {

inline constexpr double MEMORY_TELEMETRY_INTERVAL_S = 10.0;
inline constexpr std::uint64_t BYTES_PER_MEGABYTE = 1048576;

// Resident set size of this process, or nothing when the platform will not say.
std::optional<std::uint64_t> resident_set_bytes();
// Bytes the allocator currently hands out to the program, or nothing where it cannot be read.
std::optional<std::uint64_t> heap_in_use_bytes();

struct MemoryTelemetryCounts {
  std::size_t raw_events = 0;    // the input monitor's buffer
  std::size_t write_queue = 0;   // frames waiting for the writer
  std::int64_t kept = 0;
  std::int64_t raw = 0;
  std::string backend;
};

// "[memory] rss_mb=…, heap_peak_mb=…, raw_events=…, write_queue=…, kept=…, raw=…, backend=…";
// sizes in whole megabytes or "unknown".
std::string format_memory_line(std::optional<std::uint64_t> rss_bytes, std::optional<std::uint64_t> heap_peak_bytes,
                               const MemoryTelemetryCounts& counts);

class MemoryTelemetry {
 public:
  // An interval of 0 or less switches it off. The first line is due one interval after `start`.
  MemoryTelemetry(double interval_s, double start);

  bool enabled() const { return interval_s_ > 0.0; }
  // Follows the heap peak; called once per frame.
  void sample();
  // The line when one is due at `now` (at most once per interval), else nothing.
  std::optional<std::string> poll(double now, const MemoryTelemetryCounts& counts);

 private:
  double interval_s_;
  double next_due_;
  std::optional<std::uint64_t> heap_peak_;
};

}  // namespace ldv::recorder
