// Windows: relative motion, buttons and wheel through SendInput; keys stay with the hook layer.
#include <windows.h>

#include <string>
#include <system_error>

#include "common/errors.h"
#include "game_input/native/output_backends.h"
#include "game_input/native/send_input_mouse.h"

namespace ldv::input {
namespace {

static_assert(send_input::FLAG_MOVE == MOUSEEVENTF_MOVE);
static_assert(send_input::FLAG_LEFTDOWN == MOUSEEVENTF_LEFTDOWN &&
              send_input::FLAG_LEFTUP == MOUSEEVENTF_LEFTUP);
static_assert(send_input::FLAG_RIGHTDOWN == MOUSEEVENTF_RIGHTDOWN &&
              send_input::FLAG_RIGHTUP == MOUSEEVENTF_RIGHTUP);
static_assert(send_input::FLAG_MIDDLEDOWN == MOUSEEVENTF_MIDDLEDOWN &&
              send_input::FLAG_MIDDLEUP == MOUSEEVENTF_MIDDLEUP);
static_assert(send_input::FLAG_WHEEL == MOUSEEVENTF_WHEEL &&
              send_input::FLAG_HWHEEL == MOUSEEVENTF_HWHEEL);
static_assert(send_input::WHEEL_STEP == WHEEL_DELTA);

// Exactly one input per call, so a refusal names the record that failed.
void send_one(const send_input::MouseRecord& record) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = record.dx;
  input.mi.dy = record.dy;
  input.mi.mouseData = record.mouse_data;
  input.mi.dwFlags = record.flags;
  input.mi.time = 0;
  input.mi.dwExtraInfo = 0;
  if (SendInput(1, &input, sizeof(INPUT)) != 1) {
    const DWORD code = GetLastError();
    throw RuntimeError("[WinError " + std::to_string(code) + "] " +
                       std::system_category().message(static_cast<int>(code)));
  }
}

class WindowsRelativeMouseBackend final : public send_input::SendInputMouseBackend {
 public:
  WindowsRelativeMouseBackend() : SendInputMouseBackend(&send_one) {}
};

}  // namespace

std::unique_ptr<KeyboardBackend> build_keyboard_backend() { return nullptr; }

std::unique_ptr<MouseBackend> build_relative_mouse_backend() {
  return std::make_unique<WindowsRelativeMouseBackend>();
}

}  // namespace ldv::input
