#pragma once
// Synthetic keyboard and mouse input on a test display through the XTEST extension, for tests
// that drive the test game the way a user (or live play) would.
#include <set>
#include <string>

namespace ldv::test {

class XInput {
 public:
  // Opens its own connection to `display_name`; `ok()` is false when that or XTEST is missing.
  explicit XInput(const std::string& display_name);
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  bool ok() const { return display_ != nullptr; }

  // Raises the window and gives it the keyboard focus.
  void focus(unsigned long window);
  // A key by keysym name ("space", "d", "Left").
  void key(const std::string& keysym_name, bool down);
  void button(unsigned int button, bool down);
  void move_pointer(int x, int y);
  // Keysym names of every key the X server has down right now, whoever pressed it.
  std::set<std::string> keys_down();

 private:
  void* display_ = nullptr;  // Display*, kept opaque so Xlib stays out of test headers
};

}  // namespace ldv::test
