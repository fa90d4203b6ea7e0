// macOS: the screen recording permission and the `screencapture` back end.
#include <ApplicationServices/ApplicationServices.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/errors.h"
#include "common/text.h"
#include "recorder/capture/platform.h"
#include "recorder/capture/run_command.h"
#include "recorder/image/codec.h"

namespace ldv::recorder::platform {
namespace {

bool screen_capture_granted() {
  if (__builtin_available(macOS 10.15, *)) return CGPreflightScreenCaptureAccess();
  return true;  // before 10.15 there is no such permission
}

// A temporary ".png" file that is removed again whatever happens.
class TemporaryPng {
 public:
  TemporaryPng() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ldv-window-XXXXXX.png";
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) throw RuntimeError("macOS native capture failed: cannot create a temporary file");
    ::close(fd);
    path_ = pattern;
  }
  ~TemporaryPng() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::string system_name() {
  utsname name{};
  if (::uname(&name) == 0) return name.sysname;
  return "Darwin";
}

bool is_macos() { return true; }

void ensure_capture_permissions(bool request_access) {
  if (screen_capture_granted()) return;
  if (request_access) {
    if (__builtin_available(macOS 10.15, *)) {
      CGRequestScreenCaptureAccess();
      if (screen_capture_granted()) return;
    }
  }
  throw CapturePermissionError(
      "macOS blocked screen capture access. Enable Screen Recording for this application in System Settings > "
      "Privacy & Security > Screen Recording, then try again.");
}

image::Image capture_native(const WindowInfo& window) {
  if (!window.is_visible || window.is_minimized) {
    throw RuntimeError("The selected window is not currently visible. Bring it on-screen and retry.");
  }
  ensure_capture_permissions(false);
  const TemporaryPng file;
  CommandResult result;
  try {
    result = run_command("/usr/sbin/screencapture",
                         {"screencapture", "-x", "-o", "-l", window.id, file.path().string()});
  } catch (const Error& error) {
    throw RuntimeError(std::string("macOS native capture failed: ") + error.what());
  }
  std::error_code ec;
  const bool written = std::filesystem::is_regular_file(file.path(), ec) && std::filesystem::file_size(file.path(), ec) > 0;
  if (result.exit_code != 0 || !written) {
    std::string reason = trim(result.standard_error);
    if (reason.empty()) reason = "unknown screencapture error";
    throw RuntimeError("macOS native capture failed: " + reason);
  }
  return image::to_rgb(image::load_image(file.path()));
}

}  // namespace ldv::recorder::platform
