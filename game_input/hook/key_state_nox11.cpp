#include "game_input/hook/key_state.h"

namespace ldv::input {

// Platforms without X11 answer from their input events only.
std::optional<bool> query_key_down(std::int64_t) { return std::nullopt; }

}  // namespace ldv::input
