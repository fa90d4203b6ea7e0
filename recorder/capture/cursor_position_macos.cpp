// The pointer position on macOS, in global display coordinates (the window list's coordinates).
#include <ApplicationServices/ApplicationServices.h>

#include "recorder/capture/macos_cf.h"
#include "recorder/capture/platform.h"

namespace ldv::recorder::platform {

std::optional<ScreenPoint> cursor_position() {
  macos::CfRef<CGEventRef> event(CGEventCreate(nullptr));
  if (!event) return std::nullopt;
  const CGPoint point = CGEventGetLocation(event.get());
  return ScreenPoint{static_cast<int>(point.x), static_cast<int>(point.y)};
}

}  // namespace ldv::recorder::platform
