// The X11 hook layer against a private Xvfb: RECORD listeners, XTest injection, key capture,
// and what happens without a display.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/errors.h"
#include "common/time.h"
#include "game_input/hook/x11_hook_layer.h"
#include "game_input/input_library.h"
#include "game_input/input_state_monitor.h"
#include "game_input/key_codes.h"
#include "tests/game_input/xvfb_fixture.h"

#include "tests/game_input/x11_probe_window.h"

namespace ldv::input {
namespace {

using ldv::testing::wait_until;

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Each test gets its own hook layer on the suite's display, installed for the test.
class X11HookTest : public ldv::testing::XvfbTest {
 protected:
  void SetUp() override {
    std::string reason;
    layer = create_x11_hook_layer(display(), reason);
    ASSERT_TRUE(layer) << reason;
    installed = std::make_unique<ScopedHookLayer>(layer);
    layer->set_pointer_position(640, 360);
  }
  void TearDown() override {
    installed.reset();
    layer.reset();
  }

  void tap(std::int64_t keysym) {
    layer->press_key(HookKey::from_vk(keysym));
    layer->release_key(HookKey::from_vk(keysym));
  }

  std::shared_ptr<HookLayer> layer;
  std::unique_ptr<ScopedHookLayer> installed;
  ScopedPlatformTag linux_tag{"linux"};
};

std::vector<RawInputEvent> without_motion(const std::vector<RawInputEvent>& events) {
  std::vector<RawInputEvent> out;
  for (const auto& event : events) {
    if (event.kind != RawEventKind::mouse_move) out.push_back(event);
  }
  return out;
}

TEST_F(X11HookTest, MonitorSeesInjectedKeysAndButtonsInOrder) {
  InputStateMonitor monitor;
  monitor.start();
  const double before = perf_counter();
  tap(0x77);  // w
  layer->set_pointer_position(200, 150);
  layer->press_button("left");
  layer->release_button("left");
  layer->press_key(*layer->special_key("shift"));
  layer->release_key(*layer->special_key("shift"));
  layer->click_button("x1", 1);
  ASSERT_TRUE(wait_until([&] { return without_motion(monitor.get_raw_events()).size() >= 8; }));
  const double after = perf_counter();
  monitor.stop();

  const auto events = without_motion(monitor.get_raw_events());
  ASSERT_EQ(events.size(), 8u);
  const char* expected[] = {
      R"({"kind": "key_down", "key": "w", "vk": 119})",
      R"({"kind": "key_up", "key": "w", "vk": 119})",
      R"({"kind": "mouse_down", "button": "left", "x": 200, "y": 150})",
      R"({"kind": "mouse_up", "button": "left", "x": 200, "y": 150})",
      R"({"kind": "key_down", "key": "Key.shift", "vk": 65505})",
      R"({"kind": "key_up", "key": "Key.shift", "vk": 65505})",
      R"({"kind": "mouse_down", "button": "x1", "x": 200, "y": 150})",
      R"({"kind": "mouse_up", "button": "x1", "x": 200, "y": 150})",
  };
  double previous = before;
  for (std::size_t i = 0; i < events.size(); ++i) {
    Json json = events[i].to_json();
    const double ts = json["ts"].get<double>();
    EXPECT_GE(ts, previous) << i;
    EXPECT_LE(ts, after) << i;
    previous = ts;
    json.erase("ts");
    EXPECT_EQ(to_compact_json(json), expected[i]);
  }
  EXPECT_FALSE(monitor.is_key_pressed(std::string("w")));
  EXPECT_EQ(monitor.get_mouse_button_press_count(), 2);
}

TEST_F(X11HookTest, KeysOutsideTheKeymapRoundTrip) {
  // Xvfb's keymap has no F13 and no é: injection lends them a spare key code, and the
  // listener reports them under the same number.
  InputStateMonitor monitor;
  monitor.start();
  layer->press_key(*layer->special_key("f13"));
  layer->release_key(*layer->special_key("f13"));
  layer->press_key(HookKey::from_char("é"));
  layer->release_key(HookKey::from_char("é"));
  ASSERT_TRUE(wait_until([&] { return monitor.raw_event_count() >= 4; }));
  const auto events = monitor.get_raw_events();
  EXPECT_EQ(events[0].key, "Key.f13");
  EXPECT_EQ(events[0].vk, 0xffca);
  EXPECT_EQ(events[1].kind, RawEventKind::key_up);
  EXPECT_EQ(events[2].key, "é");
  EXPECT_EQ(events[2].vk, 0xe9);
}

TEST_F(X11HookTest, CaptureReturnsThePressedKey) {
  const int threads_before = thread_count();
  std::atomic<bool> captured{false};
  // The listener starts inside capture_keycode, so keep tapping until it has seen a key.
  std::thread presser([&] {
    while (!captured) {
      tap(0x61);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  KeyCode code(0);
  try {
    code = capture_keycode(5.0);
  } catch (...) {
    captured = true;
    presser.join();
    throw;
  }
  captured = true;
  presser.join();
  EXPECT_EQ(code.vk(), 0x61);
  EXPECT_EQ(code.label(), "a");
  EXPECT_EQ(code.platform(), "linux");
  EXPECT_EQ(thread_count(), threads_before) << "the listener thread is gone";
}

TEST_F(X11HookTest, CaptureTimesOutAndLeavesNoListener) {
  const int threads_before = thread_count();
  InputLibrary library;
  try {
    library.get_keycode(std::nullopt, 0.3);
    FAIL() << "no key was pressed";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "Timed out while waiting for a key press.");
  }
  EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(X11HookTest, SuppressingListenerKeepsKeysFromOtherClients) {
  ldv::testing::ProbeWindow window(display());
  std::atomic<int> seen{0};
  KeyboardHandlers handlers;
  handlers.on_press = [&](const HookKey& key) {
    if (key.vk == 0x62) ++seen;
    return true;
  };
  auto listener = layer->keyboard_listener(handlers, true);
  listener->start();
  tap(0x62);
  ASSERT_TRUE(wait_until([&] { return seen.load() == 1; }));
  for (const XEvent& event : window.drain()) EXPECT_FALSE(ldv::testing::is_key_event(event));
  listener->stop();
  listener->join();
  EXPECT_FALSE(listener->is_running());

  tap(0x62);  // no longer suppressed: the window gets it
  const auto keys = window.collect(ldv::testing::is_key_event, 2);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(window.keysym_of(keys[0]), 0x62u);
}

TEST_F(X11HookTest, ListenerStopsFromItsOwnHandler) {
  std::atomic<int> presses{0};
  KeyboardHandlers handlers;
  handlers.on_press = [&](const HookKey&) {
    ++presses;
    return false;  // stop after the first key
  };
  auto listener = layer->keyboard_listener(handlers, false);
  listener->start();
  tap(0x63);
  tap(0x64);
  ASSERT_TRUE(wait_until([&] { return !listener->is_running(); }));
  listener->join();
  EXPECT_EQ(presses.load(), 1);
  listener->start();  // and it can listen again
  tap(0x65);
  EXPECT_TRUE(wait_until([&] { return presses.load() == 2; }));
}

TEST_F(X11HookTest, UnknownButtonsAreRefused) {
  for (const char* name : {"Left", "button8", "0", "256", "", "wheel"}) {
    try {
      layer->press_button(name);
      FAIL() << name;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Unsupported mouse button: ") + name);
    }
  }
  EXPECT_THROW(layer->press_key(HookKey::from_char("ab")), TypeError);
}

// ---- no display -----------------------------------------------------------------------------

TEST(X11Unavailable, EveryOperationSaysWhatIsMissing) {
  ldv::testing::ScopedEnv env("DISPLAY", ":4242");
  const std::string reason = "which is not available: cannot open the X display ':4242'.";
  InputLibrary library;
  auto expect_failure = [&](const std::function<void()>& operation, const std::string& who) {
    try {
      operation();
      ADD_FAILURE() << who << ": no error";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), who + " needs the input hook library, " + reason);
    }
  };
  expect_failure([&] { library.press_key(std::string("w")); }, "Keyboard control");
  expect_failure([&] { library.type_text("hello"); }, "Keyboard control");
  expect_failure([&] { library.get_keycode(std::nullopt, 0.1); }, "Keyboard control");
  expect_failure([&] { library.move_mouse(3, 4); }, "Mouse control");
  expect_failure([&] { library.mouse_position(); }, "Mouse control");
  expect_failure([&] { library.start_monitoring(); }, "Input monitoring");
  EXPECT_FALSE(library.monitor().is_running());
  // Resolution that needs no display still works.
  EXPECT_EQ(try_get_keycode(std::string("w"))->vk(), 0x77);
}

TEST(X11Unavailable, ALostServerIsAnErrorNotAnExit) {
  auto server = std::make_unique<ldv::testing::XvfbServer>();
  std::string reason;
  auto layer = create_x11_hook_layer(server->display(), reason);
  ASSERT_TRUE(layer) << reason;
  layer->pointer_position();
  const std::string name = server->display();
  server.reset();
  // The call that meets the broken connection may still return; the loss is reported after it.
  try {
    layer->pointer_position();
  } catch (const RuntimeError&) {
  }
  try {
    layer->move_pointer_by(1, 1);
    FAIL() << "the server is gone";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "The connection to the X display '" + name + "' was lost.");
  }
}

}  // namespace
}  // namespace ldv::input
