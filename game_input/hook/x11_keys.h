#pragma once
// X11 key identities: the special-key table (names to keysyms) and the link between keysyms
// and characters. On X11 a key's virtual key number is its keysym.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game_input/hook/hook_layer.h"

namespace ldv::input::x11 {

// space, enter, esc, tab, backspace, delete, insert, home, end, page_up, page_down, left,
// right, up, down, shift, ctrl, alt, cmd (Super), caps_lock, f1 to f24, then the right-hand
// modifiers and the lock and system keys (shift_r, ctrl_r, alt_r, alt_gr, cmd_r, num_lock,
// scroll_lock, pause, print_screen, menu).
const std::vector<SpecialKey>& special_key_table();

// The special name of a keysym, or nothing.
std::optional<std::string> special_name_for_keysym(std::int64_t keysym);

// The character a keysym stands for (Latin-1 and Unicode keysyms), or "".
std::string keysym_to_character(std::int64_t keysym);

// The keysym that types one character (one code point; control characters \n, \r, \t and \b
// map to Return, Tab and BackSpace), or nothing.
std::optional<std::int64_t> character_to_keysym(std::string_view character);

// The hook key for a keysym: special keys carry their name and no character.
HookKey hook_key_for_keysym(std::int64_t keysym);

}  // namespace ldv::input::x11
