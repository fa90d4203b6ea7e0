// apply_actions: executes planned input actions (decoded from model output) on an InputLibrary.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/errors.h"
#include "common/text.h"
#include "game_input/input_library.h"

namespace ldv::input {
namespace {

const Json& member(const Json& action, const char* name) {
  static const Json missing;
  if (!action.is_object()) return missing;
  auto it = action.find(name);
  return it == action.end() ? missing : *it;
}

// A number read from a text as a float literal would be: the whole trimmed text must parse.
std::optional<double> number_from_text(const std::string& text) {
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
  return value;
}

std::optional<double> number_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return number_from_text(value.get<std::string>());
  return std::nullopt;
}

[[noreturn]] void bad_member(const char* name, const char* what, const Json& value) {
  throw ValueError(std::string("Planned input action member '") + name + "' must be " + what + ", got " +
                   quoted_literal(value) + ".");
}

// Integers as given; other numbers truncated toward zero; texts holding a number read first.
int int_member(const Json& action, const char* name, std::optional<int> fallback = std::nullopt) {
  const Json& value = member(action, name);
  if (value.is_null() && fallback) return *fallback;
  if (value.is_number_integer()) return value.get<int>();
  const auto number = number_of(value);
  if (!number || !std::isfinite(*number) || std::fabs(*number) > std::numeric_limits<int>::max()) {
    bad_member(name, "an integer", value);
  }
  return static_cast<int>(std::trunc(*number));
}

double double_member(const Json& action, const char* name) {
  const Json& value = member(action, name);
  if (value.is_null()) return 0.0;
  const auto number = number_of(value);
  if (!number) bad_member(name, "a number", value);
  return *number;
}

std::string text_member(const Json& action, const char* name, const char* fallback) {
  const Json& value = member(action, name);
  if (value.is_null()) return fallback;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Kept only when it reads as a positive finite number; anything else means "at once".
std::optional<double> duration_member(const Json& action) {
  const auto number = number_of(member(action, "duration_s"));
  if (!number || !std::isfinite(*number) || *number <= 0.0) return std::nullopt;
  return number;
}

}  // namespace

void apply_actions(InputLibrary& library, const std::vector<PlannedInputAction>& actions) {
  for (const PlannedInputAction& action : actions) {
    const Json& kind_value = member(action, "kind");
    const std::string kind = kind_value.is_string() ? kind_value.get<std::string>() : std::string();
    if (kind == "key_down") {
      library.key_down(keyboard_key_from_json(member(action, "key")));
    } else if (kind == "key_up") {
      library.key_up(keyboard_key_from_json(member(action, "key")));
    } else if (kind == "mouse_down") {
      library.mouse_down(text_member(action, "button", "left"));
    } else if (kind == "mouse_up") {
      library.mouse_up(text_member(action, "button", "left"));
    } else if (kind == "mouse_move") {
      library.move_mouse(int_member(action, "dx", 0), int_member(action, "dy", 0), duration_member(action));
    } else if (kind == "gamepad_stick") {
      library.set_gamepad_stick(text_member(action, "stick_role", ""), double_member(action, "x"),
                                double_member(action, "y"));
    } else if (kind == "gamepad_button_down") {
      library.gamepad_down(int_member(action, "button"));
    } else if (kind == "gamepad_button_up") {
      library.gamepad_up(int_member(action, "button"));
    } else {
      throw ValueError("Unsupported action kind: " + quoted_literal(kind_value));
    }
  }
}

}  // namespace ldv::input
