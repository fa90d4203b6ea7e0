// Keys and buttons the agent holds, and letting go of all of them.
#include "models/v1/inference/held_inputs.h"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "game_input/platform_tag.h"
#include "tests/game_input/fake_hook_layer.h"

namespace ldv::models::v1 {
namespace {

using Calls = std::vector<std::string>;

Json key_action(const char* kind, int vk) { return {{"kind", kind}, {"key", {{"vk", vk}, {"label", "x"}}}}; }
Json button_action(const char* kind, const char* button) { return {{"kind", kind}, {"button", button}}; }

TEST(TrackExecutedAction, FollowsPressesAndReleasesOfKeysAndButtons) {
  PressedKeys keys;
  PressedButtons buttons;
  const Json actions[] = {
      key_action("key_down", 119),
      key_action("key_down", 119),
      key_action("key_down", 115),
      button_action("mouse_down", "right"),
      button_action("mouse_down", "left"),
      key_action("key_up", 119),
      button_action("mouse_up", "right"),
      {{"kind", "gamepad_button_down"}, {"button", 3}},
      {{"kind", "mouse_move"}, {"dx", 4}, {"dy", 0}},
      {{"kind", "key_down"}, {"key", {{"vk", 97}, {"label", "a"}, {"platform", "darwin"}}}, {"section_name", "Move"}},
      {{"kind", "key_up"}, {"key", 97}},  // a key compares by its number alone
      {{"kind", "mouse_down"}},           // no button: the left one, as the output layer presses it
      {{"kind", "key_down"}, {"key", nullptr}},
      Json("key_down"),
  };
  for (const Json& action : actions) track_executed_action(action, keys, buttons);
  EXPECT_EQ(keys, PressedKeys{input::KeyCode(115)});
  EXPECT_EQ(buttons, PressedButtons{"left"});
}

class ReleaseTrackedInputsTest : public ::testing::Test {
 protected:
  std::unique_ptr<input::InputLibrary> library() {
    input::InputLibrary::Options options;
    options.mouse = std::make_shared<input::MouseController>(nullptr);
    options.keyboard = std::make_shared<input::KeyboardController>(nullptr);
    options.lazy_gamepad = false;
    return std::make_unique<input::InputLibrary>(std::move(options));
  }

  std::shared_ptr<ldv::testing::FakeHookLayer> hook = std::make_shared<ldv::testing::FakeHookLayer>();
  input::ScopedHookLayer installed{hook};
  input::ScopedPlatformTag linux_tag{"linux"};
};

TEST_F(ReleaseTrackedInputsTest, ReleasesEveryKeyThenEveryButtonAndForgetsThem) {
  auto lib = library();
  PressedKeys keys{input::KeyCode(119), input::KeyCode(115)};
  PressedButtons buttons{"right", "left"};
  release_tracked_inputs(*lib, keys, buttons);

  ASSERT_EQ(hook->calls.size(), 4u);
  Calls key_calls(hook->calls.begin(), hook->calls.begin() + 2);
  std::sort(key_calls.begin(), key_calls.end());
  EXPECT_EQ(key_calls, (Calls{"release vk=115", "release vk=119"}));
  EXPECT_EQ(Calls(hook->calls.begin() + 2, hook->calls.end()), (Calls{"release_button left", "release_button right"}));
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(buttons.empty());

  hook->calls.clear();
  release_tracked_inputs(*lib, keys, buttons);
  EXPECT_TRUE(hook->calls.empty()) << "nothing is released twice";
}

TEST_F(ReleaseTrackedInputsTest, AFailedReleaseDoesNotKeepTheOthersHeld) {
  auto lib = library();
  PressedKeys keys{input::KeyCode(119)};
  PressedButtons buttons{"bogus", "left"};  // "bogus" is refused by the output layer
  EXPECT_THROW(release_tracked_inputs(*lib, keys, buttons), Error);
  EXPECT_NE(std::find(hook->calls.begin(), hook->calls.end(), "release vk=119"), hook->calls.end());
  EXPECT_NE(std::find(hook->calls.begin(), hook->calls.end(), "release_button left"), hook->calls.end());
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(buttons.empty());
}

}  // namespace
}  // namespace ldv::models::v1
