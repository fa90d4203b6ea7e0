#include "game_input/gamepad/sdl_runtime.h"

#include <SDL.h>

#include <string>

#include "common/errors.h"

namespace ldv::input::sdl {
namespace {

constexpr Uint32 SUBSYSTEMS = SDL_INIT_JOYSTICK | SDL_INIT_EVENTS;
int g_users = 0;  // guarded by joystick_mutex()

}  // namespace

std::recursive_mutex& joystick_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

void apply_video_driver_default() {
  // SDL's own environment access, so that SDL reads what is written here on every platform.
  SDL_setenv("SDL_VIDEODRIVER", "dummy", 0);
}

void acquire() {
  std::lock_guard lock(joystick_mutex());
  apply_video_driver_default();
  if (g_users == 0) {
    if (SDL_InitSubSystem(SUBSYSTEMS) < 0) {
      throw RuntimeError(std::string("SDL joystick subsystem init failed: ") + SDL_GetError());
    }
  }
  ++g_users;
}

void release() {
  std::lock_guard lock(joystick_mutex());
  if (g_users == 0) return;
  if (--g_users == 0) SDL_QuitSubSystem(SUBSYSTEMS);
}

int user_count() {
  std::lock_guard lock(joystick_mutex());
  return g_users;
}

}  // namespace ldv::input::sdl
