#include "game_input/key_codes.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "common/errors.h"
#include "tests/game_input/fake_hook_layer.h"

namespace ldv::input {
namespace {

using ldv::testing::FakeHookLayer;

template <typename Error, typename Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& other) {
    return std::string("wrong error type: ") + other.what();
  }
  return "no error";
}

// ---- numbers --------------------------------------------------------------------------------

TEST(KeyCodeParsing, NumericTextsResolveToBareKeyCodes) {
  for (const char* text : {"87", "0x57", "0X57", "vk=87", "VK=0x57", "  87  ", " vk= 0x57 ", "\t0x57\n", "vk=0x_57"}) {
    SCOPED_TRACE(text);
    const auto code = try_get_keycode(std::string(text));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->vk(), 87);
    EXPECT_FALSE(code->label().has_value());
    EXPECT_FALSE(code->platform().has_value());
  }
}

TEST(KeyCodeParsing, MalformedNumbersFailWithTheirText) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"0xZZ", "Invalid virtual key code: '0xZZ'"},
      {"  0xZZ ", "Invalid virtual key code: '0xZZ'"},  // the trimmed text reaches the parser
      {"vk=abc", "Invalid virtual key code: 'vk=abc'"},
      {"vk=", "Invalid virtual key code: 'vk='"},
      {"0x", "Invalid virtual key code: '0x'"},
      {"vk=-5", "Virtual key code must be non-negative."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_of<ValueError>([&] { try_get_keycode(std::string(c.text)); }), c.message);
  }
}

TEST(KeyCodeParsing, FromVkUsesTheStrictParser) {
  EXPECT_EQ(KeyCode::from_vk(std::string_view(" vk= 12 ")).vk(), 12);
  EXPECT_EQ(KeyCode::from_vk_json(Json("0x1b")).vk(), 27);
  EXPECT_EQ(message_of<ValueError>([] { KeyCode::from_vk(std::string_view("   ")); }),
            "Virtual key code cannot be empty.");
  EXPECT_EQ(message_of<ValueError>([] { KeyCode::from_vk(std::int64_t{-1}); }),
            "Virtual key code must be non-negative.");
  EXPECT_EQ(message_of<ValueError>([] { KeyCode::from_vk(std::string_view("-3")); }),
            "Virtual key code must be non-negative.");
  EXPECT_EQ(message_of<TypeError>([] { KeyCode::from_vk_json(Json(1.5)); }),
            "Virtual key code must be an integer or string.");
  EXPECT_EQ(message_of<ValueError>([] { KeyCode(-1); }), "KeyCode.vk must be non-negative.");
  EXPECT_EQ(message_of<ValueError>([] { try_get_keycode(std::int64_t{-4}); }), "KeyCode.vk must be non-negative.");
}

TEST(KeyCodeParsing, TextsThatNameNoKeyGiveNothing) {
  for (const char* text : {"", "   ", "hello", "Key", "w w"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(try_get_keycode(std::string(text)).has_value());
  }
}

// ---- the record -----------------------------------------------------------------------------

TEST(KeyCodeRecord, IdentityIsTheNumberAlone) {
  const KeyCode labelled(13, "w", "darwin");
  const KeyCode bare(13);
  EXPECT_EQ(labelled, bare);
  EXPECT_NE(labelled, KeyCode(14, "w", "darwin"));
  std::unordered_set<KeyCode> set{labelled, bare};
  EXPECT_EQ(set.size(), 1u);
}

TEST(KeyCodeRecord, HexAndJsonForms) {
  EXPECT_EQ(KeyCode(87).hex(), "0x57");
  EXPECT_EQ(KeyCode(0).hex(), "0x0");
  EXPECT_EQ(KeyCode(0xffe1).hex(), "0xFFE1");
  EXPECT_EQ(to_compact_json(KeyCode(87, "w", "win32").to_json()), R"({"vk": 87, "label": "w", "platform": "win32"})");
  EXPECT_EQ(to_compact_json(KeyCode(87, "", std::nullopt).to_json()), R"({"vk": 87})");
  const KeyCode back = KeyCode::from_json(parse_json(R"({"vk": 13, "label": "w", "platform": "darwin"})"));
  EXPECT_EQ(back.vk(), 13);
  EXPECT_EQ(back.label(), "w");
  EXPECT_EQ(back.platform(), "darwin");
  EXPECT_EQ(message_of<TypeError>([] { KeyCode::from_json(parse_json(R"({"vk": "87"})")); }),
            "KeyCode.vk must be an integer.");
}

// ---- characters per platform ----------------------------------------------------------------

struct CharacterCase {
  const char* platform;
  const char* character;
  std::optional<std::int64_t> vk;
};

TEST(CharacterKeys, ResolvePerPlatform) {
  const CharacterCase cases[] = {
      {"darwin", "w", 13},     {"darwin", "W", 13},     {"darwin", "7", 26},   {"darwin", ";", 41},
      {"darwin", "`", 50},     {"darwin", "§", std::nullopt},
      {"win32", "w", 87},      {"win32", "W", 87},      {"win32", "7", 55},    {"win32", ";", std::nullopt},
      {"win32", " ", std::nullopt},
      {"freebsd", "w", std::nullopt},
  };
  for (const CharacterCase& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.character);
    ScopedPlatformTag tag(c.platform);
    const auto code = try_get_keycode(std::string(c.character));
    ASSERT_EQ(code.has_value(), c.vk.has_value());
    if (!code) continue;
    EXPECT_EQ(code->vk(), *c.vk);
    EXPECT_EQ(code->label(), c.character);  // as passed in, not lower-cased
    EXPECT_EQ(code->platform(), c.platform);
  }
}

TEST(CharacterKeys, DarwinTableHasFortySevenDistinctCodes) {
  ScopedPlatformTag tag("darwin");
  std::unordered_set<std::int64_t> codes;
  for (const char* ch : {"a", "s", "d", "f", "h", "g", "z", "x", "c", "v", "b", "q", "w", "e", "r", "y",
                         "t", "o", "u", "i", "p", "l", "j", "k", "n", "m", "1", "2", "3", "4", "6", "5",
                         "9", "7", "8", "0", "=", "-", "]", "[", "'", ";", "\\", ",", "/", ".", "`"}) {
    codes.insert(try_get_keycode(std::string(ch))->vk());
  }
  EXPECT_EQ(codes.size(), 47u);
  for (std::int64_t absent : {10, 36, 48, 49, 51}) EXPECT_FALSE(reverse_char_for_platform(absent, "darwin"));
}

// ---- special keys ---------------------------------------------------------------------------

TEST(SpecialKeys, ResolveThroughTheHookLayer) {
  ScopedHookLayer layer(std::make_shared<FakeHookLayer>());
  ScopedPlatformTag tag("darwin");
  const auto space = try_get_keycode(std::string("Key.space"));
  ASSERT_TRUE(space);
  EXPECT_EQ(space->vk(), 0x20);
  EXPECT_EQ(space->label(), "Key.space");
  EXPECT_EQ(space->platform(), "darwin");
  EXPECT_FALSE(try_get_keycode(std::string("Key.fn")));  // no key number on this platform
  EXPECT_EQ(message_of<ValueError>([] { try_get_keycode(std::string("Key.nosuchkey")); }),
            "Unsupported special key: Key.nosuchkey");
  EXPECT_FALSE(resolve_label_to_current_keycode("Key.nosuchkey"));
}

TEST(SpecialKeys, UnavailableHookLayerIsARunTimeErrorButNeverForLabels) {
  ScopedHookLayer none(nullptr, "no display");
  EXPECT_EQ(message_of<RuntimeError>([] { try_get_keycode(std::string("Key.space")); }),
            "Keyboard control needs the input hook library, which is not available: no display");
  EXPECT_EQ(message_of<RuntimeError>([] { KeyCode(0x77).to_hook_key(); }),
            "Keyboard control needs the input hook library, which is not available: no display");
  EXPECT_EQ(message_of<RuntimeError>([] { capture_keycode(0.1); }),
            "Keyboard control needs the input hook library, which is not available: no display");
  EXPECT_FALSE(resolve_label_to_current_keycode("Key.space"));
  EXPECT_FALSE(translate_keycode_to_current_platform(KeyCode(0x20, "Key.space", "somewhere")));
}

// ---- hook-layer keys ------------------------------------------------------------------------

TEST(HookKeys, BecomeKeyCodesOfTheCurrentPlatform) {
  ScopedPlatformTag tag("linux");
  const auto w = keycode_from_hook_key(HookKey{0x77, "w", ""});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->vk(), 0x77);
  EXPECT_EQ(w->label(), "w");
  EXPECT_EQ(w->platform(), "linux");
  EXPECT_EQ(keycode_from_hook_key(HookKey{0xff0d, "", "enter"})->label(), "Key.enter");
  EXPECT_EQ(keycode_from_hook_key(HookKey{0xfe20, "", ""})->label(), "<65056>");
  EXPECT_FALSE(keycode_from_hook_key(HookKey{std::nullopt, "w", ""}));
  EXPECT_EQ(message_of<TypeError>([] { get_keycode(KeyboardKey(HookKey{std::nullopt, "w", ""})); }),
            UNRESOLVED_KEYCODE_MESSAGE);
  EXPECT_EQ(message_of<TypeError>([] { get_keycode(KeyboardKey(std::string("hello"))); }),
            UNRESOLVED_KEYCODE_MESSAGE);
}

// ---- translation ----------------------------------------------------------------------------

TEST(ReverseCharacters, PerPlatform) {
  EXPECT_EQ(reverse_char_for_platform(13, "darwin"), "w");
  EXPECT_EQ(reverse_char_for_platform(41, "darwin"), ";");
  EXPECT_EQ(reverse_char_for_platform(87, "win32"), "w");
  EXPECT_EQ(reverse_char_for_platform(55, "win32"), "7");
  EXPECT_FALSE(reverse_char_for_platform(186, "win32"));
  EXPECT_FALSE(reverse_char_for_platform(87, std::nullopt));
  EXPECT_FALSE(reverse_char_for_platform(87, "plan9"));
}

struct TranslationCase {
  const char* current;
  KeyCode code;
  std::optional<std::int64_t> vk;
  std::optional<std::string> label;
};

TEST(Translation, FindsTheKeyOnTheCurrentPlatform) {
  const TranslationCase cases[] = {
      {"darwin", KeyCode(87, std::nullopt, "win32"), 13, "w"},       // by the reverse rule
      {"win32", KeyCode(0, std::nullopt, "darwin"), 65, "a"},
      {"darwin", KeyCode(999, "w", "win32"), 13, "w"},               // the label wins over vk
      {"darwin", KeyCode(13, "w", "darwin"), 13, "w"},               // same platform: unchanged
      {"win32", KeyCode(12345, "x", "win32"), 12345, "x"},           // same platform, even if odd
      {"darwin", KeyCode(87), std::nullopt, std::nullopt},           // neither platform nor label
      {"win32", KeyCode(87), std::nullopt, std::nullopt},
      {"plan9", KeyCode(87, "w", "win32"), std::nullopt, std::nullopt},
      {"win32", KeyCode(41, ";", "darwin"), std::nullopt, std::nullopt},
  };
  for (const TranslationCase& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " <- vk " + std::to_string(c.code.vk()));
    ScopedPlatformTag tag(c.current);
    const auto translated = translate_keycode_to_current_platform(c.code);
    ASSERT_EQ(translated.has_value(), c.vk.has_value());
    if (!translated) continue;
    EXPECT_EQ(translated->vk(), *c.vk);
    EXPECT_EQ(translated->label(), c.label);
    EXPECT_EQ(translated->platform(), c.current);
  }
}

TEST(Translation, SpecialKeysTravelByTheirLabel) {
  ScopedHookLayer layer(std::make_shared<FakeHookLayer>());
  ScopedPlatformTag tag("win32");
  const auto translated = translate_keycode_to_current_platform(KeyCode(49, "Key.space", "darwin"));
  ASSERT_TRUE(translated);
  EXPECT_EQ(translated->vk(), 0x20);
  EXPECT_EQ(translated->label(), "Key.space");
}

}  // namespace
}  // namespace ldv::input
