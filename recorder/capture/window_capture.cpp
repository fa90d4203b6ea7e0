#include "recorder/capture/window_capture.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "recorder/capture/platform.h"
#include "recorder/image/codec.h"

namespace ldv::recorder {
namespace {

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

void save_png_creating_parent(const std::filesystem::path& path, const image::Image& image) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  image::save_png(path, image);
}

}  // namespace

std::string window_file_stem(const WindowInfo& window) {
  const std::string base = window.title.empty() ? window.app_name : window.app_name + "_" + window.title;
  return slugify(base, "window");
}

WindowCapture::WindowCapture(CaptureBackend default_backend, bool include_hidden,
                             std::optional<std::filesystem::path> output_root, CaptureServices services)
    : default_backend_(default_backend),
      include_hidden_(include_hidden),
      output_root_(output_root ? *output_root : default_capture_dir()),
      services_(std::move(services)) {}

void WindowCapture::ensure_permissions(bool request_access) const { ensure_capture_permissions(request_access); }

std::vector<WindowInfo> WindowCapture::list_windows(std::optional<bool> include_hidden) const {
  return services_.list_windows ? services_.list_windows(hidden(include_hidden))
                                : recorder::list_windows(hidden(include_hidden));
}

std::vector<WindowInfo> WindowCapture::find_windows(std::string_view query, std::optional<bool> include_hidden) const {
  if (trim(query).empty()) return {};
  return find_windows_in(list_windows(include_hidden), query);
}

WindowInfo WindowCapture::get_window_by_id(std::string_view id, bool include_hidden) const {
  if (auto found = window_by_id_in(list_windows(include_hidden), id)) return *found;
  throw LookupError("Could not find a window with id=" + std::string(id) + ".");
}

std::string WindowCapture::format_windows(const std::vector<WindowInfo>& windows) const {
  return format_window_table(windows);
}

WindowInfo WindowCapture::get_window(std::optional<std::string> query, std::optional<std::string> window_id,
                                     std::optional<bool> include_hidden) const {
  if (query && window_id) throw ValueError("Pass either `window_id` or `query`, not both.");
  if (window_id) return get_window_by_id(*window_id, true);
  if (!query) throw ValueError("Either `window_id` or `query` is required.");
  const std::vector<WindowInfo> matches = find_windows(*query, include_hidden);
  if (matches.empty()) throw LookupError("No windows matched query: " + quoted_literal(std::string_view(*query)));
  if (matches.size() > 1) {
    throw LookupError("Multiple windows matched the query. Narrow it down or select by id.\n" +
                      format_window_table(matches));
  }
  return matches.front();
}

std::unique_ptr<ScreenGrabber> WindowCapture::make_grabber() const {
  auto grabber = services_.create_grabber ? services_.create_grabber() : create_screen_grabber();
  if (!grabber) throw RuntimeError("No screen grabber is available on this system.");
  return grabber;
}

image::Image WindowCapture::capture_window_image(const WindowInfo& window, std::optional<CaptureBackend> backend,
                                                 bool request_permission) const {
  if (request_permission) ensure_permissions(true);
  CaptureBackend chosen = backend.value_or(default_backend_);
  if (chosen == CaptureBackend::Auto) chosen = platform::is_macos() ? CaptureBackend::Native : CaptureBackend::Screen;
  switch (chosen) {
    case CaptureBackend::Native: return platform::capture_native(window);
    case CaptureBackend::Quartz: return platform::capture_quartz(window);
    default: break;
  }
  check_window_capturable(window);  // before opening a grabber for nothing
  auto grabber = make_grabber();
  return grab_window_region(*grabber, window);
}

image::Image WindowCapture::capture_window_by_id(std::string_view id, std::optional<CaptureBackend> backend,
                                                 bool request_permission) const {
  return capture_window_image(get_window_by_id(id, true), backend, request_permission);
}

image::Image WindowCapture::capture_window_by_query(std::string_view query, std::optional<CaptureBackend> backend,
                                                    bool request_permission) const {
  return capture_window_image(get_window(std::string(query)), backend, request_permission);
}

WindowCaptureSession WindowCapture::open_live_session(const WindowInfo& window, std::optional<CaptureBackend> backend,
                                                      bool request_permission) const {
  if (request_permission) ensure_permissions(true);
  CaptureBackend chosen = backend.value_or(default_backend_);
  if (chosen == CaptureBackend::Auto) chosen = CaptureBackend::Screen;
  return WindowCaptureSession(window, chosen, [this] { return make_grabber(); });
}

std::filesystem::path WindowCapture::save_window_image(const WindowInfo& window,
                                                       std::optional<std::filesystem::path> output_path,
                                                       std::optional<CaptureBackend> backend,
                                                       bool request_permission) const {
  const image::Image image = capture_window_image(window, backend, request_permission);
  const std::filesystem::path path = output_path ? *output_path : build_default_output_path(window);
  save_png_creating_parent(path, image);
  return path;
}

std::filesystem::path WindowCapture::save_window_image_by_id(std::string_view id,
                                                             std::optional<std::filesystem::path> output_path,
                                                             std::optional<CaptureBackend> backend,
                                                             bool request_permission) const {
  return save_window_image(get_window_by_id(id, true), std::move(output_path), backend, request_permission);
}

std::filesystem::path WindowCapture::save_window_image_by_query(std::string_view query,
                                                                std::optional<std::filesystem::path> output_path,
                                                                std::optional<CaptureBackend> backend,
                                                                bool request_permission) const {
  return save_window_image(get_window(std::string(query)), std::move(output_path), backend, request_permission);
}

std::vector<std::filesystem::path> WindowCapture::capture_window_sequence(
    const WindowInfo& window, int frames, double fps, std::optional<std::filesystem::path> output_dir,
    std::optional<CaptureBackend> backend, bool request_permission) const {
  if (frames <= 0) throw ValueError("`frames` must be greater than zero.");
  if (!(fps > 0.0)) throw ValueError("`fps` must be greater than zero.");
  CaptureBackend chosen = backend.value_or(default_backend_);
  if (chosen == CaptureBackend::Native) throw ValueError("The native backend only supports single-image capture.");
  if (chosen == CaptureBackend::Auto) chosen = CaptureBackend::Screen;
  if (request_permission) ensure_permissions(true);
  const std::filesystem::path dir = output_dir ? *output_dir : build_default_output_dir(window);
  std::filesystem::create_directories(dir);

  WindowCaptureSession session(window, chosen, [this] { return make_grabber(); });
  const double interval = 1.0 / fps;
  double deadline = perf_counter();
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < frames; ++i) {
    const WindowInfo current = get_window_by_id(window.id, true);
    const image::Image image = session.capture_image(current);
    char name[32];
    std::snprintf(name, sizeof name, "frame_%06d.png", i);
    paths.push_back(dir / name);
    image::save_png(paths.back(), image);
    deadline += interval;
    const double remaining = deadline - perf_counter();
    if (remaining > 0 && i + 1 < frames) std::this_thread::sleep_for(std::chrono::duration<double>(remaining));
  }
  return paths;
}

std::vector<std::filesystem::path> WindowCapture::capture_window_sequence_by_id(
    std::string_view id, int frames, double fps, std::optional<std::filesystem::path> output_dir,
    std::optional<CaptureBackend> backend, bool request_permission) const {
  return capture_window_sequence(get_window_by_id(id, true), frames, fps, std::move(output_dir), backend,
                                 request_permission);
}

std::vector<std::filesystem::path> WindowCapture::capture_window_sequence_by_query(
    std::string_view query, int frames, double fps, std::optional<std::filesystem::path> output_dir,
    std::optional<CaptureBackend> backend, bool request_permission) const {
  return capture_window_sequence(get_window(std::string(query)), frames, fps, std::move(output_dir), backend,
                                 request_permission);
}

std::filesystem::path WindowCapture::build_default_output_path(const WindowInfo& window) const {
  return build_default_output_dir(window).concat(".png");
}

std::filesystem::path WindowCapture::build_default_output_dir(const WindowInfo& window) const {
  std::filesystem::create_directories(output_root_);
  return output_root_ / (window_file_stem(window) + "_" + window.id + "_" + local_timestamp());
}

}  // namespace ldv::recorder
