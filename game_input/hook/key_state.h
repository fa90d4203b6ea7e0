#pragma once
// The keyboard's state asked of the system, not learned from events. A listener that starts
// while a key is already held hears of it only at the key's next auto-repeat, which can come
// after the caller has decided the key is up.
#include <cstdint>
#include <optional>

namespace ldv::input {

// Whether the key with this virtual key number is down right now; nothing when the platform
// cannot say (no display, no such key on the keyboard map, or no query on this platform).
std::optional<bool> query_key_down(std::int64_t vk);

}  // namespace ldv::input
