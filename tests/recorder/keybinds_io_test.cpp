// Keybind validation, the file form and its layout, cloning, platform translation.
#include <cctype>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/fs.h"
#include "common/json.h"
#include "game_input/key_codes.h"
#include "recorder/action_schema.h"
#include "recorder/keybind_values.h"
#include "recorder/keybinds_io.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recorder {
namespace {

using testing::error_message;
using testing::TempDir;

const char* const W_KEY = R"({"type": "keyboard", "code": 87})";

std::string one_section(const std::string& keys) {
  return R"([{"section_name": "Move", "keys": [)" + keys + "]}]";
}

// ---- deserialisation failures ------------------------------------------------------------

struct RejectCase {
  const char* what;
  std::string json;
  std::string message;
  bool allow_empty = false;
  ErrorKind kind = ErrorKind::Value;
};

class DeserializeRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(DeserializeRejects, WithTheRuleMessage) {
  const RejectCase& c = GetParam();
  const Json document = parse_json(c.json);
  try {
    deserialize_keybinds(document, c.allow_empty);
    FAIL() << "accepted: " << c.json;
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), c.message);
    EXPECT_EQ(e.kind(), c.kind);
  }
}

const std::string PAD = R"({"section_name": "Pad", "keys": [)";
const std::string LOOK = R"({"section_name": "Look", "keys": [)";

INSTANTIATE_TEST_SUITE_P(
    Rules, DeserializeRejects,
    ::testing::Values(
        RejectCase{"top level object", "{}", "Keybind JSON must contain a list of sections."},
        RejectCase{"top level null", "null", "Keybind JSON must contain a list of sections."},
        RejectCase{"section number", "[1]", "Expected each keybind section to be an object, got 1."},
        RejectCase{"section text", R"(["Move"])", "Expected each keybind section to be an object, got 'Move'."},
        RejectCase{"name missing", R"([{"keys": []}])", "Invalid keybind section name: None"},
        RejectCase{"name blank", R"([{"section_name": " \t", "keys": []}])",
                   "Invalid keybind section name: ' \\t'"},
        RejectCase{"name number", R"([{"section_name": 5, "keys": []}])", "Invalid keybind section name: 5"},
        RejectCase{"duplicate after trimming",
                   std::string("[") + R"({"section_name": "Move", "keys": [)" + W_KEY + "]}," +
                       R"({"section_name": " Move", "keys": [)" + W_KEY + "]}]",
                   "Duplicate keybind section name: 'Move'"},
        RejectCase{"keys missing", R"([{"section_name": " Move "}])", "Section 'Move' must contain a 'keys' list."},
        RejectCase{"keys object", R"([{"section_name": "Move", "keys": {}}])",
                   "Section 'Move' must contain a 'keys' list."},
        RejectCase{"keys empty", R"([{"section_name": "Move", "keys": []}])",
                   "Section 'Move' must contain at least one key."},
        RejectCase{"enabled list", R"([{"section_name": "Move", "keys": [], "enabled": [1]}])",
                   "Invalid enabled value: [1]", true},
        RejectCase{"key not an object", one_section("42"), "Section 'Move' contains an invalid key: 42"},
        RejectCase{"key list", one_section(R"([1, "a"])"), "Section 'Move' contains an invalid key: [1, 'a']"},
        RejectCase{"tap_event list", one_section(R"({"type": "keyboard", "code": 87, "tap_event": [1]})"),
                   "Invalid tap_event value: [1]"},
        RejectCase{"ui_toggle object before tap_event",
                   one_section(R"({"type": "keyboard", "code": 87, "ui_toggle": {}, "tap_event": []})"),
                   "Invalid ui_toggle value: {}"},
        RejectCase{"flags are read before the type", one_section(R"({"type": "wheel", "tap_event": [1]})"),
                   "Invalid tap_event value: [1]"},
        RejectCase{"negative cooldown",
                   one_section(R"({"type": "keyboard", "code": 87, "tap_event": true, "tap_cooldown_ms": -5})"),
                   "tap_cooldown_ms must be non-negative, got -5."},
        RejectCase{"negative cooldown truncated",
                   one_section(R"({"type": "mouse", "tap_event": "on", "tap_cooldown_ms": -5.9})"),
                   "tap_cooldown_ms must be non-negative, got -5."},
        RejectCase{"cooldown text", one_section(R"({"type": "mouse", "tap_event": 1, "tap_cooldown_ms": "1.5"})"),
                   "tap_cooldown_ms must be an integer, got '1.5'."},
        RejectCase{"mouse_delta ui_toggle first",
                   "[" + LOOK + R"({"type": "mouse_delta", "ui_toggle": true, "tap_event": true}]}])",
                   "Section 'Look': mouse_delta keys cannot use ui_toggle."},
        RejectCase{"mouse_delta tap_event", "[" + LOOK + R"({"type": "mouse_delta", "tap_event": "yes"}]}])",
                   "Section 'Look': mouse_delta keys cannot use tap_event."},
        RejectCase{"stick ui_toggle", "[" + PAD + R"({"type": "stick_delta", "stick": "left", "ui_toggle": 1}]}])",
                   "Section 'Pad': stick_delta keys cannot use ui_toggle."},
        RejectCase{"stick tap_event", "[" + PAD + R"({"type": "stick_delta", "stick": "left", "tap_event": 2}]}])",
                   "Section 'Pad': stick_delta keys cannot use tap_event."},
        RejectCase{"stick up", "[" + PAD + R"({"type": "stick_delta", "stick": "up"}]}])",
                   "Section 'Pad': stick_delta requires stick 'left' or 'right'."},
        RejectCase{"stick missing", "[" + PAD + R"({"type": "stick_delta"}]}])",
                   "Section 'Pad': stick_delta requires stick 'left' or 'right'."},
        RejectCase{"stick not text", "[" + PAD + R"({"type": "stick_delta", "stick": 0}]}])",
                   "Section 'Pad': stick_delta requires stick 'left' or 'right'."},
        RejectCase{"deadzone text", "[" + PAD + R"({"type": "stick_delta", "stick": "left", "deadzone": "wide"}]}])",
                   "deadzone must be a finite number, got 'wide'."},
        RejectCase{"axis list", "[" + PAD + R"({"type": "stick_delta", "stick": "left", "axis_x": [0]}]}])",
                   "axis_x must be an integer, got [0]."},
        RejectCase{"gamepad button missing", "[" + PAD + R"({"type": "gamepad_button"}]}])",
                   "Section 'Pad': gamepad_button requires integer 'button'."},
        RejectCase{"gamepad button null", "[" + PAD + R"({"type": "gamepad_button", "button": null}]}])",
                   "Section 'Pad': gamepad_button requires integer 'button'."},
        RejectCase{"gamepad button text", "[" + PAD + R"({"type": "gamepad_button", "button": "x"}]}])",
                   "button must be an integer, got 'x'."},
        RejectCase{"unknown type", one_section(R"({"type": "wheel"})"), "Unsupported key type in section 'Move': 'wheel'"},
        RejectCase{"type case matters", one_section(R"({"type": "Keyboard", "code": 87})"),
                   "Unsupported key type in section 'Move': 'Keyboard'"},
        RejectCase{"missing type", one_section(R"({"name": "W"})"), "Unsupported key type in section 'Move': None"},
        RejectCase{"mouse and stick",
                   "[" + LOOK + R"({"type": "mouse_delta"}, {"type": "stick_delta", "stick": "left"}]}])",
                   "Section 'Look' cannot mix mouse_delta with stick_delta."},
        RejectCase{"mouse with keyboard", "[" + LOOK + R"({"type": "mouse_delta"}, )" + W_KEY + "]}]",
                   "Section 'Look' uses a sole analog modality key and cannot contain other keys."},
        RejectCase{"two mouse keys", "[" + LOOK + R"({"type": "mouse_delta"}, {"type": "mouse_delta"}]}])",
                   "Section 'Look' uses a sole analog modality key and cannot contain other keys."},
        RejectCase{"stick with button", "[" + PAD + R"({"type": "gamepad_button", "button": 0}, {"type": "stick_delta", "stick": "right"}]}])",
                   "Section 'Pad' uses a sole analog modality key and cannot contain other keys."},
        RejectCase{"no sections", "[]", "At least one keybind section is required."},
        RejectCase{"code missing", one_section(R"({"type": "keyboard"})"),
                   "Keyboard key definitions must include a 'code' value."},
        RejectCase{"code null", one_section(R"({"type": "keyboard", "code": null})"),
                   "Keyboard key definitions must include a 'code' value."},
        RejectCase{"code object without vk", one_section(R"({"type": "keyboard", "code": {"label": "w"}})"),
                   "Keyboard keycode object is missing 'vk': {'label': 'w'}"},
        RejectCase{"negative vk", one_section(R"({"type": "keyboard", "code": {"vk": -3}})"),
                   "KeyCode.vk must be non-negative."},
        RejectCase{"vk text", one_section(R"({"type": "keyboard", "code": {"vk": "abc"}})"),
                   "vk must be an integer, got 'abc'."},
        RejectCase{"vk beyond 64 bits", one_section(R"({"type": "keyboard", "code": {"vk": 99999999999999999999}})"),
                   "vk must be an integer, got 1e+20."},
        RejectCase{"malformed numeric code", one_section(R"({"type": "keyboard", "code": "0xZZ"})"),
                   "Invalid virtual key code: '0xZZ'"},
        RejectCase{"code naming no key", one_section(R"({"type": "keyboard", "code": "jump"})"),
                   input::UNRESOLVED_KEYCODE_MESSAGE, false, ErrorKind::Type},
        RejectCase{"code real", one_section(R"({"type": "keyboard", "code": 1.5})"), input::UNRESOLVED_KEYCODE_MESSAGE,
                   false, ErrorKind::Type},
        RejectCase{"first failing section wins",
                   std::string("[") + R"({"section_name": "A", "keys": [{"type": "x"}]}, {"section_name": 1})" + "]",
                   "Unsupported key type in section 'A': 'x'"},
        RejectCase{"quote in section name", R"([{"section_name": "It's", "keys": []}])",
                   "Section \"It's\" must contain at least one key."}),
    [](const ::testing::TestParamInfo<RejectCase>& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// ---- normalisation of accepted keys ------------------------------------------------------

struct KeyFormCase {
  std::string input;     // one key object as written in a file
  std::string expected;  // its file form after loading and saving
};

class KeyFileForm : public ::testing::TestWithParam<KeyFormCase> {};

TEST_P(KeyFileForm, IsNormalisedAndWrittenInOrder) {
  const std::string section_name = GetParam().input.find("delta") != std::string::npos ? "Analog" : "Keys";
  const Json document = parse_json(R"([{"section_name": ")" + section_name + R"(", "keys": [)" + GetParam().input + "]}]");
  const Json saved = serialize_keybinds(deserialize_keybinds(document));
  // ordered_json compares members in order, so this also checks the member order.
  EXPECT_EQ(saved[0]["keys"][0], parse_json(GetParam().expected)) << to_compact_json(saved[0]["keys"][0]);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyFileForm,
    ::testing::Values(
        KeyFormCase{R"({"type": "keyboard", "code": 87, "name": "  Fwd  "})",
                    R"({"name": "Fwd", "type": "keyboard", "code": {"vk": 87}})"},
        KeyFormCase{R"({"type": "keyboard", "code": " 0x57 "})", R"({"name": "Key 1", "type": "keyboard", "code": {"vk": 87}})"},
        KeyFormCase{R"({"type": "keyboard", "code": "VK=87", "name": 5})",
                    R"({"name": "Key 1", "type": "keyboard", "code": {"vk": 87}})"},
        KeyFormCase{R"({"type": "keyboard", "code": {"vk": "87", "label": "w", "platform": "win32", "x": 1}, "name": " "})",
                    R"({"name": "Key 1", "type": "keyboard", "code": {"vk": 87, "label": "w", "platform": "win32"}})"},
        KeyFormCase{R"({"type": "keyboard", "code": {"vk": 87.9, "label": null, "platform": ""}})",
                    R"({"name": "Key 1", "type": "keyboard", "code": {"vk": 87}})"},
        KeyFormCase{R"({"type": "keyboard", "code": 87, "tap_event": " Yes ", "tap_cooldown_ms": "120", "ui_toggle": "ON"})",
                    R"({"name": "Key 1", "type": "keyboard", "code": {"vk": 87}, "ui_toggle": true, "tap_event": true, "tap_cooldown_ms": 120})"},
        KeyFormCase{R"({"type": "keyboard", "code": 87, "tap_event": "maybe", "tap_cooldown_ms": 120})",
                    R"({"name": "Key 1", "type": "keyboard", "code": {"vk": 87}})"},
        KeyFormCase{R"({"type": "keyboard", "code": 87, "tap_event": 0.5, "tap_cooldown_ms": 99.9})",
                    R"({"name": "Key 1", "type": "keyboard", "code": {"vk": 87}, "tap_event": true, "tap_cooldown_ms": 99})"},
        KeyFormCase{R"({"type": "keyboard", "code": 87, "tap_event": true, "tap_cooldown_ms": null, "ui_toggle": 0})",
                    R"({"name": "Key 1", "type": "keyboard", "code": {"vk": 87}, "tap_event": true})"},
        KeyFormCase{R"({"type": "mouse"})", R"({"name": "Key 1", "type": "mouse", "button": "left"})"},
        KeyFormCase{R"({"type": "mouse", "button": " Button.Right ", "ui_toggle": "1"})",
                    R"({"name": "Key 1", "type": "mouse", "button": "right", "ui_toggle": true})"},
        KeyFormCase{R"({"type": "mouse", "button": 4, "tap_event": true, "tap_cooldown_ms": 0})",
                    R"({"name": "Key 1", "type": "mouse", "button": "4", "tap_event": true, "tap_cooldown_ms": 0})"},
        KeyFormCase{R"({"type": "gamepad_button", "button": " 3 "})", R"({"name": "Key 1", "type": "gamepad_button", "button": 3})"},
        KeyFormCase{R"({"type": "gamepad_button", "button": -1.7, "tap_event": "true"})",
                    R"({"name": "Key 1", "type": "gamepad_button", "button": -1, "tap_event": true})"},
        KeyFormCase{R"({"type": "mouse_delta", "name": "Look", "ui_toggle": "no", "tap_event": false, "button": 1})",
                    R"({"name": "Look", "type": "mouse_delta"})"},
        KeyFormCase{R"({"type": "stick_delta", "stick": " Right ", "deadzone": "0.2", "axis_x": 4.7, "axis_y": "5"})",
                    R"({"name": "Key 1", "type": "stick_delta", "stick": "right", "deadzone": 0.2, "axis_x": 4, "axis_y": 5})"},
        KeyFormCase{R"({"type": "stick_delta", "stick": "LEFT", "deadzone": 2, "axis_x": null})",
                    R"({"name": "Key 1", "type": "stick_delta", "stick": "left", "deadzone": 2.0})"}));

TEST(KeybindFlags, BooleanReading) {
  struct Case {
    Json value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {nullptr, false}, {false, false}, {true, true},   {0, false},      {-2, true},     {0.0, false},
      {0.25, true},     {"TRUE", true}, {" yes ", true}, {"On", true},    {"1", true},    {"0", false},
      {"maybe", false}, {"", false},    {"no", false},  {"true!", false}, {18446744073709551615ull, true},
  };
  for (const Case& c : cases) EXPECT_EQ(read_flag(c.value, "tap_event"), c.expected) << to_compact_json(c.value);
  EXPECT_EQ(error_message([] { read_flag(Json::array({1}), "tap_event"); }), "Invalid tap_event value: [1]");
  EXPECT_EQ(error_message([] { read_flag(Json::object({{"on", true}}), "enabled"); }),
            "Invalid enabled value: {'on': True}");
}

TEST(KeybindSections, EnabledIsReadAndOnlyFalseIsWritten) {
  const Json document = parse_json(R"([
    {"section_name": "A", "keys": [{"type": "mouse"}], "enabled": "off", "color": "red"},
    {"section_name": "B", "keys": [{"type": "mouse"}], "enabled": null},
    {"section_name": "C", "keys": [{"type": "mouse"}], "enabled": 0},
    {"section_name": "D", "keys": [{"type": "mouse"}], "enabled": "YES"}])");
  const KeybindList list = deserialize_keybinds(document);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_FALSE(list[0].enabled);
  EXPECT_TRUE(list[1].enabled);
  EXPECT_FALSE(list[2].enabled);
  EXPECT_TRUE(list[3].enabled);
  const Json saved = serialize_keybinds(list);
  EXPECT_EQ(saved[0], parse_json(R"({"section_name": "A", "keys": [{"name": "Key 1", "type": "mouse", "button": "left"}], "enabled": false})"));
  EXPECT_FALSE(saved[1].contains("enabled"));
  EXPECT_FALSE(saved[3].contains("enabled"));
}

TEST(KeybindSections, EmptySectionsPassOnlyWithAllowEmpty) {
  const Json document = parse_json(R"([{"section_name": "Later", "keys": []}])");
  EXPECT_EQ(error_message([&] { deserialize_keybinds(document); }), "Section 'Later' must contain at least one key.");
  const KeybindList list = deserialize_keybinds(document, true);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].keys.empty());
  EXPECT_TRUE(deserialize_keybinds(Json::array(), true).empty());
}

// ---- serialisation of in-memory lists ----------------------------------------------------

TEST(SerializeKeybinds, ChecksKeysButNotTheWholeList) {
  using namespace testing;
  // Duplicates, empty sections and analog mixes are left to saving and cloning.
  const KeybindList loose = {section("Move", {}), section("Move", {mouse_delta_key(), keyboard_key("W", 87)})};
  const Json saved = serialize_keybinds(loose);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]["keys"], Json::array());
  EXPECT_EQ(error_message([&] { clone_keybinds(loose); }), "Section 'Move' must contain at least one key.");

  KeyBinding blank = keyboard_key("   ", 87);
  EXPECT_EQ(serialize_keybinds({section(" Move ", {keyboard_key("W", 87), blank})})[0],
            parse_json(R"({"section_name": "Move", "keys": [
              {"name": "W", "type": "keyboard", "code": {"vk": 87}},
              {"name": "Key 2", "type": "keyboard", "code": {"vk": 87}}]})"));
}

TEST(SerializeKeybinds, MessagesNameTheSectionUntrimmed) {
  using namespace testing;
  KeyBinding no_code;
  no_code.type = KeyType::keyboard;
  KeyBinding pad;
  pad.type = KeyType::gamepad_button;
  KeyBinding toggled_look = mouse_delta_key();
  toggled_look.ui_toggle = true;
  const std::vector<std::pair<KeybindList, std::string>> cases = {
      {{section(" Pad ", {stick_key("S", "up")})}, "Section ' Pad ': stick_delta requires stick 'left' or 'right'."},
      {{section(" Pad ", {pad})}, "Section ' Pad ': gamepad_button requires integer 'button'."},
      {{section(" Look", {toggled_look})}, "Section ' Look': mouse_delta keys cannot use ui_toggle."},
      {{section("  ", {})}, "Invalid keybind section name: '  '"},
      {{section("Move", {no_code})}, "Keyboard key definitions must include a 'code' value."},
      {{section("Move", {tap_key(keyboard_key("W", 87), -1)})}, "tap_cooldown_ms must be non-negative, got -1."},
      {{section("Pad", {stick_key("S", "left", std::numeric_limits<double>::quiet_NaN())})},
       "deadzone must be a finite number, got nan."},
  };
  for (const auto& [list, message] : cases) EXPECT_EQ(error_message([&] { serialize_keybinds(list); }), message);
  // A cooldown without tap_event is neither checked nor written.
  KeyBinding quiet = keyboard_key("W", 87);
  quiet.tap_cooldown_ms = -1;
  EXPECT_FALSE(serialize_keybinds({section("Move", {quiet})})[0]["keys"][0].contains("tap_cooldown_ms"));
}

// ---- files -------------------------------------------------------------------------------

KeybindList roundtrip_keybinds() {
  using namespace testing;
  KeyBinding menu = keyboard_key("Menü", XK_ESCAPE, "Key.esc", "linux");
  menu.ui_toggle = true;
  KeyBinding stick = stick_key("Déplacement analogique", "left", 0.15);
  stick.axis_x = 0;
  stick.axis_y = 1;
  return {
      section("Déplacement", {keyboard_key("Avancer", XK_W, "w", "linux"),
                              tap_key(keyboard_key("Sauter ␣", XK_SPACE, "Key.space", "linux"), 150), menu}),
      section("Souris", {mouse_key("Tir", "left"), tap_key(mouse_key("Visée", "right"))}),
      section("Manette", {pad_key("Saut ✓", 0), tap_key(pad_key("Action", 3), 0)}),
      section("Caméra", {mouse_delta_key("Regard")}),
      section("Stick gauche", {stick}),
      section("Stick droit", {stick_key("Caméra analogique", "right")}, false),
  };
}

TEST(KeybindFiles, RoundTripMatchesTheCheckedInFile) {
  TempDir dir;
  const auto path = dir.path() / "keybinds.json";
  const KeybindList original = roundtrip_keybinds();
  save_keybinds_json(path, original);
  EXPECT_EQ(read_file_bytes(path),
            read_file_bytes(std::filesystem::path(LDV_TEST_SOURCE_ROOT) / "tests/recorder/data/keybinds_roundtrip.json"));
  const KeybindList loaded = load_keybinds_json(path);
  EXPECT_EQ(loaded, original);
  EXPECT_EQ(keybind_schema_hash(loaded), keybind_schema_hash(original));
}

TEST(KeybindFiles, NewProjectFileHoldsAnEmptyList) {
  TempDir dir;
  const auto path = dir.path() / "nested" / "project" / "keybinds.json";
  save_keybinds_json(path, {}, true);  // creates the missing directories
  EXPECT_EQ(read_file_bytes(path), "[]\n");
  EXPECT_EQ(error_message([&] { load_keybinds_json(path); }), "At least one keybind section is required.");
  EXPECT_TRUE(load_keybinds_json(path, true).empty());
  EXPECT_EQ(error_message([&] { save_keybinds_json(path, {}); }), "At least one keybind section is required.");
}

TEST(KeybindFiles, TextCodeWithoutNameLoadsAndSavesAsAnObject) {
  TempDir dir;
  const auto path = dir.path() / "keybinds.json";
  write_file_bytes(path, R"([{"section_name": " Move ", "keys": [{"type": "keyboard", "code": "w"}]}])");
  const KeybindList list = load_keybinds_json(path);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].section_name, "Move");
  EXPECT_TRUE(list[0].enabled);
  ASSERT_EQ(list[0].keys.size(), 1u);
  const KeyBinding& key = list[0].keys[0];
  EXPECT_EQ(key.name, "Key 1");
  EXPECT_FALSE(key.ui_toggle);
  EXPECT_FALSE(key.tap_event);
  save_keybinds_json(path, list);
  const std::string platform = input::current_platform_tag();
  const Json expected = Json::array({Json::object(
      {{"section_name", "Move"},
       {"keys", Json::array({Json::object({{"name", "Key 1"},
                                           {"type", "keyboard"},
                                           {"code", Json::object({{"vk", key.code->vk()}, {"label", "w"}, {"platform", platform}})}})})}})});
  EXPECT_EQ(read_file_bytes(path), to_pretty_json(expected));
}

TEST(KeybindFiles, InvalidListIsNotWritten) {
  using namespace testing;
  TempDir dir;
  const auto path = dir.path() / "keybinds.json";
  write_file_bytes(path, "previous content");
  const KeybindList duplicated = {section("Move", {keyboard_key("W", 87)}), section(" Move ", {keyboard_key("A", 65)})};
  EXPECT_EQ(error_message([&] { save_keybinds_json(path, duplicated); }), "Duplicate keybind section name: 'Move'");
  EXPECT_EQ(read_file_bytes(path), "previous content");
  const auto absent = dir.path() / "sub" / "keybinds.json";
  EXPECT_THROW(save_keybinds_json(absent, {section("Look", {mouse_delta_key(), mouse_delta_key()})}), ValueError);
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST(KeybindFiles, DamagedFilesFailWithAMessage) {
  TempDir dir;
  const auto path = dir.path() / "keybinds.json";
  struct Case {
    std::string bytes;
    std::string message_start;
  };
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string invalid = "Invalid JSON in " + path_text(path) + ": ";
  const std::vector<Case> cases = {
      {"", invalid},
      {"[{\"section_name\": \"Move\",", invalid},
      {"[\"\xff\xfe\"]", invalid},
      {deep, invalid + "JSON text is nested too deeply (more than 64 levels)."},
      {R"([{"section_name": "A", "keys": [{"type": "mouse", "tap_event": true, "tap_cooldown_ms": 1e400}]}])", invalid},
      {R"({"section_name": "Move"})", "Keybind JSON must contain a list of sections."},
      {R"([{"section_name": "A", "keys": [{"type": "gamepad_button", "button": 1e300}]}])",
       "button must be an integer, got 1e+300."},
  };
  for (const Case& c : cases) {
    write_file_bytes(path, c.bytes);
    const std::string message = error_message([&] { load_keybinds_json(path); });
    EXPECT_EQ(message.substr(0, c.message_start.size()), c.message_start) << message.substr(0, 200);
  }
  // Nesting that is deep but within the limit still parses and fails on the content.
  write_file_bytes(path, std::string(60, '[') + std::string(60, ']'));
  EXPECT_EQ(error_message([&] { load_keybinds_json(path); }),
            "Expected each keybind section to be an object, got " + std::string(59, '[') + std::string(59, ']') + ".");
}

TEST(KeybindFiles, OversizedAndMissingFiles) {
  TempDir dir;
  const auto path = dir.path() / "keybinds.json";
  {
    std::ofstream out(path, std::ios::binary);
    out << '[' << std::string(MAX_KEYBIND_FILE_BYTES, ' ') << ']';
  }
  EXPECT_EQ(error_message([&] { load_keybinds_json(path); }),
            "Keybind file " + path_text(path) + " is too large (16777218 bytes; at most 16777216).");
  EXPECT_THROW(load_keybinds_json(dir.path() / "absent.json"), FileNotFoundError);
}

// ---- copies and platform translation -----------------------------------------------------

TEST(CloneKeybinds, ValidatesAndNormalises) {
  using namespace testing;
  KeyBinding unnamed = mouse_key("", " Button.Middle ");
  const KeybindList list = {section(" Fire ", {unnamed})};
  const KeybindList copy = clone_keybinds(list);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].section_name, "Fire");
  EXPECT_EQ(copy[0].keys[0].name, "Key 1");
  EXPECT_EQ(copy[0].keys[0].button, "middle");
  EXPECT_EQ(list[0].keys[0].button, " Button.Middle ");
  EXPECT_EQ(error_message([] { clone_keybinds({}); }), "At least one keybind section is required.");
  EXPECT_TRUE(clone_keybinds({}, true).empty());
}

TEST(NormalizeToCurrentPlatform, TranslatesKeysAndListsTheRest) {
  using namespace testing;
  input::ScopedPlatformTag linux_here(input::PLATFORM_LINUX);
  const KeybindList list = {
      section("Move", {keyboard_key("Mac W", 13, "w", "darwin"), keyboard_key("Win W", 87, std::nullopt, "win32"),
                       keyboard_key("Odd", 42), keyboard_key("Here", XK_A, "a", "linux")}),
      section("Fire", {mouse_key("Shoot", "left")}),
      section("Win", {keyboard_key("Unknown", 200, std::nullopt, "win32")}),
  };
  const KeybindList before = list;
  const auto [translated, unresolved] = normalize_keybinds_to_current_platform(list);
  EXPECT_EQ(list, before);
  const auto& keys = translated[0].keys;
  EXPECT_EQ(keys[0].code->vk(), XK_W);
  EXPECT_EQ(keys[0].code->label(), "w");
  EXPECT_EQ(keys[0].code->platform(), "linux");
  EXPECT_EQ(keys[1].code->vk(), XK_W);  // derived from the Windows virtual key
  EXPECT_EQ(keys[2].code->vk(), 42);    // neither label nor platform: kept
  EXPECT_FALSE(keys[2].code->platform().has_value());
  EXPECT_EQ(keys[3], list[0].keys[3]);
  EXPECT_EQ(translated[1], list[1]);
  EXPECT_EQ(unresolved, (std::vector<UnresolvedKey>{{"Move", "Odd"}, {"Win", "Unknown"}}));
  // The translated copy is a different action space for the hash.
  EXPECT_NE(keybind_schema_hash(translated), keybind_schema_hash(list));
}

TEST(PhysicalGamepad, NeededForGamepadButtonsAndSticks) {
  using namespace testing;
  EXPECT_FALSE(keybinds_require_physical_gamepad(KeybindList{section("M", {keyboard_key("W", 87), mouse_key("L", "left")}),
                                                             section("L", {mouse_delta_key()})}));
  EXPECT_TRUE(keybinds_require_physical_gamepad(KeybindList{section("M", {keyboard_key("W", 87)}), section("P", {pad_key("A", 0)})}));
  EXPECT_TRUE(keybinds_require_physical_gamepad(KeybindList{section("S", {stick_key("S", "left")})}));

  EXPECT_TRUE(keybinds_require_physical_gamepad(
      parse_json(R"([{"keys": 3}, {"keys": [1, "x", {"type": "stick_delta"}]}])")));
  EXPECT_FALSE(keybinds_require_physical_gamepad(
      parse_json(R"([5, {"keys": {"type": "gamepad_button"}}, {"keys": [{"type": "keyboard"}]}])")));
  EXPECT_FALSE(keybinds_require_physical_gamepad(parse_json("{}")));
}

}  // namespace
}  // namespace ldv::recorder
