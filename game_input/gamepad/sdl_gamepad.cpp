#include "game_input/gamepad/sdl_gamepad.h"

#include <SDL.h>

#include <cstring>

#include "common/errors.h"
#include "game_input/gamepad/pad_axes.h"
#include "game_input/gamepad/sdl_runtime.h"

namespace ldv::input {
namespace {

constexpr Uint16 PAD_VENDOR_ID = 0x045E;
constexpr Uint16 PAD_PRODUCT_ID = 0x028E;

int attach_virtual_joystick() {
#if SDL_VERSION_ATLEAST(2, 24, 0)
  SDL_VirtualJoystickDesc desc;
  std::memset(&desc, 0, sizeof desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SdlGamepadBackend::JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SdlGamepadBackend::AXIS_COUNT;
  desc.nbuttons = SdlGamepadBackend::BUTTON_COUNT;
  desc.nhats = SdlGamepadBackend::HAT_COUNT;
  desc.vendor_id = PAD_VENDOR_ID;
  desc.product_id = PAD_PRODUCT_ID;
  desc.padding = 0;
  desc.button_mask = 0;
  desc.axis_mask = 0;
  desc.name = SdlGamepadBackend::DEVICE_NAME;
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  if (index >= 0) return index;
#endif
  return SDL_JoystickAttachVirtual(
      static_cast<SDL_JoystickType>(SdlGamepadBackend::JOYSTICK_TYPE_GAMECONTROLLER),
      SdlGamepadBackend::AXIS_COUNT, SdlGamepadBackend::BUTTON_COUNT, SdlGamepadBackend::HAT_COUNT);
}

}  // namespace

SdlGamepadBackend::SdlGamepadBackend() {
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  SDL_SetHint("SDL_JOYSTICK_HIDAPI", "1");
  sdl::acquire();
  session_held_ = true;
  try {
    std::lock_guard lock(sdl::joystick_mutex());
    const int attached_at = attach_virtual_joystick();
    if (attached_at < 0) {
      throw RuntimeError(
          "SDL virtual joystick attach failed \u2014 SDL_GetError may describe missing permissions "
          "(Linux uinput) or an unsupported SDL build.");
    }
    joystick_ = SDL_JoystickOpen(attached_at);
    if (!joystick_) {
      SDL_JoystickDetachVirtual(attached_at);
      throw RuntimeError("SDL_JoystickOpen failed for virtual joystick.");
    }
    instance_id_ = SDL_JoystickInstanceID(joystick_);
    reset();
  } catch (...) {
    close();
    throw;
  }
}

SdlGamepadBackend::~SdlGamepadBackend() { close(); }

int SdlGamepadBackend::device_index() const {
  if (instance_id_ < 0) return -1;
  std::lock_guard lock(sdl::joystick_mutex());
  const int count = SDL_NumJoysticks();
  for (int i = 0; i < count; ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == instance_id_) return i;
  }
  return -1;
}

void SdlGamepadBackend::close() {
  {
    std::lock_guard lock(sdl::joystick_mutex());
    const int index = device_index();
    if (joystick_) {
      SDL_JoystickClose(joystick_);
      joystick_ = nullptr;
    }
    if (index >= 0) SDL_JoystickDetachVirtual(index);
    instance_id_ = -1;
  }
  if (session_held_) {
    session_held_ = false;
    sdl::release();
  }
}

void SdlGamepadBackend::set_axis(int axis, double value) {
  SDL_JoystickSetVirtualAxis(joystick_, axis, static_cast<Sint16>(axis_from_float(value)));
}

void SdlGamepadBackend::set_button(int index, bool pressed) {
  if (index < 0 || index >= BUTTON_COUNT) return;
  std::lock_guard lock(sdl::joystick_mutex());
  if (!joystick_) return;
  SDL_JoystickSetVirtualButton(joystick_, index, pressed ? SDL_PRESSED : SDL_RELEASED);
}

void SdlGamepadBackend::reset() {
  std::lock_guard lock(sdl::joystick_mutex());
  if (!joystick_) return;
  for (int axis = 0; axis < 4; ++axis) SDL_JoystickSetVirtualAxis(joystick_, axis, 0);
  SDL_JoystickSetVirtualAxis(joystick_, 4, TRIGGER_AXIS_IDLE);
  SDL_JoystickSetVirtualAxis(joystick_, 5, TRIGGER_AXIS_IDLE);
  for (int button = 0; button < BUTTON_COUNT; ++button) {
    SDL_JoystickSetVirtualButton(joystick_, button, SDL_RELEASED);
  }
  SDL_JoystickSetVirtualHat(joystick_, 0, SDL_HAT_CENTERED);
  SDL_JoystickUpdate();
  SDL_PumpEvents();
}

void SdlGamepadBackend::set_left_stick_float(double x, double y) {
  std::lock_guard lock(sdl::joystick_mutex());
  if (!joystick_) return;
  set_axis(0, x);
  set_axis(1, y);
}

void SdlGamepadBackend::set_right_stick_float(double x, double y) {
  std::lock_guard lock(sdl::joystick_mutex());
  if (!joystick_) return;
  set_axis(2, x);
  set_axis(3, y);
}

void SdlGamepadBackend::press_button(int index) { set_button(index, true); }
void SdlGamepadBackend::release_button(int index) { set_button(index, false); }

void SdlGamepadBackend::flush() {
  std::lock_guard lock(sdl::joystick_mutex());
  if (!joystick_) return;
  SDL_JoystickUpdate();
  SDL_PumpEvents();
}

}  // namespace ldv::input
