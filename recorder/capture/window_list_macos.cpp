// macOS window list: CoreGraphics' window dictionaries, filtered to ordinary application windows.
#include <ApplicationServices/ApplicationServices.h>

#include <string>

#include "common/text.h"
#include "recorder/capture/macos_cf.h"
#include "recorder/capture/platform.h"

namespace ldv::recorder::platform {
namespace {

// System surfaces that show up as windows but are never a game.
bool is_system_owner(const std::string& owner) {
  return owner == "Dock" || owner == "Window Server" || owner == "Control Center" || owner == "Notification Center";
}

}  // namespace

std::vector<WindowInfo> list_windows(bool include_hidden) {
  const CGWindowListOption option = include_hidden ? kCGWindowListOptionAll : kCGWindowListOptionOnScreenOnly;
  macos::CfRef<CFArrayRef> list(CGWindowListCopyWindowInfo(option, kCGNullWindowID));
  std::vector<WindowInfo> windows;
  if (!list) return windows;
  const CFIndex count = CFArrayGetCount(list.get());
  for (CFIndex i = 0; i < count; ++i) {
    const auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list.get(), i));
    if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) continue;

    const std::string owner = trim(macos::string_value(entry, kCGWindowOwnerName));
    if (is_system_owner(owner)) continue;
    const long long layer = macos::integer_value(entry, kCGWindowLayer).value_or(0);
    if (layer != 0) continue;

    const auto bounds_dict = macos::value_of<CFDictionaryRef>(entry, kCGWindowBounds, CFDictionaryGetTypeID());
    CGRect rect = CGRectZero;
    if (bounds_dict == nullptr || !CGRectMakeWithDictionaryRepresentation(bounds_dict, &rect)) continue;
    const int width = static_cast<int>(rect.size.width);
    const int height = static_cast<int>(rect.size.height);
    if (width <= 0 || height <= 0) continue;

    const bool on_screen = macos::bool_value(entry, kCGWindowIsOnscreen).value_or(true);
    if (!on_screen && !include_hidden) continue;

    const auto number = macos::integer_value(entry, kCGWindowNumber);
    if (!number) continue;
    WindowInfo window;
    window.id = std::to_string(*number);
    window.title = trim(macos::string_value(entry, kCGWindowName));
    window.app_name = owner.empty() ? "Unknown App" : owner;
    window.bounds = {static_cast<int>(rect.origin.x), static_cast<int>(rect.origin.y), width, height};
    window.backend = "quartz";
    window.is_visible = on_screen;
    window.is_minimized = !on_screen;
    window.layer = static_cast<int>(layer);
    if (const auto pid = macos::integer_value(entry, kCGWindowOwnerPID); pid && *pid > 0) window.pid = *pid;
    windows.push_back(std::move(window));
  }
  return windows;
}

}  // namespace ldv::recorder::platform
