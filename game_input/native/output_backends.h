#pragma once
// Native injectors that the keyboard and mouse controllers prefer over the hook layer:
// macOS (Quartz events, relative mouse with a pinned hidden pointer) and Windows (SendInput).
// Linux has none: both builders give nullptr there and the controllers use the hook layer.
#include <memory>
#include <string>
#include <vector>

namespace ldv::input {

class MouseBackend {
 public:
  virtual ~MouseBackend() = default;
  // Relative motion; active_buttons: sorted names of the buttons the caller holds ("left", ...),
  // used for drags. (0, 0) does nothing.
  virtual void move(int dx, int dy, const std::vector<std::string>& active_buttons) = 0;
  virtual void press(const std::string& button) = 0;
  virtual void release(const std::string& button) = 0;
  // max(0, count) times press then release.
  virtual void click(const std::string& button, int count) = 0;
  // Wheel steps; (0, 0) does nothing.
  virtual void scroll(int dx, int dy) = 0;
  // Gives the pointer back (visible, following the mouse); repeated calls do nothing.
  virtual void cleanup() = 0;
};

class KeyboardBackend {
 public:
  virtual ~KeyboardBackend() = default;
  // key_code: the platform's virtual key number (Carbon key code on macOS).
  virtual void press(int key_code) = 0;
  virtual void release(int key_code) = 0;
  virtual void tap(int key_code) = 0;  // press then release
};

// macOS: a Quartz keyboard back end; elsewhere nullptr.
std::unique_ptr<KeyboardBackend> build_keyboard_backend();
// macOS and Windows: a relative mouse back end; elsewhere nullptr.
std::unique_ptr<MouseBackend> build_relative_mouse_backend();

}  // namespace ldv::input
