#pragma once
// Progress lines for one file transfer: "[download] model.safetensors: 42% (36.3 MB / 86.4 MB)."
// One report when created, one when closed, and in between at most one per second.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ldv::models::v1 {

using StatusCallback = std::function<void(const std::string&)>;

// "unknown size" when absent; "512 B"; "1.5 KB", "12.3 MB", "2048.0 GB" (GB is the largest unit).
std::string format_byte_count(std::optional<std::uint64_t> bytes);

// The report text for `done` of `total` bytes.
std::string download_progress_line(const std::string& description, std::uint64_t done,
                                   std::optional<std::uint64_t> total);

class DownloadProgress {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  // Reports at once. An empty description reads "file". The clock defaults to perf_counter.
  DownloadProgress(StatusCallback sink, std::optional<std::uint64_t> total, std::uint64_t initial = 0,
                   std::string description = {}, Clock clock = {});
  ~DownloadProgress();  // closes if still open
  DownloadProgress(const DownloadProgress&) = delete;
  DownloadProgress& operator=(const DownloadProgress&) = delete;

  // Adds transferred bytes; reports when a second or more has passed since the last report.
  void update(std::uint64_t bytes);
  // The final report; later calls do nothing.
  void close();
  std::uint64_t done() const { return done_; }

 private:
  void report();

  StatusCallback report_;
  std::optional<std::uint64_t> total_;
  std::uint64_t done_ = 0;
  std::string description_;
  Clock clock_;
  double last_report_ = 0.0;
  bool closed_ = false;
};

}  // namespace ldv::models::v1
