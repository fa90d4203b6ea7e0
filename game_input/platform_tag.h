#pragma once
// The tag of the platform a key number belongs to: "darwin" (macOS), "win32" (Windows),
// "linux", or another system's own short lower-case name.
#include <string>

namespace ldv::input {

inline constexpr const char* PLATFORM_DARWIN = "darwin";
inline constexpr const char* PLATFORM_WIN32 = "win32";
inline constexpr const char* PLATFORM_LINUX = "linux";

// The running platform's tag, or the tag installed by a ScopedPlatformTag.
std::string current_platform_tag();

// Makes current_platform_tag() answer `tag` for the life of the object, so that the rules of
// other platforms can be exercised here (tests only). Scopes nest.
class ScopedPlatformTag {
 public:
  explicit ScopedPlatformTag(std::string tag);
  ~ScopedPlatformTag();
  ScopedPlatformTag(const ScopedPlatformTag&) = delete;
  ScopedPlatformTag& operator=(const ScopedPlatformTag&) = delete;

 private:
  std::string previous_;
  bool had_previous_;
};

}  // namespace ldv::input
