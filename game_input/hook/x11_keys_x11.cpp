#include "game_input/hook/x11_keys.h"

#include <unordered_map>

#include "game_input/utf8.h"

#include <X11/keysym.h>

namespace ldv::input::x11 {
namespace {

std::vector<SpecialKey> build_table() {
  std::vector<SpecialKey> table = {
      {"space", XK_space},         {"enter", XK_Return},        {"esc", XK_Escape},
      {"tab", XK_Tab},             {"backspace", XK_BackSpace}, {"delete", XK_Delete},
      {"insert", XK_Insert},       {"home", XK_Home},           {"end", XK_End},
      {"page_up", XK_Page_Up},     {"page_down", XK_Page_Down}, {"left", XK_Left},
      {"right", XK_Right},         {"up", XK_Up},               {"down", XK_Down},
      {"shift", XK_Shift_L},       {"ctrl", XK_Control_L},      {"alt", XK_Alt_L},
      {"cmd", XK_Super_L},         {"caps_lock", XK_Caps_Lock},
  };
  for (int i = 1; i <= 24; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    table.push_back({std::move(name), XK_F1 + (i - 1)});
  }
  const std::vector<SpecialKey> extra = {
      {"shift_r", XK_Shift_R},         {"ctrl_r", XK_Control_R},       {"alt_r", XK_Alt_R},
      {"alt_gr", XK_ISO_Level3_Shift}, {"cmd_r", XK_Super_R},          {"num_lock", XK_Num_Lock},
      {"scroll_lock", XK_Scroll_Lock}, {"pause", XK_Pause},            {"print_screen", XK_Print},
      {"menu", XK_Menu},
  };
  table.insert(table.end(), extra.begin(), extra.end());
  return table;
}

const std::unordered_map<std::int64_t, std::string>& names_by_keysym() {
  static const auto map = [] {
    std::unordered_map<std::int64_t, std::string> out;
    for (const SpecialKey& key : special_key_table()) out.emplace(*key.vk, key.name);
    return out;
  }();
  return map;
}

}  // namespace

const std::vector<SpecialKey>& special_key_table() {
  static const std::vector<SpecialKey> table = build_table();
  return table;
}

std::optional<std::string> special_name_for_keysym(std::int64_t keysym) {
  const auto& map = names_by_keysym();
  auto it = map.find(keysym);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::string keysym_to_character(std::int64_t keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    return utf8::encode(static_cast<char32_t>(keysym));
  }
  // Unicode keysyms: 0x01000000 + code point.
  if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) {
    return utf8::encode(static_cast<char32_t>(keysym - 0x01000000));
  }
  return {};
}

std::optional<std::int64_t> character_to_keysym(std::string_view character) {
  const auto cp = utf8::single_code_point(character);
  if (!cp) return std::nullopt;
  switch (*cp) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  if ((*cp >= 0x20 && *cp <= 0x7E) || (*cp >= 0xA0 && *cp <= 0xFF)) return static_cast<std::int64_t>(*cp);
  if (*cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0) || *cp > 0x10FFFF) return std::nullopt;
  return 0x01000000 + static_cast<std::int64_t>(*cp);
}

HookKey hook_key_for_keysym(std::int64_t keysym) {
  HookKey key;
  key.vk = keysym;
  if (auto name = special_name_for_keysym(keysym)) {
    key.special = *name;
  } else {
    key.character = keysym_to_character(keysym);
  }
  return key;
}

}  // namespace ldv::input::x11
