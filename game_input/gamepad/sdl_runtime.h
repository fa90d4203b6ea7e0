#pragma once
// The process's one SDL joystick instance, shared by the gamepad poll thread, the SDL virtual
// pad and the button capture dialog. Start-up and shut-down are counted here so that one user
// never shuts SDL down under another, and every joystick call goes through one mutex.
#include <mutex>

namespace ldv::input::sdl {

// Held around every SDL joystick / event-pump call (re-entrant).
std::recursive_mutex& joystick_mutex();

// Sets SDL_VIDEODRIVER to "dummy" unless the environment already names one.
void apply_video_driver_default();

// Counted start of SDL's joystick and events subsystems (the first user starts them).
// Throws RuntimeError "SDL joystick subsystem init failed: {SDL error}".
void acquire();
// Counted stop; the last user shuts the subsystems down. Extra calls are ignored.
void release();
// Number of current users (for diagnostics and tests).
int user_count();

// acquire() for the life of the object.
class Session {
 public:
  Session() { acquire(); }
  ~Session() { release(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

}  // namespace ldv::input::sdl
