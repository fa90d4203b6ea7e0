// The toggle key on macOS: the native key monitor (the capture path recording uses), since the
// hook layer's keyboard listener next to the Qt event loop can crash the process there.
#include <optional>
#include <string>

#include "common/errors.h"
#include "desktop_app/recording/toggle_listener.h"
#include "game_input/native/input_monitors.h"

namespace ldv::recording {

std::unique_ptr<input::InputMonitor> start_native_toggle_monitor(ToggleKeyListener& listener) {
  auto monitor = input::build_native_input_monitor(
      [&listener](std::int64_t key_code, std::optional<double>) { listener.handle_press(key_code); },
      [&listener](std::int64_t key_code, std::optional<double>) { listener.handle_release(key_code); },
      [](const std::string&, bool, int, int, std::optional<double>) {});
  if (!monitor) throw RuntimeError(NATIVE_MONITOR_UNAVAILABLE_MESSAGE);
  monitor->start();
  return monitor;
}

}  // namespace ldv::recording
