#pragma once
// The US-layout macOS key codes (Carbon virtual key numbers) of the 47 character keys, used to
// translate key codes between platforms. Codes 10, 36, 48, 49 and those above 50 are not here.
#include <optional>
#include <utility>
#include <vector>

namespace ldv::input {

// (character, key code) pairs in table order.
const std::vector<std::pair<char, int>>& darwin_us_keycode_map();

// The key code of a character (as given: callers lower-case letters first), or nothing.
std::optional<int> darwin_us_keycode(char32_t character);
// The character of a key code, or nothing.
std::optional<char> darwin_us_character(long long key_code);

}  // namespace ldv::input
