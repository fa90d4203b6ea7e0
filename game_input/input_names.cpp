#include "game_input/input_names.h"

#include "common/text.h"
#include "game_input/utf8.h"

namespace ldv::input {

std::string normalize_mouse_button_name(std::string_view name) {
  std::string out = to_lower(trim(name));
  constexpr std::string_view PREFIX = "button.";
  if (std::string_view(out).starts_with(PREFIX)) out.erase(0, PREFIX.size());
  return out;
}

std::string normalize_mouse_button_value(const Json& value) {
  if (value.is_string()) return normalize_mouse_button_name(std::string_view(value.get_ref<const std::string&>()));
  return normalize_mouse_button_name(std::string_view(value.dump()));
}

std::string normalize_key_name(const KeyboardKey& key) {
  if (const auto* code = std::get_if<KeyCode>(&key)) return "vk=" + std::to_string(code->vk());
  if (const auto* hook = std::get_if<HookKey>(&key)) return hook->character.empty() ? hook->text() : hook->character;
  if (const auto* number = std::get_if<std::int64_t>(&key)) return std::to_string(*number);
  return std::get<std::string>(key);
}

std::string state_key_name(const KeyboardKey& key) {
  std::string name = normalize_key_name(key);
  if (utf8::single_code_point(name)) return to_lower(name);
  return name;
}

}  // namespace ldv::input
