#pragma once
// Text helpers for screens: timestamps, dataset names, paths shown relative to a root, and the
// recorded-frame total of the capture lists.
#include <filesystem>
#include <string>
#include <string_view>

namespace ldv::projects {
struct Project;
}

namespace ldv::formatting {

inline constexpr const char* SLUG_FALLBACK = "capture";

// Current UTC time without fraction, suffixed "Z": 2024-05-01T09:30:12Z.
std::string utc_timestamp();

// The project store's slug rule with the fallback "capture" (dataset directory names).
std::string slugify(std::string_view text);

// `path` relative to `base`, both resolved first (symbolic links followed); "." for the base
// itself. A path outside the base comes back unchanged, as given.
std::string relative_to_base(const std::filesystem::path& base, const std::filesystem::path& path);
std::string relative_to_project(const projects::Project& project, const std::filesystem::path& path);

// "Total recorded: 12,345 frames in 2 captures"; without datasets (<= 0) the " in ..." part is
// left out. Words are singular exactly when their number is 1.
std::string format_capture_frame_total(long long datasets, long long frames);

}  // namespace ldv::formatting
