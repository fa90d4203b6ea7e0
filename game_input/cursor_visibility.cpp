#include "game_input/cursor_visibility.h"

namespace ldv::input {

std::string_view to_string(CursorVisibility visibility) {
  switch (visibility) {
    case CursorVisibility::visible: return "visible";
    case CursorVisibility::hidden: return "hidden";
    case CursorVisibility::unknown: break;
  }
  return "unknown";
}

CursorVisibility cursor_visibility_from_windows_flags(bool call_succeeded, std::uint32_t flags) {
  if (!call_succeeded) return CursorVisibility::unknown;
  // A suppressed pointer (touch or pen input) is not drawn even when it counts as showing.
  if (flags & CURSOR_SUPPRESSED_FLAG) return CursorVisibility::hidden;
  return (flags & CURSOR_SHOWING_FLAG) ? CursorVisibility::visible : CursorVisibility::hidden;
}

}  // namespace ldv::input
