// X11 and Wayland offer no reliable "is the pointer drawn" query across compositors, so Linux
// answers unknown, which callers treat like hidden.
#include "game_input/cursor_visibility.h"

namespace ldv::input {

CursorVisibility is_system_cursor_visible() { return CursorVisibility::unknown; }

}  // namespace ldv::input
