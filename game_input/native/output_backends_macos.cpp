// macOS: keys as Quartz keyboard events by Carbon key code; the relative mouse over the real
// Quartz calls (see quartz_relative_mouse.h for what it does with them).
#include <ApplicationServices/ApplicationServices.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "common/errors.h"
#include "game_input/native/output_backends.h"
#include "game_input/native/quartz_relative_mouse.h"

namespace ldv::input {
namespace {

static_assert(quartz::EVENT_LEFT_MOUSE_DOWN == kCGEventLeftMouseDown &&
              quartz::EVENT_LEFT_MOUSE_UP == kCGEventLeftMouseUp);
static_assert(quartz::EVENT_RIGHT_MOUSE_DOWN == kCGEventRightMouseDown &&
              quartz::EVENT_RIGHT_MOUSE_UP == kCGEventRightMouseUp);
static_assert(quartz::EVENT_MOUSE_MOVED == kCGEventMouseMoved &&
              quartz::EVENT_LEFT_MOUSE_DRAGGED == kCGEventLeftMouseDragged &&
              quartz::EVENT_RIGHT_MOUSE_DRAGGED == kCGEventRightMouseDragged);
static_assert(quartz::EVENT_OTHER_MOUSE_DOWN == kCGEventOtherMouseDown &&
              quartz::EVENT_OTHER_MOUSE_UP == kCGEventOtherMouseUp &&
              quartz::EVENT_OTHER_MOUSE_DRAGGED == kCGEventOtherMouseDragged);
static_assert(quartz::MOUSE_BUTTON_LEFT == kCGMouseButtonLeft &&
              quartz::MOUSE_BUTTON_RIGHT == kCGMouseButtonRight &&
              quartz::MOUSE_BUTTON_CENTER == kCGMouseButtonCenter);

// Releases a Quartz object on every path, also when posting throws.
class ScopedEvent {
 public:
  explicit ScopedEvent(CGEventRef event) : event_(event) {}
  ~ScopedEvent() {
    if (event_) CFRelease(event_);
  }
  ScopedEvent(const ScopedEvent&) = delete;
  ScopedEvent& operator=(const ScopedEvent&) = delete;
  CGEventRef get() const { return event_; }
  explicit operator bool() const { return event_ != nullptr; }

 private:
  CGEventRef event_;
};

class MacOSKeyboardBackend final : public KeyboardBackend {
 public:
  void press(int key_code) override { post(key_code, true); }
  void release(int key_code) override { post(key_code, false); }
  void tap(int key_code) override {
    press(key_code);
    release(key_code);
  }

 private:
  static void post(int key_code, bool down) {
    ScopedEvent event(CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(key_code), down));
    if (!event) throw RuntimeError("Failed to create a macOS keyboard event.");
    CGEventPost(kCGHIDEventTap, event.get());
  }
};

class QuartzApi final : public quartz::QuartzMouseApi {
 public:
  QuartzApi() : display_(CGMainDisplayID()) {}

  quartz::Point display_center() override {
    const CGRect bounds = CGDisplayBounds(display_);
    return {bounds.origin.x + bounds.size.width / 2.0, bounds.origin.y + bounds.size.height / 2.0};
  }

  std::optional<quartz::Point> current_location() override {
    ScopedEvent event(CGEventCreate(nullptr));
    if (!event) return std::nullopt;
    const CGPoint where = CGEventGetLocation(event.get());
    return quartz::Point{where.x, where.y};
  }

  void associate_mouse_and_cursor(bool associated) override {
    CGAssociateMouseAndMouseCursorPosition(associated ? true : false);
  }
  void hide_cursor() override { CGDisplayHideCursor(display_); }
  void show_cursor() override { CGDisplayShowCursor(display_); }
  void warp_cursor(quartz::Point where) override {
    CGWarpMouseCursorPosition(CGPointMake(where.x, where.y));
  }

  void post_mouse_event(const quartz::MouseEventPlan& plan, quartz::Point where,
                        std::optional<std::pair<int, int>> delta) override {
    ScopedEvent event(CGEventCreateMouseEvent(nullptr, static_cast<CGEventType>(plan.event_type),
                                           CGPointMake(where.x, where.y),
                                           static_cast<CGMouseButton>(plan.button)));
    if (!event) throw RuntimeError("Failed to create a macOS mouse event.");
    if (delta) {
      CGEventSetIntegerValueField(event.get(), kCGMouseEventDeltaX, delta->first);
      CGEventSetIntegerValueField(event.get(), kCGMouseEventDeltaY, delta->second);
    }
    CGEventPost(kCGHIDEventTap, event.get());
  }

  void post_scroll_event(int wheel1, int wheel2) override {
    ScopedEvent event(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitPixel, 2, wheel1,
                                                 wheel2));
    if (!event) throw RuntimeError("Failed to create a macOS scroll event.");
    CGEventPost(kCGHIDEventTap, event.get());
  }

 private:
  CGDirectDisplayID display_;
};

class MacOSRelativeMouseBackend;

// Live back ends, cleaned up when the process exits so the pointer is never left hidden or
// decoupled. Deliberately leaked: it must outlive static destruction.
struct ExitCleanup {
  std::mutex mutex;
  std::set<MacOSRelativeMouseBackend*> live;
};

ExitCleanup& exit_cleanup();

class MacOSRelativeMouseBackend final : public quartz::QuartzRelativeMouse {
 public:
  MacOSRelativeMouseBackend() : QuartzRelativeMouse(std::make_unique<QuartzApi>()) {
    ExitCleanup& registry = exit_cleanup();
    std::lock_guard lock(registry.mutex);
    registry.live.insert(this);
  }
  ~MacOSRelativeMouseBackend() override {
    {
      ExitCleanup& registry = exit_cleanup();
      std::lock_guard lock(registry.mutex);
      registry.live.erase(this);
    }
    cleanup();
  }
};

void cleanup_at_exit() {
  ExitCleanup& registry = exit_cleanup();
  std::lock_guard lock(registry.mutex);
  for (MacOSRelativeMouseBackend* backend : registry.live) {
    try {
      backend->cleanup();
    } catch (...) {
    }
  }
}

ExitCleanup& exit_cleanup() {
  static ExitCleanup* registry = [] {
    auto* created = new ExitCleanup;
    std::atexit(cleanup_at_exit);
    return created;
  }();
  return *registry;
}

}  // namespace

std::unique_ptr<KeyboardBackend> build_keyboard_backend() {
  return std::make_unique<MacOSKeyboardBackend>();
}

std::unique_ptr<MouseBackend> build_relative_mouse_backend() {
  return std::make_unique<MacOSRelativeMouseBackend>();
}

}  // namespace ldv::input
