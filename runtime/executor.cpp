#include "runtime/executor.h"

#include <algorithm>
#include <cmath>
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

// Releases, then taps, then presses, so that a key moving from one slot to another in one frame
// is never held together with the old one.
void append_section_transitions(ActionCodec& codec, const KeybindSection& section, const Json* previous_token,
                                const Json& current_token, double now, std::vector<PlannedInputAction>& out) {
  const std::string& name = section.section_name;
  const std::vector<int> before =
      codec.normalize_section_state(name, previous_token ? member(*previous_token, name) : NULL_JSON);
  const std::vector<int> after = codec.normalize_section_state(name, member(current_token, name));
  const std::size_t width = std::min({section.keys.size(), before.size(), after.size()});
  const auto index = [](std::size_t k) { return static_cast<std::int64_t>(k); };

  for (std::size_t k = 0; k < width; ++k) {
    if (!recorder::is_tap_event_key(section.keys[k]) && before[k] == 1 && after[k] == 0) {
      out.push_back(codec.build_state_transition_action(name, index(k), false));
    }
  }
  recorder::TapFireTimes& fire_times = codec.tap_fire_times();
  for (std::size_t k = 0; k < width; ++k) {
    if (!recorder::is_tap_event_key(section.keys[k]) || after[k] != 1) continue;
    const auto fired = fire_times.find({name, k});
    const bool cooled_down = fired == fire_times.end() || now - fired->second >= tap_cooldown_s(section.keys[k]);
    if (before[k] == 0 || cooled_down) {
      out.push_back(codec.build_state_transition_action(name, index(k), true));
      out.push_back(codec.build_state_transition_action(name, index(k), false));
      fire_times[{name, k}] = now;
    }
  }
  for (std::size_t k = 0; k < width; ++k) {
    if (!recorder::is_tap_event_key(section.keys[k]) && before[k] == 0 && after[k] == 1) {
      out.push_back(codec.build_state_transition_action(name, index(k), true));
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
  for (std::size_t s = 0; s < sections.size(); ++s) {
    if (kinds[s] != SectionKind::state) continue;
    append_section_transitions(codec, sections[s], previous_token, current_token, now, actions);
  }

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
                                        std::optional<std::int64_t> max_mouse_delta, bool smooth_mouse) {
  std::vector<PlannedInputAction> actions =
      plan_execution(current, previous, codec, frame_time_s, max_mouse_delta, smooth_mouse);
  library.apply_actions(actions);
  return actions;
}

}  // namespace ldv::runtime
