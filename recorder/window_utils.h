#pragma once
// Window records and the window list of the running desktop.
//
// Listers by platform: macOS asks CoreGraphics ("quartz"), Windows enumerates top-level windows
// with their client areas ("win32-client"), Linux runs `wmctrl -lpG` ("wmctrl"). Bounds are in
// the coordinates the screen-region grabber of the same platform takes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace ldv::recorder {

// The rectangle handed to a screen-region grabber.
struct ScreenRegion {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const ScreenRegion&, const ScreenRegion&) = default;
};

struct WindowBounds {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;

  int right() const { return left + width; }
  int bottom() const { return top + height; }
  bool is_empty() const { return width <= 0 || height <= 0; }
  ScreenRegion as_screen_region() const { return {left, top, width, height}; }
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

struct WindowInfo {
  std::string id;        // window number (macOS), decimal handle (Windows), wmctrl's id text (Linux)
  std::string title;     // trimmed
  std::string app_name;  // owning application (macOS), else "Window"
  WindowBounds bounds;
  std::string backend;  // "quartz", "win32-client" or "wmctrl"
  bool is_visible = true;
  bool is_minimized = false;
  std::optional<int> layer;
  std::optional<long long> pid;

  // "{app_name} | {title}", "(untitled)" for an empty title.
  std::string label() const;
  // "{label} [{w}x{h} @ {left},{top}] id={id} backend={backend} {minimized|hidden|visible}".
  std::string describe() const;

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// The operating system refused screen capture. The text names "Screen Recording".
class CapturePermissionError : public PermissionError {
 public:
  using PermissionError::PermissionError;
};

// The windows of the running system. Unsupported system: NotImplementedError
// "Window enumeration is not implemented for {system}.".
std::vector<WindowInfo> list_windows(bool include_hidden = false);

// First listed window whose id equals `id`; LookupError "Could not find a window with id={id}.".
WindowInfo get_window_by_id(std::string_view id, bool include_hidden = true);

// Windows whose "{app_name} {title}" contains the trimmed query, case-insensitively, in list
// order; an empty query gives nothing.
std::vector<WindowInfo> find_windows(std::string_view query, bool include_hidden = false);

// The same searches over a list already in hand.
std::vector<WindowInfo> find_windows_in(const std::vector<WindowInfo>& windows, std::string_view query);
std::optional<WindowInfo> window_by_id_in(const std::vector<WindowInfo>& windows, std::string_view id);

// "[ 1] {describe}" lines (index right-aligned in two characters), joined by "\n".
std::string format_window_table(const std::vector<WindowInfo>& windows);

// "captures" under the current working directory.
std::filesystem::path default_capture_dir();

// macOS: checks (and optionally requests) the screen recording permission, throwing
// CapturePermissionError when it is refused. Other systems: nothing to do.
void ensure_capture_permissions(bool request_access = false);

}  // namespace ldv::recorder
