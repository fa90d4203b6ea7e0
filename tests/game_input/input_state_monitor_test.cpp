#include "game_input/input_state_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "tests/game_input/fake_hook_layer.h"

namespace ldv::input {
namespace {

using ldv::testing::FakeHookLayer;

// A platform monitor (raw mouse, native keys, gamepad poll) that counts its starts and stops.
struct FakeMonitorLog {
  int built = 0;
  int starts = 0;
  int stops = 0;
  bool fail_start = false;
  std::string failure = "monitor refused to start";
};

class FakeMonitor : public InputMonitor {
 public:
  explicit FakeMonitor(std::shared_ptr<FakeMonitorLog> log) : log_(std::move(log)) { ++log_->built; }
  void start() override {
    ++log_->starts;
    if (log_->fail_start) throw RuntimeError(log_->failure);
  }
  void stop() override { ++log_->stops; }

 private:
  std::shared_ptr<FakeMonitorLog> log_;
};

RawInputEvent event_at(std::optional<double> ts) {
  RawInputEvent event;
  event.ts = ts;
  event.kind = RawEventKind::mouse_move;
  event.dx = 1;
  event.dy = 0;
  return event;
}

std::vector<std::optional<double>> times_of(const std::vector<RawInputEvent>& events) {
  std::vector<std::optional<double>> out;
  for (const auto& event : events) out.push_back(event.ts);
  return out;
}

// Linux-like wiring by default: hook listeners for keys and buttons, no native monitor; a raw
// mouse monitor only when a test asks for one.
class MonitorTest : public ::testing::Test {
 protected:
  InputStateMonitor::Sources sources(bool with_raw_mouse = false) {
    InputStateMonitor::Sources s;
    if (with_raw_mouse) {
      s.raw_mouse = [this](MouseDeltaCallback callback) {
        raw_callback = std::move(callback);
        return std::make_unique<FakeMonitor>(raw_log);
      };
    }
    s.hook_layer = [this] { return hook; };
    s.gamepad = [this](InputStateMonitor::EventSink sink, int index) {
      gamepad_sink = std::move(sink);
      gamepad_index = index;
      return std::make_unique<FakeMonitor>(gamepad_log);
    };
    return s;
  }

  std::shared_ptr<FakeHookLayer> hook = std::make_shared<FakeHookLayer>();
  std::shared_ptr<FakeMonitorLog> raw_log = std::make_shared<FakeMonitorLog>();
  std::shared_ptr<FakeMonitorLog> gamepad_log = std::make_shared<FakeMonitorLog>();
  MouseDeltaCallback raw_callback;
  InputStateMonitor::EventSink gamepad_sink;
  int gamepad_index = -1;
};

// ---- the event buffer -----------------------------------------------------------------------

TEST_F(MonitorTest, CutAtUntilTsTakesTheEventsUpToIt) {
  InputStateMonitor monitor(sources());
  for (double ts : {1.0, 2.0, 3.0}) monitor.append_raw_event(event_at(ts));
  EXPECT_TRUE(monitor.get_raw_events(0.5, true).empty());
  EXPECT_EQ(monitor.raw_event_count(), 3u);
  EXPECT_EQ(times_of(monitor.consume_raw_events(2.0)), (std::vector<std::optional<double>>{1.0, 2.0}));
  EXPECT_EQ(times_of(monitor.get_raw_events()), (std::vector<std::optional<double>>{3.0}));
}

TEST_F(MonitorTest, CutNeverReordersTheBuffer) {
  InputStateMonitor monitor(sources());
  for (double ts : {1.0, 3.0, 2.0}) monitor.append_raw_event(event_at(ts));
  EXPECT_EQ(times_of(monitor.consume_raw_events(2.5)), (std::vector<std::optional<double>>{1.0}));
  // The event at 2.0 waits behind the later one and comes with the next cut.
  EXPECT_EQ(times_of(monitor.consume_raw_events(3.0)), (std::vector<std::optional<double>>{3.0, 2.0}));
}

TEST_F(MonitorTest, EventsWithoutAUsableTimeCountAsOld) {
  InputStateMonitor monitor(sources());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  monitor.append_raw_event(event_at(nan));
  monitor.append_raw_event(event_at(std::nullopt));
  monitor.append_raw_event(event_at(5.0));
  monitor.append_raw_event(event_at(std::nullopt));
  const auto taken = monitor.consume_raw_events(1.0);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_TRUE(std::isnan(*taken[0].ts));
  EXPECT_FALSE(taken[1].ts);
  EXPECT_EQ(monitor.raw_event_count(), 2u);
}

TEST_F(MonitorTest, BufferKeepsTheNewestTwoThirdsPastItsLimit) {
  InputStateMonitor monitor(sources());
  const int total = static_cast<int>(InputStateMonitor::MAX_RAW_EVENTS_SOFT) + 1;
  for (int i = 0; i < total; ++i) monitor.append_raw_event(event_at(i));
  EXPECT_EQ(monitor.raw_event_count(), 133333u);
  const auto events = monitor.get_raw_events();
  EXPECT_EQ(*events.front().ts, total - 133333);
  EXPECT_EQ(*events.back().ts, total - 1);
}

// ---- state from callbacks -------------------------------------------------------------------

TEST_F(MonitorTest, KeysAreHeldByStateNameAndKeyNumber) {
  ScopedPlatformTag tag("linux");
  InputStateMonitor monitor(sources());
  monitor.on_key_press(HookKey{0x77, "W", ""}, 1.0);
  monitor.on_key_press(HookKey{0xff0d, "", "enter"}, 2.0);
  monitor.on_key_press(HookKey{std::nullopt, "", ""}, 3.0);  // no number: held by name only
  EXPECT_EQ(monitor.pressed_keys(), (std::set<std::string>{"w", "Key.enter", ""}));
  EXPECT_EQ(monitor.pressed_keycodes(), (std::unordered_set<KeyCode>{KeyCode(0x77), KeyCode(0xff0d)}));
  EXPECT_TRUE(monitor.is_key_pressed(std::int64_t{0x77}));
  EXPECT_TRUE(monitor.is_key_pressed(std::string("w")));  // resolves to keysym 0x77
  EXPECT_FALSE(monitor.is_key_pressed(std::string("hello")));
  EXPECT_THROW(monitor.is_key_pressed(std::string("0xZZ")), ValueError);

  monitor.on_key_release(HookKey{0x77, "w", ""}, 4.0);
  EXPECT_EQ(monitor.pressed_keys(), (std::set<std::string>{"Key.enter", ""}));
  EXPECT_FALSE(monitor.is_key_pressed(KeyCode(0x77)));

  const auto events = monitor.get_raw_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(to_compact_json(events[0].to_json()), R"({"ts": 1.0, "kind": "key_down", "key": "w", "vk": 119})");
  EXPECT_EQ(to_compact_json(events[1].to_json()),
            R"({"ts": 2.0, "kind": "key_down", "key": "Key.enter", "vk": 65293})");
  EXPECT_FALSE(events[2].vk);
  EXPECT_EQ(to_compact_json(events[3].to_json()), R"({"ts": 4.0, "kind": "key_up", "key": "w", "vk": 119})");
}

TEST_F(MonitorTest, NativeKeyCodesAreHeldAsVkNames) {
  InputStateMonitor monitor(sources());
  monitor.on_key_press(KeyCode(13), 1.0);
  EXPECT_EQ(monitor.pressed_keys(), (std::set<std::string>{"vk=13"}));
  EXPECT_TRUE(monitor.is_key_pressed(KeyCode(13, "w", "darwin")));
}

TEST_F(MonitorTest, ButtonPressesAreCountedPerButton) {
  InputStateMonitor monitor(sources());
  monitor.on_mouse_button("left", true, 1, 2);
  monitor.on_mouse_button("left", false, 1, 2);
  monitor.on_mouse_button(" Button.Left ", true, 3, 4);
  monitor.on_mouse_button("right", true, 5, 6);
  EXPECT_EQ(monitor.pressed_mouse_buttons(), (std::set<std::string>{"left", "right"}));
  EXPECT_TRUE(monitor.is_mouse_button_pressed("LEFT"));
  EXPECT_EQ(monitor.mouse_position(), std::make_pair(5, 6));

  EXPECT_EQ(monitor.get_mouse_button_press_count("left", true), 2);
  EXPECT_EQ(monitor.get_mouse_button_press_count(), 1);
  EXPECT_FALSE(monitor.was_mouse_button_pressed("left"));
  EXPECT_TRUE(monitor.was_mouse_button_pressed("right"));
  EXPECT_EQ(monitor.get_mouse_button_press_count(std::nullopt, true), 1);
  EXPECT_EQ(monitor.get_mouse_button_press_count("right"), 0);
  EXPECT_EQ(monitor.get_mouse_button_press_count(), 0);

  const auto events = monitor.get_raw_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].kind, RawEventKind::mouse_down);
  EXPECT_EQ(events[2].button, "left");
  EXPECT_EQ(events[2].x, 3);
}

TEST_F(MonitorTest, PositionFormMotionStartsAtTheSecondPosition) {
  InputStateMonitor monitor(sources());
  monitor.on_pointer_position(10, 10);
  EXPECT_EQ(monitor.raw_event_count(), 0u);
  EXPECT_EQ(monitor.last_mouse_delta(), std::make_pair(0, 0));
  monitor.on_pointer_position(13, 6);
  monitor.on_pointer_position(14, 6);
  EXPECT_EQ(monitor.mouse_delta(), std::make_pair(4, -4));
  EXPECT_EQ(monitor.last_mouse_delta(), std::make_pair(1, 0));
  const auto events = monitor.get_raw_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].x, 13);
  EXPECT_EQ(events[0].y, 6);
  EXPECT_EQ(events[0].dx, 3);
  EXPECT_EQ(events[0].dy, -4);
  EXPECT_EQ(monitor.consume_mouse_delta(), std::make_pair(4, -4));
  EXPECT_EQ(monitor.mouse_delta(), std::make_pair(0, 0));
  EXPECT_EQ(monitor.last_mouse_delta(), std::make_pair(1, 0));  // consume keeps the last delta
  monitor.reset_mouse_delta();
  EXPECT_EQ(monitor.last_mouse_delta(), std::make_pair(0, 0));
}

TEST_F(MonitorTest, RawMotionAccumulates) {
  InputStateMonitor monitor(sources());
  monitor.on_mouse_delta(5, -2, 1.0);
  monitor.on_mouse_delta(-1, 7);
  EXPECT_EQ(monitor.get_mouse_delta(true), std::make_pair(4, 5));
  EXPECT_EQ(monitor.last_mouse_delta(), std::make_pair(-1, 7));
  const auto events = monitor.get_raw_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(to_compact_json(events[0].to_json()), R"({"ts": 1.0, "kind": "mouse_move", "dx": 5, "dy": -2})");
  EXPECT_TRUE(events[1].ts.has_value());  // stamped in the callback
}

// ---- life cycle -----------------------------------------------------------------------------

TEST_F(MonitorTest, QueriesStartAnIdleMonitorButCountsDoNot) {
  InputStateMonitor monitor(sources());
  EXPECT_EQ(monitor.raw_event_count(), 0u);
  EXPECT_FALSE(monitor.is_running());
  EXPECT_EQ(hook->keyboard_listeners, 0);
  monitor.pressed_keys();
  EXPECT_TRUE(monitor.is_running());
  EXPECT_EQ(hook->keyboard_listeners, 1);
  EXPECT_EQ(hook->mouse_listeners, 1);
  EXPECT_TRUE(static_cast<bool>(hook->mouse.on_move)) << "no raw monitor: motion from pointer positions";
  monitor.get_raw_events();
  EXPECT_EQ(hook->keyboard_listeners, 1);
}

TEST_F(MonitorTest, HookListenersFeedTheState) {
  ScopedPlatformTag tag("linux");
  InputStateMonitor monitor(sources());
  monitor.start();
  hook->keyboard.on_press(HookKey{0x61, "a", ""});
  hook->mouse.on_click(7, 8, "middle", true);
  hook->mouse.on_move(7, 8);
  hook->mouse.on_move(9, 8);
  EXPECT_TRUE(monitor.is_key_pressed(std::string("a")));
  EXPECT_TRUE(monitor.is_mouse_button_pressed("middle"));
  EXPECT_EQ(monitor.mouse_delta(), std::make_pair(2, 0));
}

// A source may hand out a fresh layer each time (the inference screen's tests do): the monitor
// keeps it until its listener has stopped, since the listener reports back to it.
TEST_F(MonitorTest, AFreshHookLayerLivesUntilItsListenerStopped) {
  ScopedPlatformTag tag("linux");
  auto layer_alive = std::make_shared<bool>(false);
  struct OwnedLayer : FakeHookLayer {
    explicit OwnedLayer(std::shared_ptr<bool> alive) : alive(std::move(alive)) { *this->alive = true; }
    ~OwnedLayer() override { *alive = false; }
    std::shared_ptr<bool> alive;
  };
  InputStateMonitor::Sources s = sources();
  s.hook_layer = [layer_alive] { return std::make_shared<OwnedLayer>(layer_alive); };
  InputStateMonitor monitor(std::move(s));
  monitor.start();
  EXPECT_TRUE(*layer_alive) << "dropped while its listener runs";
  monitor.stop();
  EXPECT_FALSE(*layer_alive) << "kept after the listener stopped";
}

TEST_F(MonitorTest, WithARawMonitorMotionComesOnlyFromIt) {
  InputStateMonitor monitor(sources(true));
  monitor.start();
  EXPECT_EQ(raw_log->starts, 1);
  EXPECT_FALSE(static_cast<bool>(hook->mouse.on_move));
  raw_callback(3, 4, 2.0);
  EXPECT_EQ(monitor.mouse_delta(), std::make_pair(3, 4));
  monitor.stop();
  EXPECT_EQ(raw_log->stops, 1);
  EXPECT_FALSE(monitor.is_running());
  EXPECT_EQ(monitor.raw_event_count(), 1u) << "stopping keeps the buffer";
}

TEST_F(MonitorTest, NativeMonitorReplacesTheHookListeners) {
  auto native_log = std::make_shared<FakeMonitorLog>();
  KeyEventCallback native_press;
  MouseDeltaCallback native_delta;
  auto s = sources(true);
  s.native = [&](KeyEventCallback press, KeyEventCallback, MouseButtonCallback, MouseDeltaCallback delta) {
    native_press = std::move(press);
    native_delta = std::move(delta);
    return std::make_unique<FakeMonitor>(native_log);
  };
  InputStateMonitor monitor(s);
  monitor.start();
  EXPECT_EQ(native_log->starts, 1);
  EXPECT_EQ(hook->keyboard_listeners, 0);
  EXPECT_FALSE(static_cast<bool>(native_delta)) << "the raw monitor reports motion";
  native_press(13, 1.0);
  EXPECT_EQ(monitor.pressed_keys(), (std::set<std::string>{"vk=13"}));
}

TEST_F(MonitorTest, RawMonitorFailureLeavesNothingRunning) {
  raw_log->fail_start = true;
  InputStateMonitor monitor(sources(true));
  try {
    monitor.start();
    FAIL() << "start should fail";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "monitor refused to start");
  }
  EXPECT_FALSE(monitor.is_running());
  EXPECT_EQ(hook->listener_stops, 2) << "keyboard and mouse listeners stopped again";
  // A later start builds fresh listeners.
  raw_log->fail_start = false;
  monitor.start();
  EXPECT_TRUE(monitor.is_running());
  EXPECT_EQ(hook->keyboard_listeners, 2);
}

TEST_F(MonitorTest, MissingHookLayerFailsWithTheMonitoringMessage) {
  ScopedHookLayer none(nullptr, "no display here");
  auto s = sources();
  s.hook_layer = nullptr;  // the default: the installed hook layer
  InputStateMonitor monitor(s);
  try {
    monitor.start();
    FAIL() << "start should fail";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Input monitoring needs the input hook library, which is not available: no display here");
  }
  EXPECT_FALSE(monitor.is_running());
}

TEST_F(MonitorTest, GamepadPollingFeedsTheBufferAndStopsFirst) {
  InputStateMonitor monitor(sources());
  monitor.start(2);
  EXPECT_EQ(gamepad_index, 2);
  EXPECT_EQ(gamepad_log->starts, 1);
  RawInputEvent axes;
  axes.ts = 1.0;
  axes.kind = RawEventKind::gamepad_axes;
  axes.device_index = 2;
  axes.values = {0.25};
  gamepad_sink(axes);
  EXPECT_EQ(monitor.get_raw_events().back().values, std::vector<double>{0.25});
  monitor.start(1);  // already started: no second gamepad
  EXPECT_EQ(gamepad_log->built, 1);
  monitor.stop();
  EXPECT_EQ(gamepad_log->stops, 1);
}

TEST_F(MonitorTest, GamepadFailureKeepsKeyboardAndMouseRunning) {
  gamepad_log->fail_start = true;
  gamepad_log->failure = "No gamepad at index 3. Connect a controller";
  InputStateMonitor monitor(sources());
  EXPECT_THROW(monitor.start(3), RuntimeError);
  EXPECT_TRUE(monitor.is_running());
  EXPECT_EQ(gamepad_log->stops, 1);
}

TEST_F(MonitorTest, MissingPhysicalGamepadThroughSdl) {
  // The real poll thread: no joystick exists here, so index 0 is past the last one.
  auto s = sources();
  s.gamepad = nullptr;
  InputStateMonitor monitor(s);
  try {
    monitor.start(0);
    FAIL() << "start should fail";
  } catch (const RuntimeError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("No gamepad at index 0. Connect a controller"))
        << error.what();
  }
  EXPECT_TRUE(monitor.is_running());
}

TEST_F(MonitorTest, RunningScopeStopsOnError) {
  InputStateMonitor monitor(sources());
  try {
    auto scope = monitor.running();
    EXPECT_TRUE(monitor.is_running());
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(monitor.is_running());
}

}  // namespace
}  // namespace ldv::input
