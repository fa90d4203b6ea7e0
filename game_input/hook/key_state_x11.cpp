#include "game_input/hook/key_state.h"

#include <mutex>

// X11 last: its macros clash with other headers.
#include <X11/Xlib.h>

namespace ldv::input {

std::optional<bool> query_key_down(std::int64_t vk) {
  // One connection for the process, opened on first use; the query is a single round trip.
  static std::mutex mutex;
  static Display* display = nullptr;
  static bool tried = false;
  std::lock_guard lock(mutex);
  if (!tried) {
    tried = true;
    display = XOpenDisplay(nullptr);
  }
  if (!display || vk < 0) return std::nullopt;
  const KeyCode code = XKeysymToKeycode(display, static_cast<KeySym>(vk));
  if (code == 0) return std::nullopt;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  return (keys[code / 8] & (1 << (code % 8))) != 0;
}

}  // namespace ldv::input
