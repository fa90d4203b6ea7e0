#include "desktop_app/services/capture_list.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <system_error>

#include "common/fs.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/text.h"
#include "project_system/projects.h"

namespace ldv::services {

namespace fs = std::filesystem;

namespace {

constexpr const char* METADATA_FILENAME = "metadata.json";
constexpr const char* QUALITY_INDEX_FILENAME = "quality_index.json";

// Whole-text parse of a real, as the recorder writes it ("12.5", "1e-05").
bool parse_real(std::string_view text, double& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);  // from_chars refuses a '+'
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

long long read_kept_samples(const fs::path& dataset_dir) {
  std::error_code ec;
  const fs::path index_path = dataset_dir / QUALITY_INDEX_FILENAME;
  if (!fs::exists(index_path, ec)) return 0;
  try {
    const Json index = read_json_file(index_path);
    if (!index.is_object()) return 0;
    const auto it = index.find("kept_samples");
    if (it == index.end() || !it->is_number()) return 0;
    return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
  } catch (...) {
    return 0;
  }
}

std::string format_local_minute(fs::file_time_type when) {
  const auto system_time = std::chrono::file_clock::to_sys(when);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(system_time));
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
  return std::string(buffer, length);
}

CaptureInfo describe_capture(const fs::path& dir) {
  CaptureInfo info;
  info.path = dir;
  info.name = path_text(dir.filename());
  const fs::path metadata = dir / METADATA_FILENAME;
  const MetadataSummary summary = scan_metadata_summary(metadata);
  const long long kept = read_kept_samples(dir);
  info.frames = kept > 0 ? kept : summary.frames;
  info.duration = summary.duration;
  std::error_code ec;
  info.has_features = fs::exists(dir / "features.pt", ec) || fs::exists(dir / "shards" / "manifest.json", ec);
  const auto when = fs::last_write_time(metadata, ec);
  if (!ec) info.modified = format_local_minute(when);
  return info;
}

}  // namespace

MetadataSummary scan_metadata_summary(const fs::path& metadata_path) {
  std::ifstream in(metadata_path, std::ios::binary);
  if (!in) return {};
  MetadataSummary summary;
  std::string line;
  while (std::getline(in, line)) {
    const std::string trimmed = trim(line);
    if (starts_with(trimmed, "\"frame_id\"")) {
      ++summary.frames;
    } else if (starts_with(trimmed, "\"ts\"")) {
      std::string value = trimmed.substr(trimmed.find(':') + 1);
      value = trim(value);
      if (ends_with(value, ",")) value.pop_back();
      value = trim(value);
      if (!parse_real(value, summary.duration)) return {};
    }
  }
  if (in.bad()) return {};
  return summary;
}

std::vector<CaptureInfo> scan_captures_in(const fs::path& datasets_dir) {
  std::error_code ec;
  fs::create_directories(datasets_dir, ec);
  std::vector<fs::path> dirs;
  for (fs::directory_iterator it(datasets_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && fs::exists(it->path() / METADATA_FILENAME, entry_ec)) {
      dirs.push_back(it->path());
    }
  }
  // Case-insensitive order, with the exact name deciding ties so the order is stable.
  std::vector<std::pair<std::string, fs::path>> keyed;
  for (const fs::path& dir : dirs) {
    const std::string name = path_text(dir.filename());
    std::string key;
    try {
      key = to_lower(name);
    } catch (...) {
      key = name;  // a name that is not valid UTF-8 sorts by its bytes
    }
    keyed.emplace_back(std::move(key), dir);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<CaptureInfo> captures;
  captures.reserve(keyed.size());
  for (const auto& [key, dir] : keyed) captures.push_back(describe_capture(dir));
  return captures;
}

std::vector<CaptureInfo> scan_captures(const projects::Project* project) {
  return scan_captures_in(project ? project->datasets_dir() : paths::CAPTURES_DIR());
}

}  // namespace ldv::services
