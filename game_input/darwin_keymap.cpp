#include "game_input/darwin_keymap.h"

namespace ldv::input {

const std::vector<std::pair<char, int>>& darwin_us_keycode_map() {
  static const std::vector<std::pair<char, int>> map = {
      {'a', 0},   {'s', 1},   {'d', 2},   {'f', 3},   {'h', 4},   {'g', 5},   {'z', 6},   {'x', 7},
      {'c', 8},   {'v', 9},   {'b', 11},  {'q', 12},  {'w', 13},  {'e', 14},  {'r', 15},  {'y', 16},
      {'t', 17},  {'o', 31},  {'u', 32},  {'i', 34},  {'p', 35},  {'l', 37},  {'j', 38},  {'k', 40},
      {'n', 45},  {'m', 46},  {'1', 18},  {'2', 19},  {'3', 20},  {'4', 21},  {'6', 22},  {'5', 23},
      {'9', 25},  {'7', 26},  {'8', 28},  {'0', 29},  {'=', 24},  {'-', 27},  {']', 30},  {'[', 33},
      {'\'', 39}, {';', 41},  {'\\', 42}, {',', 43},  {'/', 44},  {'.', 47},  {'`', 50},
  };
  return map;
}

std::optional<int> darwin_us_keycode(char32_t character) {
  for (const auto& [ch, code] : darwin_us_keycode_map()) {
    if (static_cast<char32_t>(static_cast<unsigned char>(ch)) == character) return code;
  }
  return std::nullopt;
}

std::optional<char> darwin_us_character(long long key_code) {
  for (const auto& [ch, code] : darwin_us_keycode_map()) {
    if (code == key_code) return ch;
  }
  return std::nullopt;
}

}  // namespace ldv::input
