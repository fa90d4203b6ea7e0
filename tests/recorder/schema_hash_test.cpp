// The schema hash must equal, byte for byte, what the training tools compute: SHA-256 of
// json.dumps(serialised keybinds, sort_keys=True, separators=(",", ":"), ensure_ascii=False).
// The expected digests below were computed that way with python3.
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "recorder/action_schema.h"
#include "recorder/keybinds_io.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recorder {
namespace {

using namespace testing;

KeybindList simple_list() { return {section("Move", {keyboard_key("W", XK_W, "w", "linux")})}; }

// Non-ASCII (two- to four-byte) names, quotes, backslashes and control characters, reals that
// need an exponent or a forced fraction, integers beyond 32 and 53 bits, nested code objects,
// flags and disabled sections.
KeybindList rich_list() {
  KeyBinding click = mouse_key("Clic", "x1");
  click.ui_toggle = true;
  KeyBinding left = stick_key("L", "left", 0.12);
  left.axis_x = 0;
  left.axis_y = 1;
  return {
      section("Déplacement ☃ 𝄞",
              {tap_key(keyboard_key("Avancer \"vite\"\\", 4294967295, "é", "linux"), 9007199254740993),
               keyboard_key("Tab\there\nnew\x01\x1f\x7f", 0, "\b\f\r", "darwin"), click,
               pad_key("Pad", std::numeric_limits<std::int64_t>::min()),
               tap_key(pad_key("Pad max", std::numeric_limits<std::int64_t>::max()))}),
      section("Stick 0.12", {left}),
      section("S1", {stick_key("R", "right", 1.0)}),
      section("S2", {stick_key("L", "left", 1e-05)}),
      section("S3", {stick_key("R", "right", 1e16)}, false),
      section("S4", {stick_key("L", "left", 0.1 + 0.2)}),
      section("Look", {mouse_delta_key("Mouse")}, false),
  };
}

const char* const RICH_CANONICAL =
    R"json([{"keys":[{"code":{"label":"é","platform":"linux","vk":4294967295},"name":"Avancer \"vite\"\\","tap_cooldown_ms":9007199254740993,"tap_event":true,"type":"keyboard"},{"code":{"label":"\b\f\r","platform":"darwin","vk":0},"name":"Tab\there\nnew\u0001\u001f)json" "\177" R"json(","type":"keyboard"},{"button":"x1","name":"Clic","type":"mouse","ui_toggle":true},{"button":-9223372036854775808,"name":"Pad","type":"gamepad_button"},{"button":9223372036854775807,"name":"Pad max","tap_event":true,"type":"gamepad_button"}],"section_name":"Déplacement ☃ 𝄞"},{"keys":[{"axis_x":0,"axis_y":1,"deadzone":0.12,"name":"L","stick":"left","type":"stick_delta"}],"section_name":"Stick 0.12"},{"keys":[{"deadzone":1.0,"name":"R","stick":"right","type":"stick_delta"}],"section_name":"S1"},{"keys":[{"deadzone":1e-05,"name":"L","stick":"left","type":"stick_delta"}],"section_name":"S2"},{"enabled":false,"keys":[{"deadzone":1e+16,"name":"R","stick":"right","type":"stick_delta"}],"section_name":"S3"},{"keys":[{"deadzone":0.30000000000000004,"name":"L","stick":"left","type":"stick_delta"}],"section_name":"S4"},{"enabled":false,"keys":[{"name":"Mouse","type":"mouse_delta"}],"section_name":"Look"}])json";

TEST(SchemaHash, MatchesFixedVectors) {
  EXPECT_EQ(keybind_schema_hash({}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(to_canonical_json(serialize_keybinds(simple_list())),
            R"([{"keys":[{"code":{"label":"w","platform":"linux","vk":119},"name":"W","type":"keyboard"}],"section_name":"Move"}])");
  EXPECT_EQ(keybind_schema_hash(simple_list()), "0b5ff76f29b72cdd3164c13610a167879902cd90c535ea07307754b039ccfdbc");
  EXPECT_EQ(to_canonical_json(serialize_keybinds(rich_list())), RICH_CANONICAL);
  EXPECT_EQ(keybind_schema_hash(rich_list()), "b1874a6b935b86a29eee64419aca131a88a4fd299bbcc78a95072959dd7df4fd");
}

TEST(SchemaHash, IgnoresMemberOrderAndDefaults) {
  const KeybindList a = deserialize_keybinds(parse_json(R"([{"section_name": "Move", "keys": [
      {"name": "W", "type": "keyboard", "code": {"vk": 119, "label": "w", "platform": "linux"}}]}])"));
  const KeybindList b = deserialize_keybinds(parse_json(R"([{"enabled": true, "keys": [
      {"tap_event": false, "code": {"platform": "linux", "label": "w", "vk": 119}, "type": "keyboard", "ui_toggle": "no",
       "name": " W ", "tap_cooldown_ms": 50}], "section_name": " Move "}])"));
  EXPECT_EQ(keybind_schema_hash(a), keybind_schema_hash(b));
  EXPECT_EQ(keybind_schema_hash(a), keybind_schema_hash(simple_list()));
}

TEST(SchemaHash, ChangesWithEveryPartOfTheActionSpace) {
  using Edit = void (*)(KeybindList&);
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"rename section", [](KeybindList& l) { l[1].section_name = "Stick"; }},
      {"rename key", [](KeybindList& l) { l[0].keys[2].name = "Click"; }},
      {"swap keys", [](KeybindList& l) { std::swap(l[0].keys[0], l[0].keys[2]); }},
      {"swap sections", [](KeybindList& l) { std::swap(l[2], l[3]); }},
      {"remove key", [](KeybindList& l) { l[0].keys.pop_back(); }},
      {"add section", [](KeybindList& l) { l.push_back(section("Extra", {mouse_key("M", "middle")})); }},
      {"disable section", [](KeybindList& l) { l[1].enabled = false; }},
      {"enable section", [](KeybindList& l) { l[4].enabled = true; }},
      {"rebind key", [](KeybindList& l) { l[0].keys[0].code = input::KeyCode(4294967294, "é", "linux"); }},
      {"change label", [](KeybindList& l) { l[0].keys[0].code = input::KeyCode(4294967295, "e", "linux"); }},
      {"change platform", [](KeybindList& l) { l[0].keys[0].code = input::KeyCode(4294967295, "é", "win32"); }},
      {"drop label", [](KeybindList& l) { l[0].keys[0].code = input::KeyCode(4294967295, std::nullopt, "linux"); }},
      {"change cooldown", [](KeybindList& l) { l[0].keys[0].tap_cooldown_ms = 9007199254740992; }},
      {"drop tap", [](KeybindList& l) { l[0].keys[4].tap_event = false; }},
      {"toggle ui", [](KeybindList& l) { l[0].keys[2].ui_toggle = false; }},
      {"change button", [](KeybindList& l) { l[0].keys[2].button = "x2"; }},
      {"change stick", [](KeybindList& l) { l[1].keys[0].stick = "right"; }},
      {"change dead zone", [](KeybindList& l) { l[5].keys[0].deadzone = 0.3; }},
      {"drop dead zone", [](KeybindList& l) { l[2].keys[0].deadzone.reset(); }},
      {"change axis", [](KeybindList& l) { l[1].keys[0].axis_y = 3; }},
  };
  std::set<std::string> hashes = {keybind_schema_hash(rich_list())};
  for (const auto& [what, edit] : edits) {
    KeybindList list = rich_list();
    edit(list);
    EXPECT_TRUE(hashes.insert(keybind_schema_hash(list)).second) << what;
  }
}

TEST(SchemaHash, Sha256OfBytes) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace ldv::recorder
