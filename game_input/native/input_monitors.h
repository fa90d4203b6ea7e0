#pragma once
// Platform monitors that observe the physical mouse and keyboard below the hook layer. They
// report device motion rather than pointer positions, so motion keeps arriving while a game
// holds the pointer in place. Callbacks run on the monitors' own threads.
//
// Per platform: Linux has an XInput 2 raw-motion monitor (when the X server offers XInput 2)
// and no native key monitor; macOS and Windows provide theirs in input_monitors_macos.* and
// input_monitors_windows.cpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ldv::input {

// Relative device motion, +x right, +y down; never called with dx = dy = 0. ts: seconds on
// perf_counter(), or absent (the receiver then reads the clock).
using MouseDeltaCallback = std::function<void(int dx, int dy, std::optional<double> ts)>;
// One key press or release by the platform's key code.
using KeyEventCallback = std::function<void(std::int64_t key_code, std::optional<double> ts)>;
// One button press or release at a screen position.
using MouseButtonCallback =
    std::function<void(const std::string& button, bool pressed, int x, int y, std::optional<double> ts)>;

class InputMonitor {
 public:
  virtual ~InputMonitor() = default;
  // Returns once the monitor is delivering; throws RuntimeError when it cannot.
  virtual void start() = 0;
  // Safe at any time, also after a failed start; a stopped monitor can be started again.
  virtual void stop() = 0;
};

// The platform's raw relative-mouse monitor, or nullptr where there is none.
std::unique_ptr<InputMonitor> build_raw_mouse_monitor(MouseDeltaCallback on_delta);

// The platform's native key and button monitor (macOS only), or nullptr. on_delta may be
// empty; when given, the monitor also reports motion.
std::unique_ptr<InputMonitor> build_native_input_monitor(KeyEventCallback on_press, KeyEventCallback on_release,
                                                         MouseButtonCallback on_button,
                                                         MouseDeltaCallback on_delta = {});

}  // namespace ldv::input
