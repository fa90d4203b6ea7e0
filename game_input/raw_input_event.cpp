#include "game_input/raw_input_event.h"

#include <array>

#include "common/errors.h"

namespace ldv::input {
namespace {

constexpr std::array<std::string_view, 8> KIND_NAMES = {
    "key_down", "key_up", "mouse_down", "mouse_up", "mouse_move",
    "gamepad_axes", "gamepad_button_down", "gamepad_button_up",
};

[[noreturn]] void wrong_type(std::string_view member) {
  throw TypeError("Raw input event member '" + std::string(member) + "' has the wrong type.");
}

std::optional<int> optional_int(const Json& object, const char* member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) wrong_type(member);
  return it->get<int>();
}

std::string optional_text(const Json& object, const char* member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) wrong_type(member);
  return it->get<std::string>();
}

}  // namespace

RawEventKind::RawEventKind(std::string_view name) {
  auto found = from_name(name);
  if (!found) throw ValueError("Unknown raw input event kind: " + quoted_literal(name));
  value_ = found->value_;
}

std::string_view RawEventKind::name() const { return KIND_NAMES[value_]; }

std::optional<RawEventKind> RawEventKind::from_name(std::string_view name) {
  for (std::size_t i = 0; i < KIND_NAMES.size(); ++i) {
    if (KIND_NAMES[i] == name) return RawEventKind(static_cast<Value>(i));
  }
  return std::nullopt;
}

Json RawInputEvent::to_json() const {
  Json out = Json::object();
  if (ts) out["ts"] = *ts;
  out["kind"] = std::string(kind.name());
  if (is_key_event()) {
    out["key"] = key;
    if (vk) out["vk"] = *vk;
  }
  if (is_mouse_button_event()) out["button"] = button;
  if (is_gamepad_button_event() && gamepad_button) out["button"] = *gamepad_button;
  if (x) out["x"] = *x;
  if (y) out["y"] = *y;
  if (dx) out["dx"] = *dx;
  if (dy) out["dy"] = *dy;
  if (device_index) out["device_index"] = *device_index;
  if (kind == RawEventKind::gamepad_axes) out["values"] = values;
  return out;
}

RawInputEvent RawInputEvent::from_json(const Json& value) {
  if (!value.is_object()) throw TypeError("A raw input event must be a JSON object.");
  RawInputEvent event;
  if (auto it = value.find("ts"); it != value.end() && !it->is_null()) {
    if (!it->is_number()) wrong_type("ts");
    event.ts = it->get<double>();
  }
  auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) wrong_type("kind");
  event.kind = RawEventKind(kind->get<std::string>());
  event.key = optional_text(value, "key");
  if (auto it = value.find("vk"); it != value.end() && !it->is_null()) {
    if (!it->is_number_integer()) wrong_type("vk");
    event.vk = it->get<std::int64_t>();
  }
  if (event.is_gamepad_button_event()) {
    event.gamepad_button = optional_int(value, "button");
  } else {
    event.button = optional_text(value, "button");
  }
  event.x = optional_int(value, "x");
  event.y = optional_int(value, "y");
  event.dx = optional_int(value, "dx");
  event.dy = optional_int(value, "dy");
  event.device_index = optional_int(value, "device_index");
  if (auto it = value.find("values"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) wrong_type("values");
    for (const Json& item : *it) {
      if (!item.is_number()) wrong_type("values");
      event.values.push_back(item.get<double>());
    }
  }
  return event;
}

}  // namespace ldv::input
