#pragma once
// Which signed target is the update for this build. Release archives are named
// "{app_name}-{version}.zip"; the name splits at the last '-' that is followed by a dotted number
// (digits '.' digits ...), so "Ludovane" never takes "Ludovane-linux-1.2.0.zip" (its app name is
// "Ludovane-linux"). Versions compare by their dotted numbers (missing parts count as 0).
//
// Pre-release versions (anything after the dotted number, "1.3.0-rc1", "1.3.0b2") are never
// offered: a release build moves only to releases. A running pre-release build (current version
// "1.3.0-rc1") ranks just below the release with the same numbers, so "1.3.0" is offered to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_app/services/updater/tuf/metadata.h"

namespace ldv::tuf {

struct ReleaseVersion {
  std::vector<std::uint64_t> numbers;
  std::string suffix;  // "" for a release
};

// "1.2.0", "1.2.0-rc1", "1.2" ... ; nullopt unless it starts with digits '.' digits.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);
// <0, 0, >0 as a is below, equal to or above b.
int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b);

struct ReleaseName {
  std::string app_name;
  std::string version;  // as written in the file name
};
// nullopt when the name is not "{app}-{version}.zip" with a dotted-number version.
std::optional<ReleaseName> parse_release_name(std::string_view target_name);

struct Release {
  TargetInfo target;
  std::string version;
};
// The newest release of `app_name` above `current_version`, or nullopt. An unparsable current
// version offers nothing (it cannot be ordered).
std::optional<Release> newest_release(const std::vector<TargetInfo>& targets, std::string_view app_name,
                                      std::string_view current_version);

}  // namespace ldv::tuf
