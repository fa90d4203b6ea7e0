#pragma once
// The action executor: turns the change from one predicted frame to the next into input. Key
// and button sections give releases, taps and presses; mouse and stick sections give motion,
// bounded per frame and spread over a few milliseconds so that raw-input games see it smooth.
//
// A frame payload is {"action": token, "ts": seconds, "dt": seconds} (ts and dt optional) or a
// bare action token. execute keeps no state: the caller keeps the previous payload and the
// codec keeps the tap fire times (so they live and reset with the codec's stream).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "game_input/input_library.h"
#include "recorder/action_codec.h"

namespace ldv::runtime {

using PlannedInputAction = recorder::PlannedInputAction;

// Minimum time between two taps of one tap key while its slot stays 1, unless the key sets
// its own tap_cooldown_ms.
inline constexpr double DEFAULT_TAP_COOLDOWN_S = 0.18;
// A mouse move is spread over this share of the frame time, within [min, max] seconds.
inline constexpr double DEFAULT_MOUSE_SMOOTHING_FRAME_FRACTION = 0.5;
inline constexpr double DEFAULT_MOUSE_SMOOTHING_MIN_DURATION_S = 0.003;
inline constexpr double DEFAULT_MOUSE_SMOOTHING_MAX_DURATION_S = 0.012;
// Shorter moves are sent at once: spreading a few pixels only adds latency.
inline constexpr double DEFAULT_MOUSE_SMOOTHING_MIN_DISTANCE_PX = 4.0;
// Frame time assumed for smoothing when none is known.
inline constexpr double FALLBACK_FRAME_TIME_S = 1.0 / 60.0;

// Told of every key and mouse button HeldInputs starts or stops holding, as it happens (the
// input guardian mirrors them so that it can let go if our process dies).
class HeldInputsObserver {
 public:
  virtual ~HeldInputsObserver() = default;
  virtual void key_changed(std::int64_t vk, bool down) = 0;
  virtual void button_changed(const std::string& button, bool down) = 0;
};

// What the agent holds during live play: keys and mouse buttons it pressed and not yet released,
// and whether it drove the virtual pad. A pause, a stop or an error lets go of all of it.
class HeldInputs {
 public:
  // Before an action is performed: a pad action marks the pad as driven, since a failure half-way
  // may already have moved it.
  void note_attempt(const PlannedInputAction& action);
  // After an action was performed: downs are held, ups are let go.
  void track(const PlannedInputAction& action);

  bool empty() const { return keys_.empty() && buttons_.empty() && !pad_driven_; }
  const std::unordered_set<input::KeyCode>& keys() const { return keys_; }
  const std::set<std::string>& buttons() const { return buttons_; }
  bool pad_driven() const { return pad_driven_; }

  // Not owned; null for none. Told of every tracked key and button press and release, and of
  // each release release_all performed successfully (a failed one stays held for the observer).
  void set_observer(HeldInputsObserver* observer) { observer_ = observer; }

  // Releases every held key, then every held mouse button, then returns a driven pad to rest
  // (buttons up, sticks centred, triggers 0). Every step is attempted and everything is forgotten;
  // the first failure is rethrown afterwards.
  void release_all(input::InputLibrary& library);

 private:
  std::unordered_set<input::KeyCode> keys_;
  std::set<std::string> buttons_;
  bool pad_driven_ = false;
  HeldInputsObserver* observer_ = nullptr;
};

// Plans the frame (releases, taps, presses per section in keybind order, then the analog
// actions), performs the list through the library's apply_actions and returns it.
// A physical input bound in several sections is held while any of them holds it: its release is
// left out while another section keeps it, its press while another section already held it, and
// a tap of it while it is held.
// With `held`, every action is tracked as soon as it was performed, so that when the library fails
// half-way the caller can still release what the earlier actions pressed.
//   previous: the previous frame's payload; null when there is none (first frame, resume).
//   frame_time_s: overrides the payload's dt / ts for smoothing and the codec.
//   max_mouse_delta: per-axis bound of each mouse move in pixels (0 removes mouse moves).
// Malformed payloads fail with ValueError before anything is sent; errors of the library
// propagate with the actions before them already performed.
std::vector<PlannedInputAction> execute(const Json& current, const Json& previous, recorder::ActionCodec& codec,
                                        input::InputLibrary& library,
                                        std::optional<double> frame_time_s = std::nullopt,
                                        std::optional<std::int64_t> max_mouse_delta = std::nullopt,
                                        bool smooth_mouse = true, HeldInputs* held = nullptr);

// Everything execute does except performing the list (the tap fire times are updated).
std::vector<PlannedInputAction> plan_execution(const Json& current, const Json& previous,
                                               recorder::ActionCodec& codec,
                                               std::optional<double> frame_time_s = std::nullopt,
                                               std::optional<std::int64_t> max_mouse_delta = std::nullopt,
                                               bool smooth_mouse = true);

// Each mouse_move's dx and dy clamped to [-limit, limit] (a negative limit counts as 0); a
// limit of 0 removes every mouse_move, and so does a move that ends as (0, 0). Other actions
// stay as they are, in place.
std::vector<PlannedInputAction> clamp_mouse_moves(const std::vector<PlannedInputAction>& actions,
                                                  std::int64_t limit);

// Adds duration_s = clamp(frame_time * 0.5, 0.003, 0.012), rounded to 6 decimals, to every
// mouse_move of at least 4 pixels; a frame time that is not a finite positive number counts as
// 1/60 s.
std::vector<PlannedInputAction> add_mouse_smoothing(const std::vector<PlannedInputAction>& actions,
                                                    double frame_time_s);

}  // namespace ldv::runtime
