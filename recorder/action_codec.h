#pragma once
// The action codec: raw input events of one frame -> the frame's action token (recording), and
// action tokens -> planned input actions (live play). One member per section in keybind order:
//   state section   [0|1, ...]                 one slot per key
//   mouse movement  {dx_raw, dy_raw, nx, ny}   summed motion and its normalised form
//   stick           {stick_x, stick_y}          position after the radial dead zone
// The codec keeps the held state of every state section between frames, so one instance
// follows one stream of frames, on one thread at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "game_input/key_codes.h"
#include "game_input/raw_input_event.h"
#include "recorder/action_schema.h"
#include "recorder/keybinds.h"

namespace ldv::recorder {

// One input action to perform: the same JSON record as input::PlannedInputAction, which the
// input library's apply_actions executes (kept as Json here so the codec does not pull in the
// output controllers):
// {"section_name", "kind", ...} with key_down/key_up {"key": {vk, label, platform}},
// mouse_down/mouse_up {"button": "left"}, gamepad_button_down/up {"button": 0},
// mouse_move {"dx", "dy"} and gamepad_stick {"stick_role", "x", "y"}.
using PlannedInputAction = Json;

// Whatever performs planned actions (the input library's apply_actions, a test double).
using ActionSink = std::function<void(const std::vector<PlannedInputAction>&)>;

// One key of a state section as a control: a keyboard key, a mouse button or a gamepad button.
struct DecodedControl {
  std::string section_name;
  KeyType device = KeyType::keyboard;  // keyboard, mouse or gamepad_button
  std::optional<input::KeyCode> key;    // keyboard
  std::string button;                   // mouse
  std::int64_t gamepad_button = -1;     // gamepad_button
};

struct DecodedActionToken {
  Json frame_id;  // copied from the sample; null when missing
  Json ts;
  Json image;
  std::vector<PlannedInputAction> actions;  // mouse_move and gamepad_stick, in section order
};

// (section name, key index) -> time of the last tap live play fired for that key.
using TapFireTimes = std::map<std::pair<std::string, std::size_t>, double>;

class ActionCodec {
 public:
  // No list or an empty one: the default (empty) action space. Scales not positive or not
  // finite: ValueError "mouse_norm_abs_max_x must be positive, got {value}." (or _y).
  explicit ActionCodec(std::optional<KeybindList> keybinds = std::nullopt,
                       double mouse_norm_abs_max_x = 400.0, double mouse_norm_abs_max_y = 400.0);

  const KeybindList& keybinds() const { return keybinds_; }
  double mouse_norm_abs_max_x() const { return scale_x_; }
  double mouse_norm_abs_max_y() const { return scale_y_; }
  // The kind of each section, in keybind order.
  const std::vector<SectionKind>& section_kinds() const { return kinds_; }

  // Every held state back to 0 and the tap fire times emptied.
  void reset_state();

  // Applies one frame's events to the held state and gives the frame's token. The mouse delta
  // is `mouse_delta` when given, else the sum of the frame's mouse_move events; per-call scales
  // override the codec's for this frame.
  Json encode_action_token(const std::vector<input::RawInputEvent>& events,
                           std::optional<std::pair<std::int64_t, std::int64_t>> mouse_delta = std::nullopt,
                           std::optional<double> mouse_norm_abs_max_x = std::nullopt,
                           std::optional<double> mouse_norm_abs_max_y = std::nullopt);

  // A recorded or predicted sample {"action": {...}, "frame_id", "ts", "image"} to its mouse
  // moves and stick positions; state members are only validated (their presses and releases
  // come from build_state_transition_action). The frame duration is accepted and not used.
  DecodedActionToken decode_action_token(const Json& sample,
                                         std::optional<double> frame_duration_s = std::nullopt) const;

  // The validated 0/1 array of a state section; null means all 0.
  std::vector<int> normalize_section_state(std::string_view section_name, const Json& value) const;

  DecodedControl decode_section_control(std::string_view section_name, std::int64_t key_index) const;

  // key_down/key_up, mouse_down/mouse_up or gamepad_button_down/up for that key.
  PlannedInputAction build_state_transition_action(std::string_view section_name, std::int64_t key_index,
                                                   bool press) const;

  // Hands the actions, unchanged, to the input library's apply_actions.
  static void execute_actions(const ActionSink& sink, const std::vector<PlannedInputAction>& actions) {
    sink(actions);
  }
  template <class Library>
    requires requires(Library& library, const std::vector<PlannedInputAction>& actions) {
      library.apply_actions(actions);
    }
  static void execute_actions(Library& library, const std::vector<PlannedInputAction>& actions) {
    library.apply_actions(actions);
  }

  // The held 0/1 values of a state section (empty for analog sections). Unknown name:
  // LookupError "Unknown section name: {section}".
  const std::vector<int>& held_state(std::string_view section_name) const;

  // Owned here, read and written only by the action executor.
  TapFireTimes& tap_fire_times() { return tap_fire_times_; }
  const TapFireTimes& tap_fire_times() const { return tap_fire_times_; }

 private:
  std::size_t section_index(std::string_view section_name) const;
  void apply_event(const input::RawInputEvent& event, std::vector<std::vector<int>>& taps);
  Json encode_stick(const KeybindSection& section, const std::vector<double>* axes) const;
  std::vector<int> validate_state(std::size_t index, const Json& value) const;
  void decode_mouse(const KeybindSection& section, const Json& value, std::vector<PlannedInputAction>& out) const;
  void decode_stick(const KeybindSection& section, const Json& value, std::vector<PlannedInputAction>& out) const;

  KeybindList keybinds_;
  std::vector<SectionKind> kinds_;
  std::map<std::string, std::size_t, std::less<>> index_by_name_;  // first section of a name
  double scale_x_;
  double scale_y_;
  std::vector<std::vector<int>> held_;  // per section; empty for analog sections
  TapFireTimes tap_fire_times_;
};

// The truth value of the key's tap_event.
bool is_tap_event_key(const KeyBinding& key);

// Rounds to the nearest multiple of 0.000001, ties to even, on the exact binary value (the
// rounding every token real goes through).
double round_to_6_decimals(double value);

}  // namespace ldv::recorder
