// Linux key identities: keysyms as key numbers, the X11 special-key table, keysym names.
#include <gtest/gtest.h>

#include <unordered_set>

#include "game_input/hook/keysym_names.h"
#include "game_input/hook/x11_keys.h"
#include "game_input/key_codes.h"

namespace ldv::input {
namespace {

TEST(X11Keys, CharactersResolveByKeysymName) {
  ScopedPlatformTag tag("linux");
  struct Case {
    const char* character;
    std::optional<std::int64_t> vk;
  };
  // Letters and digits have one-character keysym names; punctuation is named by words.
  for (const Case& c : {Case{"w", 0x77}, Case{"W", 0x57}, Case{"7", 0x37}, Case{",", std::nullopt},
                        Case{";", std::nullopt}}) {
    SCOPED_TRACE(c.character);
    const auto code = try_get_keycode(std::string(c.character));
    ASSERT_EQ(code.has_value(), c.vk.has_value());
    if (!code) continue;
    EXPECT_EQ(code->vk(), *c.vk);
    EXPECT_EQ(code->label(), c.character);
    EXPECT_EQ(code->platform(), "linux");
  }
  EXPECT_EQ(x11_string_to_keysym("comma"), 0x2c);
  EXPECT_EQ(x11_keysym_to_string(0xff0d), "Return");
  EXPECT_FALSE(x11_string_to_keysym("no such keysym"));
}

TEST(X11Keys, TranslationToAndFromLinux) {
  EXPECT_EQ(reverse_char_for_platform(0x77, "linux"), "w");
  EXPECT_FALSE(reverse_char_for_platform(0x2c, "linux"));  // named "comma"
  {
    ScopedPlatformTag tag("win32");
    EXPECT_EQ(translate_keycode_to_current_platform(KeyCode(0x77, std::nullopt, "linux"))->vk(), 87);
  }
  {
    ScopedPlatformTag tag("darwin");
    EXPECT_FALSE(translate_keycode_to_current_platform(KeyCode(0x2c, std::nullopt, "linux")));
  }
  ScopedPlatformTag tag("linux");
  const auto from_mac = translate_keycode_to_current_platform(KeyCode(13, "w", "darwin"));
  ASSERT_TRUE(from_mac);
  EXPECT_EQ(from_mac->vk(), 0x77);
  EXPECT_EQ(from_mac->platform(), "linux");
  EXPECT_EQ(translate_keycode_to_current_platform(KeyCode(87, std::nullopt, "win32"))->vk(), 0x77);
  EXPECT_FALSE(translate_keycode_to_current_platform(KeyCode(87)));
}

TEST(X11Keys, SpecialTableNamesEveryKeyTheSystemUses) {
  std::unordered_set<std::string> names;
  for (const SpecialKey& key : x11::special_key_table()) {
    ASSERT_TRUE(key.vk.has_value()) << key.name;
    EXPECT_TRUE(names.insert(key.name).second) << "duplicate " << key.name;
  }
  for (const char* name : {"space", "enter", "esc", "tab", "backspace", "delete", "insert", "home", "end", "page_up",
                           "page_down", "left", "right", "up", "down", "shift", "ctrl", "alt", "cmd", "caps_lock"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  for (int i = 1; i <= 24; ++i) EXPECT_TRUE(names.count("f" + std::to_string(i))) << i;
  // What the listener reports for a keysym is what injection accepts for that name.
  EXPECT_EQ(x11::hook_key_for_keysym(0xff0d), (HookKey{0xff0d, "", "enter"}));
  EXPECT_EQ(x11::hook_key_for_keysym(0xffd5), (HookKey{0xffd5, "", "f24"}));
  EXPECT_EQ(x11::hook_key_for_keysym(0xffeb), (HookKey{0xffeb, "", "cmd"}));
  EXPECT_EQ(x11::hook_key_for_keysym(0x77), (HookKey{0x77, "w", ""}));
  EXPECT_EQ(x11::hook_key_for_keysym(0xe9), (HookKey{0xe9, "é", ""}));
  EXPECT_EQ(x11::hook_key_for_keysym(0x10020ac), (HookKey{0x10020ac, "€", ""}));
  EXPECT_EQ(x11::character_to_keysym("€"), 0x10020ac);
  EXPECT_EQ(x11::character_to_keysym("\n"), 0xff0d);
  EXPECT_FALSE(x11::character_to_keysym("ab"));
}

}  // namespace
}  // namespace ldv::input
