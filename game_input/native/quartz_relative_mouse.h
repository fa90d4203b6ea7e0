#pragma once
// The macOS relative mouse for games that capture the pointer: the pointer is hidden, decoupled
// from the mouse and pinned at the display centre while synthetic motion events carry the
// deltas. The decisions live here, platform-neutral, over QuartzMouseApi; the macOS file
// supplies the real Quartz calls.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "game_input/native/output_backends.h"

namespace ldv::input::quartz {

// CGEventType values.
inline constexpr int EVENT_LEFT_MOUSE_DOWN = 1;
inline constexpr int EVENT_LEFT_MOUSE_UP = 2;
inline constexpr int EVENT_RIGHT_MOUSE_DOWN = 3;
inline constexpr int EVENT_RIGHT_MOUSE_UP = 4;
inline constexpr int EVENT_MOUSE_MOVED = 5;
inline constexpr int EVENT_LEFT_MOUSE_DRAGGED = 6;
inline constexpr int EVENT_RIGHT_MOUSE_DRAGGED = 7;
inline constexpr int EVENT_OTHER_MOUSE_DOWN = 25;
inline constexpr int EVENT_OTHER_MOUSE_UP = 26;
inline constexpr int EVENT_OTHER_MOUSE_DRAGGED = 27;
// CGMouseButton values.
inline constexpr int MOUSE_BUTTON_LEFT = 0;
inline constexpr int MOUSE_BUTTON_RIGHT = 1;
inline constexpr int MOUSE_BUTTON_CENTER = 2;

struct MouseEventPlan {
  int event_type = EVENT_MOUSE_MOVED;
  int button = MOUSE_BUTTON_CENTER;
  bool operator==(const MouseEventPlan&) const = default;
};

// The motion event for the held buttons: a drag of left, else right, else "other" when any
// button is held; a plain move otherwise.
MouseEventPlan plan_motion(const std::vector<std::string>& active_buttons);
// "left" and "right" have their own types; every other name is an "other" button (centre).
MouseEventPlan plan_button(const std::string& button, bool pressed);

struct Point {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Point&) const = default;
};

// The Quartz calls the relative mouse needs.
class QuartzMouseApi {
 public:
  virtual ~QuartzMouseApi() = default;
  // Centre of the main display (read once, at construction of the back end).
  virtual Point display_center() = 0;
  // The pointer's position now; nullopt when no event can be created to read it.
  virtual std::optional<Point> current_location() = 0;
  virtual void associate_mouse_and_cursor(bool associated) = 0;
  virtual void hide_cursor() = 0;
  virtual void show_cursor() = 0;
  virtual void warp_cursor(Point where) = 0;
  // Creates, posts at the HID tap and releases one mouse event; with delta, the event's delta
  // fields carry it. Throws RuntimeError "Failed to create a macOS mouse event." when refused.
  virtual void post_mouse_event(const MouseEventPlan& plan, Point where,
                                std::optional<std::pair<int, int>> delta) = 0;
  // Pixel-unit scroll with two wheels (wheel 1 vertical, wheel 2 horizontal). Throws
  // RuntimeError "Failed to create a macOS scroll event." when refused.
  virtual void post_scroll_event(int wheel1, int wheel2) = 0;
};

class QuartzRelativeMouse : public MouseBackend {
 public:
  explicit QuartzRelativeMouse(std::unique_ptr<QuartzMouseApi> api);

  void move(int dx, int dy, const std::vector<std::string>& active_buttons) override;
  // Press and release happen where the pointer is and leave its hidden/pinned state alone.
  void press(const std::string& button) override;
  void release(const std::string& button) override;
  void click(const std::string& button, int count) override;
  void scroll(int dx, int dy) override;
  void cleanup() override;

  bool is_prepared() const;

 private:
  void prepare();
  void post_button(const std::string& button, bool pressed);

  std::unique_ptr<QuartzMouseApi> api_;
  Point center_;
  mutable std::mutex mutex_;
  bool prepared_ = false;
};

}  // namespace ldv::input::quartz
