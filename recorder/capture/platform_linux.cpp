// Linux: no capture permission to ask for, and no macOS-only back ends.
#include <sys/utsname.h>

#include "common/errors.h"
#include "recorder/capture/platform.h"

namespace ldv::recorder::platform {

std::string system_name() {
  utsname name{};
  if (::uname(&name) == 0) return name.sysname;
  return "Linux";
}

bool is_macos() { return false; }

void ensure_capture_permissions(bool) {}

image::Image capture_native(const WindowInfo&) {
  throw RuntimeError("The native backend is only available on macOS.");
}

image::Image capture_quartz(const WindowInfo&) {
  throw RuntimeError("The Quartz backend is only available on macOS.");
}

}  // namespace ldv::recorder::platform
