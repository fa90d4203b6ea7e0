// The toggle key listener against a hook layer the test plays key events into: one callback per
// physical press however many repeats arrive, nothing while suspended or for other keys, and a
// throwing callback does not break the listener.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "desktop_app/recording/toggle_listener.h"
#include "game_input/hook/hook_layer.h"
#include "tests/game_input/fake_hook_layer.h"

namespace ldv::recording {
namespace {

constexpr std::int64_t XK_X = 0x78;
constexpr std::int64_t XK_Y = 0x79;

class ToggleListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { installed = std::make_unique<input::ScopedHookLayer>(layer); }

  // What the X11 listener delivers for a letter key.
  static input::HookKey key(std::int64_t vk) { return input::HookKey{vk, std::string(1, static_cast<char>(vk)), {}}; }
  void press(std::int64_t vk) { ASSERT_TRUE(layer->keyboard.on_press(key(vk))); }
  void release(std::int64_t vk) { ASSERT_TRUE(layer->keyboard.on_release(key(vk))); }

  std::shared_ptr<testing::FakeHookLayer> layer = std::make_shared<testing::FakeHookLayer>();
  std::unique_ptr<input::ScopedHookLayer> installed;
  std::atomic<int> calls{0};
};

TEST_F(ToggleListenerTest, OneCallbackPerPhysicalPress) {
  ToggleKeyListener listener([this] { ++calls; }, input::KeyCode(XK_X));
  listener.start();
  ASSERT_TRUE(listener.is_running());
  EXPECT_EQ(layer->calls.front(), "keyboard_listener suppress=0");

  for (int repeat = 0; repeat < 5; ++repeat) press(XK_X);  // key repeat while held
  EXPECT_EQ(calls, 1);
  release(XK_X);
  press(XK_X);
  EXPECT_EQ(calls, 2);

  // Another key, its release, and keys without a number change nothing.
  release(XK_X);
  press(XK_Y);
  release(XK_Y);
  ASSERT_TRUE(layer->keyboard.on_press(input::HookKey{std::nullopt, "x", {}}));
  EXPECT_EQ(calls, 2);
  // A release of another key does not re-arm a held target.
  press(XK_X);
  release(XK_Y);
  press(XK_X);
  EXPECT_EQ(calls, 3);

  listener.stop();
  EXPECT_FALSE(listener.is_running());
  EXPECT_EQ(layer->listener_stops, 1);
  listener.start();
  EXPECT_EQ(layer->keyboard_listeners, 2);
}

TEST_F(ToggleListenerTest, SuspendedIgnoresPressesAndResumeStartsClean) {
  ToggleKeyListener listener([this] { ++calls; }, input::KeyCode(XK_X));
  listener.start();
  press(XK_X);
  EXPECT_EQ(calls, 1);
  listener.suspend();
  release(XK_X);
  press(XK_X);
  press(XK_X);
  EXPECT_EQ(calls, 1);
  // The key is still held when the dialog closes: the next press after resuming counts.
  listener.resume();
  press(XK_X);
  EXPECT_EQ(calls, 2);
}

TEST_F(ToggleListenerTest, NewTargetAndNoTarget) {
  ToggleKeyListener listener([this] { ++calls; });
  listener.start();
  press(XK_X);
  EXPECT_EQ(calls, 0);
  listener.set_target(input::KeyCode(XK_Y));
  EXPECT_EQ(listener.target_vk(), std::optional<std::int64_t>(XK_Y));
  press(XK_X);
  press(XK_Y);
  EXPECT_EQ(calls, 1);
  // Setting the target forgets a press in progress.
  listener.set_target(input::KeyCode(XK_Y));
  press(XK_Y);
  EXPECT_EQ(calls, 2);
  listener.set_target(std::nullopt);
  release(XK_Y);
  press(XK_Y);
  EXPECT_EQ(calls, 2);
}

TEST_F(ToggleListenerTest, ThrowingCallbackIsSwallowed) {
  ToggleKeyListener listener(
      [this] {
        ++calls;
        throw RuntimeError("callback failed");
      },
      input::KeyCode(XK_X));
  listener.start();
  press(XK_X);  // the handler returns true: the listener keeps running
  release(XK_X);
  press(XK_X);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(listener.is_running());
}

TEST_F(ToggleListenerTest, StartFailures) {
  {
    layer->fail_keyboard_start = true;
    ToggleKeyListener listener([] {}, input::KeyCode(XK_X));
    EXPECT_THROW(listener.start(), RuntimeError);
    EXPECT_FALSE(listener.is_running());
  }
  input::ScopedHookLayer none(nullptr, "no X display is set (DISPLAY is empty).");
  ToggleKeyListener listener([] {}, input::KeyCode(XK_X));
  try {
    listener.start();
    FAIL() << "started without a hook layer";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(),
                 "The toggle key listener needs the global keyboard hook: no X display is set (DISPLAY is empty)");
  }
  EXPECT_FALSE(listener.is_running());
}

}  // namespace
}  // namespace ldv::recording
