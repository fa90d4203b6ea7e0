#include "game_input/hook/keysym_names.h"

// Builds without libX11: keysym names cannot be looked up.
namespace ldv::input {

std::optional<std::int64_t> x11_string_to_keysym(std::string_view) { return std::nullopt; }
std::optional<std::string> x11_keysym_to_string(std::int64_t) { return std::nullopt; }

}  // namespace ldv::input
