#include "recorder/capture/window_capture_session.h"

#include "common/errors.h"
#include "common/json.h"
#include "recorder/capture/platform.h"

namespace ldv::recorder {

WindowCaptureSession::WindowCaptureSession(WindowInfo window, CaptureBackend backend,
                                           ScreenGrabberFactory create_grabber)
    : window_(std::move(window)), backend_(backend) {
  if (backend_ == CaptureBackend::Screen) {
    grabber_ = create_grabber ? create_grabber() : create_screen_grabber();
    if (!grabber_) throw RuntimeError("No screen grabber is available on this system.");
  } else if (backend_ == CaptureBackend::Quartz && !platform::is_macos()) {
    throw RuntimeError("The Quartz backend is only available on macOS.");
  }
  active_ = true;
}

WindowCaptureSession::~WindowCaptureSession() { close(); }

WindowCaptureSession::WindowCaptureSession(WindowCaptureSession&& other) noexcept
    : window_(std::move(other.window_)),
      backend_(other.backend_),
      grabber_(std::move(other.grabber_)),
      active_(other.active_) {
  other.active_ = false;
}

WindowCaptureSession& WindowCaptureSession::operator=(WindowCaptureSession&& other) noexcept {
  if (this != &other) {
    close();
    window_ = std::move(other.window_);
    backend_ = other.backend_;
    grabber_ = std::move(other.grabber_);
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

image::Image WindowCaptureSession::capture_image(const std::optional<WindowInfo>& window) {
  const WindowInfo& target = window ? *window : window_;
  switch (backend_) {
    case CaptureBackend::Native: return platform::capture_native(target);
    case CaptureBackend::Quartz: return platform::capture_quartz(target);
    case CaptureBackend::Screen:
      if (!active_ || !grabber_) throw RuntimeError("Window capture session is not active.");
      return grab_window_region(*grabber_, target);
    case CaptureBackend::Auto: break;
  }
  throw ValueError("Unsupported live capture backend: " + quoted_literal(std::string_view(capture_backend_name(backend_))));
}

void WindowCaptureSession::close() {
  grabber_.reset();
  active_ = false;
}

}  // namespace ldv::recorder
