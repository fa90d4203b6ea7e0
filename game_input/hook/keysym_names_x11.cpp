#include "game_input/hook/keysym_names.h"

#include <X11/Xlib.h>

namespace ldv::input {

std::optional<std::int64_t> x11_string_to_keysym(std::string_view name) {
  const std::string text(name);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  const KeySym keysym = XStringToKeysym(text.c_str());
  if (keysym == NoSymbol) return std::nullopt;
  return static_cast<std::int64_t>(keysym);
}

std::optional<std::string> x11_keysym_to_string(std::int64_t keysym) {
  if (keysym <= 0 || keysym > 0x1FFFFFFF) return std::nullopt;
  const char* name = XKeysymToString(static_cast<KeySym>(keysym));
  if (!name) return std::nullopt;
  return std::string(name);
}

}  // namespace ldv::input
