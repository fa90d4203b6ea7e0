#include "recorder/recording/memory_telemetry.h"

#include <algorithm>

namespace ldv::recorder {
namespace {

std::string megabytes(std::optional<std::uint64_t> bytes) {
  return bytes ? std::to_string(*bytes / BYTES_PER_MEGABYTE) : std::string("unknown");
}

}  // namespace

std::string format_memory_line(std::optional<std::uint64_t> rss_bytes, std::optional<std::uint64_t> heap_peak_bytes,
                               const MemoryTelemetryCounts& counts) {
  return "[memory] rss_mb=" + megabytes(rss_bytes) + ", heap_peak_mb=" + megabytes(heap_peak_bytes) +
         ", raw_events=" + std::to_string(counts.raw_events) + ", write_queue=" + std::to_string(counts.write_queue) +
         ", kept=" + std::to_string(counts.kept) + ", raw=" + std::to_string(counts.raw) +
         ", backend=" + counts.backend;
}

MemoryTelemetry::MemoryTelemetry(double interval_s, double start) : interval_s_(interval_s), next_due_(start + interval_s) {
  if (enabled()) sample();
}

void MemoryTelemetry::sample() {
  if (!enabled()) return;
  if (const auto in_use = heap_in_use_bytes()) heap_peak_ = std::max(heap_peak_.value_or(0), *in_use);
}

std::optional<std::string> MemoryTelemetry::poll(double now, const MemoryTelemetryCounts& counts) {
  if (!enabled() || now < next_due_) return std::nullopt;
  // Missed intervals are not repeated: one line, then the next one a full interval later.
  next_due_ = std::max(next_due_ + interval_s_, now);
  sample();
  return format_memory_line(resident_set_bytes(), heap_peak_, counts);
}

}  // namespace ldv::recorder
