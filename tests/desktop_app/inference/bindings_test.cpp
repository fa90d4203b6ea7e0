// Re-binding discrete actions of a saved model, stored as sparse overrides in trained_model.json.
#include "desktop_app/inference/bindings.h"

#include <gtest/gtest.h>

#include "desktop_app/inference/model_overrides.h"
#include "game_input/key_codes.h"
#include "tests/models/v1/inference/inference_test_support.h"

namespace ldv::inference {
namespace {

namespace fs = std::filesystem;

class BindingOverridesTest : public ::testing::Test {
 protected:
  // The Jump key (section Jump) rebound from Space to the right mouse button.
  recorder::KeybindList jump_on_right_mouse() const {
    recorder::KeybindList keybinds = training;
    recorder::KeyBinding& jump = keybinds[1].keys[0];
    jump.type = recorder::KeyType::mouse;
    jump.code.reset();
    jump.button = "right";
    return keybinds;
  }

  recorder::KeybindList training = test::sample_keybinds();
};

TEST_F(BindingOverridesTest, OnlyChangedDiscreteBindingsAreStoredAndApplyBack) {
  const recorder::KeybindList rebound = jump_on_right_mouse();
  const Json overrides = serialize_binding_overrides(training, rebound);
  EXPECT_EQ(to_compact_json(overrides), R"({"Jump": {"Jump": {"type": "mouse", "button": "right"}}})");

  const recorder::KeybindList applied = apply_binding_overrides(training, overrides);
  EXPECT_EQ(applied, rebound);
  EXPECT_TRUE(applied[1].keys[0].tap_event) << "the key keeps its flags";

  EXPECT_EQ(serialize_binding_overrides(training, training), Json::object());
  EXPECT_EQ(serialize_binding_overrides(training, apply_binding_overrides(training, Json::object())), Json::object());
}

TEST_F(BindingOverridesTest, EveryKindOfDiscreteBindingRoundTrips) {
  recorder::KeybindList rebound = training;
  rebound[0].keys[0].code = input::KeyCode(115, "s", "linux");             // W -> S
  rebound[0].keys[1].type = recorder::KeyType::gamepad_button;            // A -> pad button 2
  rebound[0].keys[1].code.reset();
  rebound[0].keys[1].gamepad_button = 2;
  const Json overrides = serialize_binding_overrides(training, rebound);
  EXPECT_EQ(overrides, parse_json(R"({"Move": {
      "W": {"type": "keyboard", "code": {"vk": 115, "label": "s", "platform": "linux"}},
      "A": {"type": "gamepad_button", "button": 2}}})"));
  EXPECT_EQ(apply_binding_overrides(training, overrides), rebound);

  // The same key number taken on another platform is another binding.
  recorder::KeybindList relabelled = training;
  relabelled[0].keys[0].code = input::KeyCode(119, "w", "darwin");
  EXPECT_EQ(serialize_binding_overrides(training, relabelled),
            parse_json(R"({"Move": {"W": {"type": "keyboard", "code": {"vk": 119, "label": "w", "platform": "darwin"}}}})"));
}

TEST_F(BindingOverridesTest, StaleOrMalformedOverridesNeverStopLoading) {
  struct Case {
    const char* label;
    const char* overrides;
  };
  // Each of these leaves the training keybinds as they are.
  const Case ignored[] = {
      {"action the model no longer has", R"({"Move": {"Sprint": {"type": "mouse", "button": "left"}}})"},
      {"unknown section", R"({"Crouch": {"C": {"type": "mouse", "button": "left"}}})"},
      {"analog key", R"({"Look": {"Mouse": {"type": "mouse", "button": "left"}}})"},
      {"analog override type", R"({"Move": {"W": {"type": "mouse_delta"}}})"},
      {"keyboard without a code object", R"({"Move": {"W": {"type": "keyboard", "code": 115}}})"},
      {"button missing", R"({"Move": {"W": {"type": "mouse"}}})"},
      {"null button", R"({"Move": {"W": {"type": "gamepad_button", "button": null}}})"},
      {"section value not an object", R"({"Move": [1, 2]})"},
      {"binding not an object", R"({"Move": {"W": "right"}})"},
      {"invalid button makes the list invalid",
       R"({"Move": {"A": {"type": "mouse", "button": "right"}, "W": {"type": "gamepad_button", "button": "abc"}}})"},
      {"not an object", R"(["Move"])"},
  };
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(apply_binding_overrides(training, parse_json(c.overrides)), training);
  }
  // A valid override beside an ignored one still applies.
  const recorder::KeybindList partial = apply_binding_overrides(
      training, parse_json(R"({"Move": {"Sprint": {"type": "mouse"}, "A": {"type": "mouse", "button": "middle"}}})"));
  EXPECT_EQ(partial[0].keys[1].type, recorder::KeyType::mouse);
  EXPECT_EQ(partial[0].keys[1].button, "middle");
}

TEST_F(BindingOverridesTest, TheFileGainsAndLosesTheMemberAndKeepsEverythingElse) {
  test::InferenceTempDir dir;
  const fs::path file = dir.path() / "trained_model.json";
  test::write_text_file(file, R"({"trained_model_schema_version": 1, "name": "Läufer", "slug": "laufer",
    "binary_threshold_overrides": {"Move": [0.4, 0.6]}, "epochs": 3})");

  write_binding_overrides(file, serialize_binding_overrides(training, jump_on_right_mouse()));
  EXPECT_EQ(test::read_text_file(file),
            "{\n"
            "  \"trained_model_schema_version\": 1,\n"
            "  \"name\": \"Läufer\",\n"
            "  \"slug\": \"laufer\",\n"
            "  \"binary_threshold_overrides\": {\n"
            "    \"Move\": [\n"
            "      0.4,\n"
            "      0.6\n"
            "    ]\n"
            "  },\n"
            "  \"epochs\": 3,\n"
            "  \"binding_overrides\": {\n"
            "    \"Jump\": {\n"
            "      \"Jump\": {\n"
            "        \"type\": \"mouse\",\n"
            "        \"button\": \"right\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(apply_binding_overrides(training, read_saved_model_overrides(file).binding_overrides),
            jump_on_right_mouse());

  // Binding the key back to Space leaves nothing to store: the member goes away.
  write_binding_overrides(file, serialize_binding_overrides(training, training));
  const Json data = read_json_file(file);
  EXPECT_FALSE(data.contains("binding_overrides"));
  EXPECT_EQ(data.at("binary_threshold_overrides"), parse_json(R"({"Move": [0.4, 0.6]})"));
  EXPECT_EQ(data.at("name"), "Läufer");
}

}  // namespace
}  // namespace ldv::inference
