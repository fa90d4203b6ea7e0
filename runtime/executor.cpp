#include "runtime/executor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/time.h"
#include "recorder/keybind_values.h"

namespace ldv::runtime {
namespace {

using recorder::ActionCodec;
using recorder::KeybindSection;
using recorder::KeyBinding;
using recorder::SectionKind;

const Json NULL_JSON = nullptr;

const Json& member(const Json& object, const std::string& name) {
  if (!object.is_object()) return NULL_JSON;
  const auto it = object.find(name);
  return it == object.end() ? NULL_JSON : *it;
}

// The token of a payload: its "action" member, or the payload itself when it has none.
const Json& token_of(const Json& payload, const char* label) {
  if (!payload.is_object()) throw ValueError(std::string(label) + " payload must be a dict.");
  const auto it = payload.find("action");
  const Json& token = it == payload.end() ? payload : *it;
  if (!token.is_object()) throw ValueError(std::string(label) + " payload must contain an action dict.");
  return token;
}

// A payload time as a real; missing, null or unreadable values count as absent.
std::optional<double> time_member(const Json& payload, const char* name) {
  const Json& value = member(payload, name);
  if (value.is_null()) return std::nullopt;
  try {
    return recorder::to_real(value, name);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

double resolve_frame_time(const Json& current, const Json& previous, std::optional<double> frame_time_s) {
  if (frame_time_s) return std::max(0.0, *frame_time_s);
  const Json& dt = member(current, "dt");
  if (!dt.is_null()) return std::max(0.0, recorder::to_real(dt, "dt"));
  const auto current_ts = time_member(current, "ts");
  const auto previous_ts = previous.is_null() ? std::nullopt : time_member(previous, "ts");
  if (current_ts && previous_ts) return std::max(0.0, *current_ts - *previous_ts);
  if (current_ts) return std::max(0.0, *current_ts);
  return 0.0;
}

double tap_cooldown_s(const KeyBinding& key) {
  if (!key.tap_cooldown_ms) return DEFAULT_TAP_COOLDOWN_S;
  return std::max(0.0, static_cast<double>(*key.tap_cooldown_ms) / 1000.0);
}

// One key slot of a state section, with the physical input its press acts on.
struct Slot {
  std::size_t key = 0;
  std::string input;
  bool tap = false;
  int before = 0;
  int after = 0;
};

struct SectionSlots {
  const KeybindSection* section = nullptr;
  std::vector<Slot> slots;
};

std::string kind_of(const PlannedInputAction& action) {
  const Json& kind = member(action, "kind");
  return kind.is_string() ? kind.get<std::string>() : std::string();
}

std::optional<input::KeyCode> action_keycode(const PlannedInputAction& action) {
  try {
    return input::try_get_keycode(input::keyboard_key_from_json(member(action, "key")));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string action_button(const PlannedInputAction& action) {
  const Json& button = member(action, "button");
  if (button.is_null()) return "left";
  return button.is_string() ? button.get<std::string>() : button.dump();
}

// Which physical input a press or release acts on: the key number for keys, the button for mouse
// and pad buttons.
std::string physical_input(const PlannedInputAction& action) {
  const std::string kind = kind_of(action);
  if (kind == "key_down" || kind == "key_up") {
    if (const auto code = action_keycode(action)) return "key " + code->hex();
    return "key " + to_canonical_json(member(action, "key"));
  }
  if (kind == "mouse_down" || kind == "mouse_up") return "mouse " + action_button(action);
  return "pad " + member(action, "button").dump();
}

SectionSlots section_slots(ActionCodec& codec, const KeybindSection& section, const Json* previous_token,
                           const Json& current_token) {
  const std::string& name = section.section_name;
  const std::vector<int> before =
      codec.normalize_section_state(name, previous_token ? member(*previous_token, name) : NULL_JSON);
  const std::vector<int> after = codec.normalize_section_state(name, member(current_token, name));
  const std::size_t width = std::min({section.keys.size(), before.size(), after.size()});
  SectionSlots out{&section, {}};
  for (std::size_t k = 0; k < width; ++k) {
    // A slot the codec cannot turn into input shares nothing; its own transition fails as before.
    std::string input = "slot " + name + "/" + std::to_string(k);
    try {
      input = physical_input(codec.build_state_transition_action(name, static_cast<std::int64_t>(k), true));
    } catch (const std::exception&) {
    }
    out.slots.push_back({k, std::move(input), recorder::is_tap_event_key(section.keys[k]), before[k], after[k]});
  }
  return out;
}

// Per section: releases, then taps, then presses, so that a key moving from one slot to another in
// one frame is never held together with the old one. Across sections an input is held while any
// non-tap slot holds it; each input is pressed or released at most once per frame.
void append_transitions(ActionCodec& codec, const std::vector<SectionSlots>& sections, double now,
                        std::vector<PlannedInputAction>& out) {
  std::set<std::string> held_before, held_after;
  for (const SectionSlots& section : sections) {
    for (const Slot& slot : section.slots) {
      if (slot.tap) continue;
      if (slot.before == 1) held_before.insert(slot.input);
      if (slot.after == 1) held_after.insert(slot.input);
    }
  }
  std::set<std::string> released, pressed;
  recorder::TapFireTimes& fire_times = codec.tap_fire_times();
  for (const SectionSlots& section : sections) {
    const std::string& name = section.section->section_name;
    const auto index = [](const Slot& slot) { return static_cast<std::int64_t>(slot.key); };
    for (const Slot& slot : section.slots) {
      if (slot.tap || slot.before != 1 || slot.after != 0) continue;
      if (held_after.count(slot.input) || !released.insert(slot.input).second) continue;
      out.push_back(codec.build_state_transition_action(name, index(slot), false));
    }
    for (const Slot& slot : section.slots) {
      if (!slot.tap || slot.after != 1) continue;
      // Tapping an input another section holds would let go of it.
      if (held_after.count(slot.input)) continue;
      const auto fired = fire_times.find({name, slot.key});
      const bool cooled_down =
          fired == fire_times.end() || now - fired->second >= tap_cooldown_s(section.section->keys[slot.key]);
      if (slot.before == 0 || cooled_down) {
        out.push_back(codec.build_state_transition_action(name, index(slot), true));
        out.push_back(codec.build_state_transition_action(name, index(slot), false));
        fire_times[{name, slot.key}] = now;
      }
    }
    for (const Slot& slot : section.slots) {
      if (slot.tap || slot.before != 0 || slot.after != 1) continue;
      if (held_before.count(slot.input) || !pressed.insert(slot.input).second) continue;
      out.push_back(codec.build_state_transition_action(name, index(slot), true));
    }
  }
}

bool is_mouse_move(const PlannedInputAction& action) {
  const Json& kind = member(action, "kind");
  return kind.is_string() && kind.get_ref<const std::string&>() == "mouse_move";
}

std::int64_t pixels(const PlannedInputAction& action, const char* name) {
  const Json& value = member(action, name);
  return value.is_null() ? 0 : recorder::to_integer(value, name);
}

}  // namespace

std::vector<PlannedInputAction> clamp_mouse_moves(const std::vector<PlannedInputAction>& actions,
                                                  std::int64_t limit) {
  limit = std::max<std::int64_t>(0, limit);
  std::vector<PlannedInputAction> out;
  out.reserve(actions.size());
  for (const PlannedInputAction& action : actions) {
    if (!is_mouse_move(action)) {
      out.push_back(action);
      continue;
    }
    if (limit == 0) continue;
    const std::int64_t dx = std::clamp(pixels(action, "dx"), -limit, limit);
    const std::int64_t dy = std::clamp(pixels(action, "dy"), -limit, limit);
    if (dx == 0 && dy == 0) continue;
    PlannedInputAction clamped = action;
    clamped["dx"] = dx;
    clamped["dy"] = dy;
    out.push_back(std::move(clamped));
  }
  return out;
}

std::vector<PlannedInputAction> add_mouse_smoothing(const std::vector<PlannedInputAction>& actions,
                                                    double frame_time_s) {
  const double frame_time =
      std::isfinite(frame_time_s) && frame_time_s > 0.0 ? frame_time_s : FALLBACK_FRAME_TIME_S;
  const double duration =
      recorder::round_to_6_decimals(std::clamp(frame_time * DEFAULT_MOUSE_SMOOTHING_FRAME_FRACTION,
                                               DEFAULT_MOUSE_SMOOTHING_MIN_DURATION_S,
                                               DEFAULT_MOUSE_SMOOTHING_MAX_DURATION_S));
  std::vector<PlannedInputAction> out = actions;
  for (PlannedInputAction& action : out) {
    if (!is_mouse_move(action)) continue;
    const double dx = static_cast<double>(pixels(action, "dx"));
    const double dy = static_cast<double>(pixels(action, "dy"));
    if (std::sqrt(dx * dx + dy * dy) < DEFAULT_MOUSE_SMOOTHING_MIN_DISTANCE_PX) continue;
    action["duration_s"] = duration;
  }
  return out;
}

std::vector<PlannedInputAction> plan_execution(const Json& current, const Json& previous, ActionCodec& codec,
                                               std::optional<double> frame_time_s,
                                               std::optional<std::int64_t> max_mouse_delta, bool smooth_mouse) {
  const Json& current_token = token_of(current, "current");
  const Json* previous_token = previous.is_null() ? nullptr : &token_of(previous, "previous");

  const double frame_time = resolve_frame_time(current, previous, frame_time_s);
  const double now = time_member(current, "ts").value_or(perf_counter());

  std::vector<PlannedInputAction> actions;
  const recorder::KeybindList& sections = codec.keybinds();
  const std::vector<SectionKind>& kinds = codec.section_kinds();
  std::vector<SectionSlots> state_sections;
  for (std::size_t s = 0; s < sections.size(); ++s) {
    if (kinds[s] != SectionKind::state) continue;
    state_sections.push_back(section_slots(codec, sections[s], previous_token, current_token));
  }
  append_transitions(codec, state_sections, now, actions);

  Json sample = Json::object();
  sample["action"] = current_token;
  sample["dt"] = frame_time;
  for (PlannedInputAction& analog : codec.decode_action_token(sample, frame_time).actions) {
    actions.push_back(std::move(analog));
  }

  if (max_mouse_delta) actions = clamp_mouse_moves(actions, *max_mouse_delta);
  if (smooth_mouse) actions = add_mouse_smoothing(actions, frame_time);
  return actions;
}

std::vector<PlannedInputAction> execute(const Json& current, const Json& previous, ActionCodec& codec,
                                        input::InputLibrary& library, std::optional<double> frame_time_s,
                                        std::optional<std::int64_t> max_mouse_delta, bool smooth_mouse,
                                        HeldInputs* held) {
  std::vector<PlannedInputAction> actions =
      plan_execution(current, previous, codec, frame_time_s, max_mouse_delta, smooth_mouse);
  if (held == nullptr) {
    library.apply_actions(actions);
    return actions;
  }
  for (const PlannedInputAction& action : actions) {
    held->note_attempt(action);
    library.apply_actions({action});
    held->track(action);
  }
  return actions;
}

void HeldInputs::note_attempt(const PlannedInputAction& action) {
  if (kind_of(action).rfind("gamepad_", 0) == 0) pad_driven_ = true;
}

void HeldInputs::track(const PlannedInputAction& action) {
  const std::string kind = kind_of(action);
  if (kind == "key_down" || kind == "key_up") {
    // A key without a key number could not have been pressed either.
    const auto code = action_keycode(action);
    if (!code) return;
    const bool down = kind == "key_down";
    if (down) keys_.insert(*code);
    else keys_.erase(*code);
    if (observer_) observer_->key_changed(code->vk(), down);
  } else if (kind == "mouse_down" || kind == "mouse_up") {
    const std::string button = action_button(action);
    const bool down = kind == "mouse_down";
    if (down) buttons_.insert(button);
    else buttons_.erase(button);
    if (observer_) observer_->button_changed(button, down);
  } else if (kind.rfind("gamepad_", 0) == 0) {
    pad_driven_ = true;
  }
}

void HeldInputs::release_all(input::InputLibrary& library) {
  std::exception_ptr first_failure;
  const auto attempt = [&](const auto& step) {
    try {
      step();
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  };
  for (const input::KeyCode& key : keys_) {
    attempt([&] {
      library.key_up(key);
      if (observer_) observer_->key_changed(key.vk(), false);
    });
  }
  for (const std::string& button : buttons_) {
    attempt([&] {
      library.mouse_up(button);
      if (observer_) observer_->button_changed(button, false);
    });
  }
  if (pad_driven_) {
    attempt([&] {
      if (const auto pad = library.gamepad_if_available()) pad->reset();
    });
  }
  keys_.clear();
  buttons_.clear();
  pad_driven_ = false;
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace ldv::runtime
