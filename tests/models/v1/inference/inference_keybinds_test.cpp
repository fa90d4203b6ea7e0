// Which keybinds a saved model was trained with, and which inference keybinds still fit it.
#include "models/v1/inference/inference_keybinds.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "recorder/keybinds_io.h"
#include "tests/models/v1/inference/inference_test_support.h"

namespace ldv::models::v1 {
namespace {

namespace fs = std::filesystem;

// The validation's message, or "" when the inference keybinds pass.
template <class Keybinds>
std::string validation_message(const Keybinds& trained, const Keybinds& inference) {
  try {
    validate_inference_keybinds(trained, inference);
    return "";
  } catch (const ValueError& error) {
    return error.what();
  }
}

struct ValidationCase {
  const char* label;
  std::function<void(Json&)> edit;         // applied to the inference copy of the sample keybinds
  std::optional<std::string> message;      // nothing: the copy must pass
};

TEST(ValidateInferenceKeybinds, KeepsTheTrainedLayoutButAllowsRebindingDiscreteKeys) {
  const Json trained = recorder::keybinds_to_raw_json(test::sample_keybinds());
  const ValidationCase cases[] = {
      {"unchanged", [](Json&) {}, std::nullopt},
      {"keyboard to another key",
       [](Json& k) { k[0]["keys"][0]["code"] = {{"vk", 115}, {"label", "s"}}; }, std::nullopt},
      {"keyboard to mouse button",
       [](Json& k) {
         Json& key = k[0]["keys"][0];
         key.erase("code");
         key["type"] = "mouse";
         key["button"] = "right";
       },
       std::nullopt},
      {"keyboard to gamepad button",
       [](Json& k) {
         Json& key = k[1]["keys"][0];
         key.erase("code");
         key["type"] = "gamepad_button";
         key["button"] = 3;
       },
       std::nullopt},
      {"name with blanks around it", [](Json& k) { k[0]["keys"][0]["name"] = "  W "; }, std::nullopt},
      {"renamed action", [](Json& k) { k[0]["keys"][0]["name"] = "Forward"; },
       "Action name 'Move'/1 must remain 'W', got 'Forward'."},
      {"keyboard turned into mouse motion",
       [](Json& k) {
         Json& key = k[0]["keys"][1];
         key.erase("code");
         key["type"] = "mouse_delta";
       },
       "Action 'Move'/2 must remain a discrete (keyboard/mouse/gamepad) action, got 'mouse_delta'."},
      {"discrete key without a type", [](Json& k) { k[0]["keys"][0].erase("type"); },
       "Action 'Move'/1 must remain a discrete (keyboard/mouse/gamepad) action, got None."},
      {"mouse motion turned into a stick", [](Json& k) { k[2]["keys"][0]["type"] = "stick_delta"; },
       "Action 'Look'/1 must remain type 'mouse_delta', got 'stick_delta'."},
      {"tap flag flipped", [](Json& k) { k[1]["keys"][0]["tap_event"] = false; },
       "Action 'Jump'/1 must keep tap_event=True."},
      {"ui toggle added", [](Json& k) { k[0]["keys"][1]["ui_toggle"] = true; },
       "Action 'Move'/2 must keep ui_toggle=False."},
      {"renamed section", [](Json& k) { k[0]["section_name"] = "Walk"; },
       "Inference section 1 must remain 'Move', got 'Walk'."},
      {"section dropped", [](Json& k) { k.erase(3); },
       "Inference keybinds must keep the same number of sections as training."},
      {"key dropped", [](Json& k) { k[0]["keys"].erase(1); }, "Section 'Move' must keep the same number of actions."},
      {"keys not a list", [](Json& k) { k[2]["keys"] = "Mouse"; }, "Section 'Look' must contain a keys list."},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.label);
    Json inference = trained;
    c.edit(inference);
    EXPECT_EQ(validation_message(trained, inference), c.message.value_or(""));
  }
}

TEST(ValidateInferenceKeybinds, FirstDifferenceWinsAndNoTrainedSectionsFail) {
  const Json trained = recorder::keybinds_to_raw_json(test::sample_keybinds());
  Json inference = trained;
  inference[0]["keys"][1]["name"] = "Left";      // key 2 of section 1 ...
  inference[1]["keys"][0]["tap_event"] = false;  // ... comes before section 2
  EXPECT_EQ(validation_message(trained, inference), "Action name 'Move'/2 must remain 'A', got 'Left'.");
  EXPECT_EQ(validation_message(recorder::KeybindList{}, recorder::KeybindList{}),
            "Inference requires at least one trained keybind section.");
}

TEST(ValidateInferenceKeybinds, InMemoryListsAreCheckedLikeDocuments) {
  const recorder::KeybindList trained = test::sample_keybinds();
  recorder::KeybindList remapped = trained;
  remapped[0].keys[0].type = recorder::KeyType::mouse;
  remapped[0].keys[0].code.reset();
  remapped[0].keys[0].button = "middle";
  EXPECT_EQ(validation_message(trained, remapped), "");

  recorder::KeybindList flipped = trained;
  flipped[1].keys[0].tap_event = false;
  EXPECT_EQ(validation_message(trained, flipped), "Action 'Jump'/1 must keep tap_event=True.");
}

class TrainingConfigKeybindsTest : public ::testing::Test {
 protected:
  test::InferenceTempDir dir_;
};

TEST_F(TrainingConfigKeybindsTest, InlineKeybindsComeFirstThenTheFileThenTheBuiltInList) {
  const recorder::KeybindList sample = test::sample_keybinds();
  recorder::KeybindList other = sample;
  other.erase(other.begin() + 1, other.end());
  recorder::save_keybinds_json(dir_.path() / "conf" / "keys.json", other);

  Json config = {{"keybinds", test::sample_keybinds_json()}, {"keybinds_json", "conf/keys.json"}};
  EXPECT_EQ(load_keybinds_from_training_config(config, dir_.path()), sample);

  config.erase("keybinds");
  EXPECT_EQ(load_keybinds_from_training_config(config, dir_.path()), other) << "relative to the base directory";
  config["keybinds_json"] = (dir_.path() / "conf" / "keys.json").string();
  EXPECT_EQ(load_keybinds_from_training_config(config, "/nonexistent"), other) << "absolute path";

  EXPECT_TRUE(load_keybinds_from_training_config(Json::object(), dir_.path()).empty());
  EXPECT_TRUE(load_keybinds_from_training_config({{"keybinds_module", "recorder.keybinds"}}, dir_.path()).empty());
}

TEST_F(TrainingConfigKeybindsTest, RefusesWhatIsNotAConfigurationOrAList) {
  struct Case {
    Json config;
    std::string message;
  };
  const Case cases[] = {
      {Json::array(), "Training config must be a dict."},
      {Json("config"), "Training config must be a dict."},
      {{{"keybinds", {{"section_name", "Move"}}}}, "Loaded keybinds must be a list, got dict."},
      {{{"keybinds", "Move"}}, "Loaded keybinds must be a list, got str."},
  };
  for (const Case& c : cases) {
    try {
      load_keybinds_from_training_config(c.config, dir_.path());
      ADD_FAILURE() << to_compact_json(c.config);
    } catch (const TypeError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  EXPECT_THROW(load_keybinds_from_training_config({{"keybinds_module", "game.binds"}}, dir_.path()), ValueError);
  EXPECT_THROW(load_keybinds_from_training_config({{"keybinds_json", "missing.json"}}, dir_.path()),
               FileNotFoundError);
}

}  // namespace
}  // namespace ldv::models::v1
