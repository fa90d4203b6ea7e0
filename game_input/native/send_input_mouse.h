#pragma once
// The Windows relative mouse as a plan of SendInput mouse records. The records are built here,
// platform-neutral; output_backends_windows.cpp turns each into one INPUT and sends it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "game_input/native/output_backends.h"

namespace ldv::input::send_input {

// MOUSEINPUT dwFlags values (named apart from the system macros).
inline constexpr std::uint32_t FLAG_MOVE = 0x0001;
inline constexpr std::uint32_t FLAG_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t FLAG_LEFTUP = 0x0004;
inline constexpr std::uint32_t FLAG_RIGHTDOWN = 0x0008;
inline constexpr std::uint32_t FLAG_RIGHTUP = 0x0010;
inline constexpr std::uint32_t FLAG_MIDDLEDOWN = 0x0020;
inline constexpr std::uint32_t FLAG_MIDDLEUP = 0x0040;
inline constexpr std::uint32_t FLAG_WHEEL = 0x0800;
inline constexpr std::uint32_t FLAG_HWHEEL = 0x1000;
inline constexpr int WHEEL_STEP = 120;  // one wheel notch

// One INPUT_MOUSE record (time and dwExtraInfo are always 0).
struct MouseRecord {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  bool operator==(const MouseRecord&) const = default;
};

// Empty for (0, 0).
std::vector<MouseRecord> plan_move(int dx, int dy);
// "left", "right" or "middle"; any other name: ValueError "Unsupported mouse button: {button}".
MouseRecord plan_button(const std::string& button, bool pressed);
// Horizontal wheel first (dx), then vertical (dy); zero parts are left out. Negative amounts
// travel as two's complement in mouse_data.
std::vector<MouseRecord> plan_scroll(int dx, int dy);

// Mouse back end over a sender that delivers one record (SendInput with exactly one input).
class SendInputMouseBackend : public MouseBackend {
 public:
  using Sender = std::function<void(const MouseRecord&)>;
  explicit SendInputMouseBackend(Sender sender) : sender_(std::move(sender)) {}

  void move(int dx, int dy, const std::vector<std::string>& active_buttons) override;
  void press(const std::string& button) override;
  void release(const std::string& button) override;
  void click(const std::string& button, int count) override;
  void scroll(int dx, int dy) override;
  void cleanup() override {}

 private:
  Sender sender_;
};

}  // namespace ldv::input::send_input
