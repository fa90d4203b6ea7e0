#pragma once
// Whether the game window has the keyboard focus. Synthetic key presses go to whichever window
// has the focus, so while the player has switched to another window (or a dialog popped up) the
// agent must not act: its keys would land there.
#include <memory>
#include <string>

namespace ldv::runtime {

enum class FocusState {
  Focused,
  NotFocused,
  Unknown,  // the platform cannot tell, or the window is gone: the caller decides without it
};

class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  virtual FocusState check() = 0;
};

// The platform's probe for the window with this id (as the window list gives it). On X11 a
// window "has the focus" when key events would reach it: the input focus is the window, one of
// its children, or the window manager's frame around it; with focus following the pointer, the
// pointer is over it. Elsewhere the probe answers Unknown.
std::unique_ptr<FocusProbe> make_window_focus_probe(const std::string& window_id);

}  // namespace ldv::runtime
