#include "models/v1/features/download_progress.h"

#include <cstdio>
#include <utility>

#include "common/time.h"

namespace ldv::models::v1 {

std::string format_byte_count(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "unknown size";
  if (*bytes < 1024) return std::to_string(*bytes) + " B";
  static constexpr const char* UNITS[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(*bytes);
  int unit = -1;
  while (unit < 2 && (unit < 0 || value >= 1024.0)) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  return text;
}

std::string download_progress_line(const std::string& description, std::uint64_t done,
                                   std::optional<std::uint64_t> total) {
  if (total && *total > 0) {
    // Integer arithmetic: the truncated percentage of a 90 MB file must not wobble with rounding.
    const auto percent = static_cast<unsigned long long>((static_cast<unsigned __int128>(done) * 100) / *total);
    return "[download] " + description + ": " + std::to_string(percent) + "% (" + format_byte_count(done) + " / " +
           format_byte_count(total) + ").";
  }
  return "[download] " + description + ": " + format_byte_count(done) + " downloaded.";
}

DownloadProgress::DownloadProgress(StatusCallback sink, std::optional<std::uint64_t> total, std::uint64_t initial,
                                   std::string description, Clock clock)
    : report_(std::move(sink)),
      total_(total),
      done_(initial),
      description_(description.empty() ? "file" : std::move(description)),
      clock_(clock ? std::move(clock) : Clock(perf_counter)) {
  report();
}

DownloadProgress::~DownloadProgress() {
  try {
    close();
  } catch (...) {
    // A failing status sink must not turn unwinding into termination.
  }
}

void DownloadProgress::update(std::uint64_t bytes) {
  if (closed_) return;
  done_ += bytes;
  if (clock_() - last_report_ >= 1.0) report();
}

void DownloadProgress::close() {
  if (closed_) return;
  closed_ = true;
  report();
}

void DownloadProgress::report() {
  last_report_ = clock_();
  if (report_) report_(download_progress_line(description_, done_, total_));
}

}  // namespace ldv::models::v1
