#pragma once
// Whether the operating system draws the pointer right now. A visible pointer means the game
// shows a cursor-driven interface; hidden (and unknown) means camera control by mouse motion.
#include <cstdint>
#include <string_view>

namespace ldv::input {

enum class CursorVisibility { visible, hidden, unknown };

// "visible", "hidden", "unknown".
std::string_view to_string(CursorVisibility visibility);

// Never fails: every platform error is unknown. Linux always answers unknown.
CursorVisibility is_system_cursor_visible();

// Windows CURSORINFO flags.
inline constexpr std::uint32_t CURSOR_SHOWING_FLAG = 0x1;
inline constexpr std::uint32_t CURSOR_SUPPRESSED_FLAG = 0x2;

// The answer for a GetCursorInfo result: a failed call is unknown; suppressed wins over showing.
CursorVisibility cursor_visibility_from_windows_flags(bool call_succeeded, std::uint32_t flags);

}  // namespace ldv::input
