#include "recorder/action_codec.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

#include "common/errors.h"
#include "game_input/motion_scales.h"
#include "recorder/keybind_values.h"

namespace ldv::recorder {
namespace {

double checked_scale(double value, const char* name) {
  if (!std::isfinite(value) || value <= 0.0) {
    throw ValueError(std::string(name) + " must be positive, got " + quoted_literal(Json(value)) + ".");
  }
  return value;
}

SectionKind kind_of(const KeybindSection& section) {
  if (is_mouse_delta_keybind(section)) return SectionKind::mouse_delta;
  if (is_stick_delta_keybind(section)) return SectionKind::stick_delta;
  return SectionKind::state;
}

bool is_down_event(const input::RawInputEvent& event) {
  return event.kind == input::RawEventKind::key_down || event.kind == input::RawEventKind::mouse_down ||
         event.kind == input::RawEventKind::gamepad_button_down;
}

bool key_matches(const KeyBinding& key, const input::RawInputEvent& event) {
  switch (key.type) {
    case KeyType::keyboard:
      return event.is_key_event() && event.vk && key.code && key.code->vk() == *event.vk;
    case KeyType::mouse:
      return event.is_mouse_button_event() && event.button == key.button;
    case KeyType::gamepad_button:
      return event.is_gamepad_button_event() && key.gamepad_button &&
             event.gamepad_button.value_or(-1) == *key.gamepad_button;
    default:
      return false;
  }
}

// An axis index as the snapshot reader takes it; indices beyond int read as out of range.
int axis_index(std::int64_t index) {
  if (index < 0 || index > std::numeric_limits<int>::max()) return -1;
  return static_cast<int>(index);
}

}  // namespace

double round_to_6_decimals(double value) {
  if (!std::isfinite(value)) return value;
  // Fixed notation with 6 decimals is correctly rounded from the exact binary value, with
  // exact ties going to the even digit; reading it back gives the nearest double.
  char buffer[512];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  double rounded = value;
  std::from_chars(buffer, written.ptr, rounded);
  return rounded;
}

bool is_tap_event_key(const KeyBinding& key) { return key.tap_event; }

ActionCodec::ActionCodec(std::optional<KeybindList> keybinds, double mouse_norm_abs_max_x,
                         double mouse_norm_abs_max_y)
    : keybinds_(keybinds && !keybinds->empty() ? std::move(*keybinds) : default_keybinds()),
      scale_x_(checked_scale(mouse_norm_abs_max_x, "mouse_norm_abs_max_x")),
      scale_y_(checked_scale(mouse_norm_abs_max_y, "mouse_norm_abs_max_y")) {
  for (std::size_t i = 0; i < keybinds_.size(); ++i) {
    kinds_.push_back(kind_of(keybinds_[i]));
    index_by_name_.emplace(keybinds_[i].section_name, i);
  }
  reset_state();
}

void ActionCodec::reset_state() {
  held_.assign(keybinds_.size(), {});
  for (std::size_t i = 0; i < keybinds_.size(); ++i) {
    if (kinds_[i] == SectionKind::state) held_[i].assign(keybinds_[i].keys.size(), 0);
  }
  tap_fire_times_.clear();
}

std::size_t ActionCodec::section_index(std::string_view section_name) const {
  const auto it = index_by_name_.find(section_name);
  if (it == index_by_name_.end()) throw LookupError("Unknown section name: " + quoted_text(section_name));
  return it->second;
}

const std::vector<int>& ActionCodec::held_state(std::string_view section_name) const {
  return held_[section_index(section_name)];
}

void ActionCodec::apply_event(const input::RawInputEvent& event, std::vector<std::vector<int>>& taps) {
  // Only the first matching key of the whole list follows the event: a key bound twice drives
  // its first slot alone.
  for (std::size_t s = 0; s < keybinds_.size(); ++s) {
    if (kinds_[s] != SectionKind::state) continue;
    const std::vector<KeyBinding>& keys = keybinds_[s].keys;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (!key_matches(keys[k], event)) continue;
      const bool down = is_down_event(event);
      const bool was_held = held_[s][k] == 1;
      held_[s][k] = down ? 1 : 0;
      // A tap marks the frame in which a press began; repeated key-downs of a held key do not.
      if (keys[k].tap_event && down && !was_held) taps[s][k] = 1;
      return;
    }
  }
}

Json ActionCodec::encode_stick(const KeybindSection& section, const std::vector<double>* axes) const {
  const KeyBinding& key = section.keys.front();
  input::StickPosition position;
  if (axes) {
    std::pair<int, int> indices;
    if (key.axis_x && key.axis_y) {
      indices = {axis_index(*key.axis_x), axis_index(*key.axis_y)};
    } else {
      indices = input::resolve_default_axis_indices(key.stick);
    }
    position = input::read_stick_xy_from_axes_snapshot(*axes, indices.first, indices.second);
  }
  position = input::apply_stick_deadzone(position.x, position.y, key.deadzone.value_or(input::DEFAULT_STICK_DEADZONE));
  position = input::clamp_stick_xy(position.x, position.y);
  Json out = Json::object();
  out["stick_x"] = round_to_6_decimals(position.x);
  out["stick_y"] = round_to_6_decimals(position.y);
  return out;
}

Json ActionCodec::encode_action_token(const std::vector<input::RawInputEvent>& events,
                                      std::optional<std::pair<std::int64_t, std::int64_t>> mouse_delta,
                                      std::optional<double> mouse_norm_abs_max_x,
                                      std::optional<double> mouse_norm_abs_max_y) {
  const double scale_x = mouse_norm_abs_max_x ? checked_scale(*mouse_norm_abs_max_x, "mouse_norm_abs_max_x") : scale_x_;
  const double scale_y = mouse_norm_abs_max_y ? checked_scale(*mouse_norm_abs_max_y, "mouse_norm_abs_max_y") : scale_y_;

  std::int64_t dx = 0;
  std::int64_t dy = 0;
  if (mouse_delta) {
    std::tie(dx, dy) = *mouse_delta;
  } else {
    for (const input::RawInputEvent& event : events) {
      if (event.kind != input::RawEventKind::mouse_move) continue;
      dx += event.dx.value_or(0);
      dy += event.dy.value_or(0);
    }
  }

  std::vector<std::vector<int>> taps(keybinds_.size());
  for (std::size_t s = 0; s < keybinds_.size(); ++s) taps[s].assign(held_[s].size(), 0);
  const std::vector<double>* axes = nullptr;  // the frame's last snapshot; none: sticks read (0, 0)
  for (const input::RawInputEvent& event : events) {
    if (event.kind == input::RawEventKind::gamepad_axes) {
      axes = &event.values;
      continue;
    }
    if (event.kind == input::RawEventKind::mouse_move) continue;
    apply_event(event, taps);
  }

  Json token = Json::object();
  for (std::size_t s = 0; s < keybinds_.size(); ++s) {
    const KeybindSection& section = keybinds_[s];
    switch (kinds_[s]) {
      case SectionKind::mouse_delta: {
        const input::NormalizedMouseDelta normalised =
            input::normalize_mouse_delta(static_cast<double>(dx), static_cast<double>(dy), scale_x, scale_y);
        Json value = Json::object();
        value["dx_raw"] = dx;
        value["dy_raw"] = dy;
        value["nx"] = round_to_6_decimals(normalised.nx);
        value["ny"] = round_to_6_decimals(normalised.ny);
        token[section.section_name] = std::move(value);
        break;
      }
      case SectionKind::stick_delta:
        token[section.section_name] = encode_stick(section, axes);
        break;
      case SectionKind::state: {
        Json slots = Json::array();
        for (std::size_t k = 0; k < section.keys.size(); ++k) {
          const std::vector<int>& source = section.keys[k].tap_event ? taps[s] : held_[s];
          slots.push_back(k < source.size() ? source[k] : 0);
        }
        token[section.section_name] = std::move(slots);
        break;
      }
    }
  }
  return token;
}

}  // namespace ldv::recorder
