#pragma once
// An optional press-to-toggle tracker of the in-game interface mode, kept for tools: every
// press of a ui_toggle key flips the flag. Recording and live play take the interface flag from
// the system cursor's visibility instead and do not use it.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "game_input/raw_input_event.h"
#include "recorder/keybinds.h"

namespace ldv::recorder {

class UIStateTracker {
 public:
  explicit UIStateTracker(const KeybindList& keybinds, bool initial = false);

  // Applies one frame's events in order and gives the flag. A press of a toggle key that is not
  // already held flips it (auto-repeated presses of a held key do not).
  bool update(const std::vector<input::RawInputEvent>& events);
  // The same for one planned input action ({"kind": "key_down", "key": {...}}, ...).
  bool apply_executed_action(const Json& action);

  bool ui_active() const { return active_; }
  bool has_toggles() const { return !toggle_vks_.empty() || !toggle_buttons_.empty() || !toggle_pads_.empty(); }
  // Sets the flag and forgets every held key and button.
  void reset(bool initial = false);

 private:
  template <class T>
  void press(const std::set<T>& toggles, std::set<T>& held, const T& id);

  bool active_ = false;
  std::set<std::int64_t> toggle_vks_;
  std::set<std::string> toggle_buttons_;
  std::set<std::int64_t> toggle_pads_;
  std::set<std::int64_t> held_vks_;
  std::set<std::string> held_buttons_;
  std::set<std::int64_t> held_pads_;
};

}  // namespace ldv::recorder
