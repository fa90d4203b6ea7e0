#pragma once
// Finding a window and grabbing its pixels: single images, PNG files, timed sequences and live
// sessions. Where an operation takes `include_hidden` as nothing, the instance's value is used;
// where it takes `backend` as nothing, the instance's default back end.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/capture/capture_backend.h"
#include "recorder/capture/screen_grabber.h"
#include "recorder/capture/window_capture_session.h"
#include "recorder/image/image.h"
#include "recorder/window_utils.h"

namespace ldv::recorder {

// What WindowCapture reaches the system through; empty members mean the real platform. Tests
// put a fixed window list or a counting grabber here.
struct CaptureServices {
  std::function<std::vector<WindowInfo>(bool include_hidden)> list_windows;
  ScreenGrabberFactory create_grabber;
};

class WindowCapture {
 public:
  explicit WindowCapture(CaptureBackend default_backend = CaptureBackend::Auto, bool include_hidden = false,
                         std::optional<std::filesystem::path> output_root = std::nullopt,
                         CaptureServices services = {});

  CaptureBackend default_backend() const { return default_backend_; }
  bool include_hidden() const { return include_hidden_; }
  const std::filesystem::path& output_root() const { return output_root_; }

  void ensure_permissions(bool request_access = false) const;

  std::vector<WindowInfo> list_windows(std::optional<bool> include_hidden = std::nullopt) const;
  std::vector<WindowInfo> find_windows(std::string_view query, std::optional<bool> include_hidden = std::nullopt) const;
  WindowInfo get_window_by_id(std::string_view id, bool include_hidden = true) const;
  std::string format_windows(const std::vector<WindowInfo>& windows) const;

  // By id (hidden windows included) or by a query that must match exactly one window; exactly
  // one of the two must be given (ValueError). No match / several matches: LookupError.
  WindowInfo get_window(std::optional<std::string> query = std::nullopt,
                        std::optional<std::string> window_id = std::nullopt,
                        std::optional<bool> include_hidden = std::nullopt) const;

  // An RGB image of the window at its captured size.
  image::Image capture_window_image(const WindowInfo& window, std::optional<CaptureBackend> backend = std::nullopt,
                                    bool request_permission = false) const;
  image::Image capture_window_by_id(std::string_view id, std::optional<CaptureBackend> backend = std::nullopt,
                                    bool request_permission = false) const;
  image::Image capture_window_by_query(std::string_view query, std::optional<CaptureBackend> backend = std::nullopt,
                                       bool request_permission = false) const;

  // A live session; Auto becomes Screen on every platform.
  WindowCaptureSession open_live_session(const WindowInfo& window, std::optional<CaptureBackend> backend = std::nullopt,
                                         bool request_permission = false) const;

  // Captures and writes a PNG (creating the parent directory); gives the path written.
  std::filesystem::path save_window_image(const WindowInfo& window,
                                          std::optional<std::filesystem::path> output_path = std::nullopt,
                                          std::optional<CaptureBackend> backend = std::nullopt,
                                          bool request_permission = false) const;
  std::filesystem::path save_window_image_by_id(std::string_view id,
                                                std::optional<std::filesystem::path> output_path = std::nullopt,
                                                std::optional<CaptureBackend> backend = std::nullopt,
                                                bool request_permission = false) const;
  std::filesystem::path save_window_image_by_query(std::string_view query,
                                                   std::optional<std::filesystem::path> output_path = std::nullopt,
                                                   std::optional<CaptureBackend> backend = std::nullopt,
                                                   bool request_permission = false) const;

  // `frames` PNG files "frame_000000.png", ... at `fps`, re-finding the window by id before each
  // grab so a moved window is followed. Gives the paths in order.
  std::vector<std::filesystem::path> capture_window_sequence(
      const WindowInfo& window, int frames, double fps,
      std::optional<std::filesystem::path> output_dir = std::nullopt,
      std::optional<CaptureBackend> backend = std::nullopt, bool request_permission = false) const;
  std::vector<std::filesystem::path> capture_window_sequence_by_id(
      std::string_view id, int frames, double fps, std::optional<std::filesystem::path> output_dir = std::nullopt,
      std::optional<CaptureBackend> backend = std::nullopt, bool request_permission = false) const;
  std::vector<std::filesystem::path> capture_window_sequence_by_query(
      std::string_view query, int frames, double fps, std::optional<std::filesystem::path> output_dir = std::nullopt,
      std::optional<CaptureBackend> backend = std::nullopt, bool request_permission = false) const;

  // output_root / "{stem}_{id}_{YYYYmmdd_HHMMSS}.png" (local time), and the same without ".png"
  // for a directory. Creates output_root.
  std::filesystem::path build_default_output_path(const WindowInfo& window) const;
  std::filesystem::path build_default_output_dir(const WindowInfo& window) const;

 private:
  bool hidden(std::optional<bool> include_hidden) const { return include_hidden.value_or(include_hidden_); }
  std::unique_ptr<ScreenGrabber> make_grabber() const;

  CaptureBackend default_backend_;
  bool include_hidden_;
  std::filesystem::path output_root_;
  CaptureServices services_;
};

// The file name stem for a window: the slug of "{app_name}_{title}" (of app_name alone when the
// title is empty), or "window" when that slug is empty.
std::string window_file_stem(const WindowInfo& window);

}  // namespace ldv::recorder
