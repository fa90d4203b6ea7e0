#include <windows.h>

#include "game_input/cursor_visibility.h"

namespace ldv::input {

CursorVisibility is_system_cursor_visible() {
  CURSORINFO info{};
  info.cbSize = sizeof(info);
  const bool ok = GetCursorInfo(&info) != FALSE;
  return cursor_visibility_from_windows_flags(ok, static_cast<std::uint32_t>(info.flags));
}

}  // namespace ldv::input
