#include "game_input/platform_tag.h"

#include <mutex>
#include <optional>

#ifndef LDV_PLATFORM_TAG
#error "The build defines LDV_PLATFORM_TAG (game_input/CMakeLists.txt)."
#endif

namespace ldv::input {
namespace {

std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& override_tag() {
  static std::optional<std::string> tag;
  return tag;
}

}  // namespace

std::string current_platform_tag() {
  std::lock_guard lock(override_mutex());
  if (override_tag()) return *override_tag();
  return LDV_PLATFORM_TAG;
}

ScopedPlatformTag::ScopedPlatformTag(std::string tag) {
  std::lock_guard lock(override_mutex());
  had_previous_ = override_tag().has_value();
  previous_ = override_tag().value_or("");
  override_tag() = std::move(tag);
}

ScopedPlatformTag::~ScopedPlatformTag() {
  std::lock_guard lock(override_mutex());
  if (had_previous_) {
    override_tag() = previous_;
  } else {
    override_tag().reset();
  }
}

}  // namespace ldv::input
