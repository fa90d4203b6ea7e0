// The gamepad poll thread, driven by the SDL virtual pad in the same process: the pad sets
// axes and buttons, the poll thread must turn them into raw input events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "game_input/gamepad/gamepad_poll.h"
#include "game_input/gamepad/sdl_gamepad.h"
#include "game_input/gamepad/sdl_runtime.h"

namespace ldv::input {
namespace {

class EventCollector {
 public:
  GamepadPollThread::EventSink sink() {
    return [this](const RawInputEvent& event) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
      }
      changed_.notify_all();
    };
  }

  // Waits until the events satisfy the predicate; the cap only keeps a broken build from
  // hanging the suite.
  bool wait_until(const std::function<bool(const std::vector<RawInputEvent>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(events_); });
  }

  std::vector<RawInputEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RawInputEvent> events_;
};

const RawInputEvent* find(const std::vector<RawInputEvent>& events, const char* kind,
                          std::optional<int> button = std::nullopt) {
  for (const RawInputEvent& e : events) {
    if (e.kind == kind && (!button || e.gamepad_button == button)) return &e;
  }
  return nullptr;
}

bool has_axes(const std::vector<RawInputEvent>& events, const std::vector<double>& values) {
  for (const RawInputEvent& e : events) {
    if (e.kind == "gamepad_axes" && e.values == values) return true;
  }
  return false;
}

const double IDLE = axis_reading_to_unit(-32767);

TEST(AxisReading, ScalesSignedSixteenBitToUnit) {
  EXPECT_EQ(axis_reading_to_unit(0), 0.0);
  EXPECT_EQ(axis_reading_to_unit(32767), 1.0);
  EXPECT_EQ(axis_reading_to_unit(-32767), -1.0);
  EXPECT_EQ(axis_reading_to_unit(-32768), -1.0);
  EXPECT_EQ(axis_reading_to_unit(16384), 16384.0 / 32767.0);
}

TEST(GamepadPoll, HeldButtonsAtStartGiveNoDownAndChangesBecomeEvents) {
  SdlGamepadBackend pad;
  pad.press_button(0);  // held before polling starts
  pad.flush();

  EventCollector collector;
  GamepadPollThread poll(collector.sink(), pad.device_index(), 0.001);
  poll.start();
  ASSERT_TRUE(poll.is_running());
  ASSERT_TRUE(collector.wait_until([](const auto& events) { return !events.empty(); }));
  {
    const RawInputEvent first = collector.events().front();
    EXPECT_EQ(first.kind, "gamepad_axes");
    EXPECT_EQ(first.device_index, pad.device_index());
    EXPECT_EQ(first.values, (std::vector<double>{0.0, 0.0, 0.0, 0.0, IDLE, IDLE}));
    ASSERT_TRUE(first.ts.has_value());
  }

  {
    // One atomic change for the poll thread: everything below lands in one pass.
    std::lock_guard lock(sdl::joystick_mutex());
    pad.set_left_stick_float(0.5, -1.0);
    pad.release_button(0);
    pad.press_button(14);
    pad.flush();
  }
  const std::vector<double> moved = {16384.0 / 32767.0, -1.0, 0.0, 0.0, IDLE, IDLE};
  ASSERT_TRUE(collector.wait_until([&](const auto& events) {
    return has_axes(events, moved) && find(events, "gamepad_button_up", 0) &&
           find(events, "gamepad_button_down", 14);
  }));

  const std::vector<RawInputEvent> events = collector.events();
  EXPECT_EQ(find(events, "gamepad_button_down", 0), nullptr);
  // Axes first, then buttons in index order, all with the pass's one time stamp.
  std::vector<const RawInputEvent*> pass;
  for (const RawInputEvent& e : events) {
    if (e.ts == find(events, "gamepad_button_up", 0)->ts) pass.push_back(&e);
  }
  ASSERT_EQ(pass.size(), 3u);
  EXPECT_EQ(pass[0]->kind, "gamepad_axes");
  EXPECT_EQ(pass[0]->values, moved);
  EXPECT_EQ(pass[1]->kind, "gamepad_button_up");
  EXPECT_EQ(pass[1]->gamepad_button, 0);
  EXPECT_EQ(pass[2]->kind, "gamepad_button_down");
  EXPECT_EQ(pass[2]->gamepad_button, 14);
  EXPECT_EQ(pass[2]->device_index, pad.device_index());

  // Unchanged readings produce nothing further.
  const std::size_t count = events.size();
  poll.stop();
  EXPECT_FALSE(poll.is_running());
  EXPECT_EQ(collector.events().size(), count);
}

TEST(GamepadPoll, AxesEventOnlyWhenAValueChanges) {
  SdlGamepadBackend pad;
  EventCollector collector;
  GamepadPollThread poll(collector.sink(), pad.device_index(), 0.001);
  poll.start();
  ASSERT_TRUE(collector.wait_until([](const auto& events) { return !events.empty(); }));
  pad.set_right_stick_float(-0.25, 0.75);
  pad.flush();
  const std::vector<double> moved = {0.0, 0.0, -8192.0 / 32767.0, 24575.0 / 32767.0, IDLE, IDLE};
  ASSERT_TRUE(collector.wait_until([&](const auto& events) { return has_axes(events, moved); }));
  poll.stop();
  // No two consecutive axes events carry the same values.
  std::vector<double> last;
  for (const RawInputEvent& e : collector.events()) {
    if (e.kind != "gamepad_axes") continue;
    EXPECT_NE(e.values, last);
    last = e.values;
  }
  EXPECT_EQ(last, moved);
}

TEST(GamepadPoll, SdlPadIgnoresButtonsBeyondSixteen) {
  SdlGamepadBackend pad;
  EventCollector collector;
  GamepadPollThread poll(collector.sink(), pad.device_index(), 0.001);
  poll.start();
  ASSERT_TRUE(collector.wait_until([](const auto& events) { return !events.empty(); }));
  {
    std::lock_guard lock(sdl::joystick_mutex());
    pad.press_button(16);
    pad.press_button(-1);
    pad.press_button(15);
    pad.flush();
  }
  ASSERT_TRUE(collector.wait_until(
      [](const auto& events) { return find(events, "gamepad_button_down", 15) != nullptr; }));
  poll.stop();
  int downs = 0;
  for (const RawInputEvent& e : collector.events()) downs += e.kind == "gamepad_button_down";
  EXPECT_EQ(downs, 1);
}

int first_free_index() {
  int index = 0;
  while (is_sdl_gamepad_available(index)) ++index;
  return index;
}

TEST(GamepadPoll, MissingJoystickFailsAndReleasesSdl) {
  const int index = first_free_index();
  EventCollector collector;
  GamepadPollThread poll(collector.sink(), index);
  try {
    poll.start();
    FAIL() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    const std::string prefix =
        "No gamepad at index " + std::to_string(index) + ". Connect a controller";
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
  }
  EXPECT_FALSE(poll.is_running());
  EXPECT_EQ(sdl::user_count(), 0);
  EXPECT_NO_THROW(poll.stop());
}

TEST(GamepadPoll, AvailabilityFollowsTheVirtualPad) {
  int index = -1;
  {
    SdlGamepadBackend pad;
    index = pad.device_index();
    ASSERT_GE(index, 0);
    EXPECT_TRUE(is_sdl_gamepad_available(index));
    EXPECT_FALSE(is_sdl_gamepad_available(first_free_index()));
    EXPECT_EQ(sdl::user_count(), 1);  // the query released its own hold
  }
  EXPECT_EQ(sdl::user_count(), 0);
  EXPECT_EQ(first_free_index(), index);  // the pad was detached
}

// The pad and the poll thread share SDL: stopping one must not shut SDL down under the other.
TEST(GamepadPoll, StoppingThePollLeavesThePadWorking) {
  SdlGamepadBackend pad;
  {
    EventCollector collector;
    GamepadPollThread poll(collector.sink(), pad.device_index(), 0.001);
    poll.start();
    ASSERT_TRUE(collector.wait_until([](const auto& events) { return !events.empty(); }));
    poll.stop();
    EXPECT_EQ(sdl::user_count(), 1);
  }
  pad.set_left_stick_float(-1.0, 0.0);
  pad.flush();

  EventCollector collector;
  GamepadPollThread poll(collector.sink(), pad.device_index(), 0.001);
  poll.start();
  poll.start();  // already running: nothing new
  ASSERT_TRUE(collector.wait_until([](const auto& events) { return !events.empty(); }));
  EXPECT_EQ(collector.events().front().values,
            (std::vector<double>{-1.0, 0.0, 0.0, 0.0, IDLE, IDLE}));
  EXPECT_EQ(sdl::user_count(), 2);
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(GamepadPoll, ThreadIsNamedAndGoneAfterStop) {
#ifndef __linux__
  GTEST_SKIP() << "thread names are read from /proc";
#endif
  SdlGamepadBackend pad;
  EventCollector collector;
  GamepadPollThread poll(collector.sink(), pad.device_index(), 0.001);
  poll.start();
  // The name is given as the thread starts; its first event shows that it has.
  ASSERT_TRUE(collector.wait_until([](const auto& events) { return !events.empty(); }));
  auto names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "gamepad-poll"), 1);
  poll.stop();
  names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "gamepad-poll"), 0);
}

TEST(SdlRuntime, UsersAreCountedAndExtraReleasesIgnored) {
  ASSERT_EQ(sdl::user_count(), 0);
  {
    sdl::Session outer;
    {
      sdl::Session inner;
      EXPECT_EQ(sdl::user_count(), 2);
    }
    EXPECT_EQ(sdl::user_count(), 1);
    is_sdl_gamepad_available(0);  // a query under a held session leaves it held
    EXPECT_EQ(sdl::user_count(), 1);
  }
  EXPECT_EQ(sdl::user_count(), 0);
  sdl::release();
  EXPECT_EQ(sdl::user_count(), 0);
}

#if !defined(_WIN32)
TEST(SdlRuntime, VideoDriverDefaultsToDummyOnlyWhenUnset) {
  const char* before = std::getenv("SDL_VIDEODRIVER");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::unsetenv("SDL_VIDEODRIVER");
  is_sdl_gamepad_available(0);
  EXPECT_STREQ(std::getenv("SDL_VIDEODRIVER"), "dummy");
  ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
  is_sdl_gamepad_available(0);
  EXPECT_STREQ(std::getenv("SDL_VIDEODRIVER"), "offscreen");
  if (saved) {
    ::setenv("SDL_VIDEODRIVER", saved->c_str(), 1);
  } else {
    ::unsetenv("SDL_VIDEODRIVER");
  }
}
#endif

TEST(GamepadPoll, IntervalHasAFloor) {
  EventCollector collector;
  EXPECT_EQ(GamepadPollThread(collector.sink(), 0, 0.0).poll_interval_s(), 0.001);
  EXPECT_EQ(GamepadPollThread(collector.sink(), 0, -1.0).poll_interval_s(), 0.001);
  EXPECT_EQ(GamepadPollThread(collector.sink()).poll_interval_s(), 0.004);
}

}  // namespace
}  // namespace ldv::input
