#pragma once
// A live capture of one window for a frame loop: opened once, grabbed every frame, closed at the
// end (the destructor closes it too, so an error leaving the loop still releases the grabber).
// A session and its grabber belong to the thread that opened it.
#include <memory>
#include <optional>

#include "recorder/capture/capture_backend.h"
#include "recorder/capture/screen_grabber.h"
#include "recorder/image/image.h"
#include "recorder/window_utils.h"

namespace ldv::recorder {

class WindowCaptureSession {
 public:
  // Opens the session. Screen: creates the one grabber the session keeps (through
  // `create_grabber` when given, else the platform's). Quartz off macOS: RuntimeError
  // "The Quartz backend is only available on macOS.". Other back ends need nothing at opening.
  WindowCaptureSession(WindowInfo window, CaptureBackend backend, ScreenGrabberFactory create_grabber = {});
  ~WindowCaptureSession();
  WindowCaptureSession(WindowCaptureSession&& other) noexcept;
  WindowCaptureSession& operator=(WindowCaptureSession&& other) noexcept;
  WindowCaptureSession(const WindowCaptureSession&) = delete;
  WindowCaptureSession& operator=(const WindowCaptureSession&) = delete;

  // Grabs the session's window, or `window` when given (a window that moved is passed in again
  // after a fresh lookup). Screen on a closed session: RuntimeError "Window capture session is
  // not active."; Auto (sessions take a concrete back end): ValueError
  // "Unsupported live capture backend: 'auto'".
  image::Image capture_image(const std::optional<WindowInfo>& window = std::nullopt);

  // Releases the grabber. Idempotent.
  void close();

  bool is_active() const { return active_; }
  const WindowInfo& window() const { return window_; }
  CaptureBackend backend() const { return backend_; }

 private:
  WindowInfo window_;
  CaptureBackend backend_;
  std::unique_ptr<ScreenGrabber> grabber_;
  bool active_ = false;
};

}  // namespace ldv::recorder
