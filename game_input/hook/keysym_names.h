#pragma once
// X11 keysym names, as libX11 spells them (XStringToKeysym / XKeysymToString): "w" <-> 0x77,
// "comma" <-> 0x2c. The key-code rules for Linux rely on them; where libX11 is not part of the
// build both lookups give nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ldv::input {

// The keysym named `name`, or nothing (NoSymbol, or no libX11).
std::optional<std::int64_t> x11_string_to_keysym(std::string_view name);
// The name of a keysym, or nothing.
std::optional<std::string> x11_keysym_to_string(std::int64_t keysym);

}  // namespace ldv::input
