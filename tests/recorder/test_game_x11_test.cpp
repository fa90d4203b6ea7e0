// The test game itself: what recording and live-play tests rely on. Keys and buttons sent
// through XTEST must show up in its log, timed on the monotonic clock, and held keys must change
// what a capture of its window shows.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "recorder/capture/window_capture.h"
#include "recorder/capture/x11_display.h"
#include "tests/support/test_game_process.h"
#include "tests/support/x_display.h"
#include "tests/support/x_input.h"

namespace ldv::recorder {
namespace {

namespace game = test_game;
using namespace std::chrono_literals;

double monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

image::Color rgb(unsigned long value) {
  return {static_cast<std::uint8_t>(game::red(value)), static_cast<std::uint8_t>(game::green(value)),
          static_cast<std::uint8_t>(game::blue(value))};
}

bool has_event(const test::TestGameProcess& process, const std::string& text) {
  const auto events = process.events();
  return std::find(events.begin(), events.end(), text) != events.end();
}

// "key_press keycode=<n> keysym=<name>" for any key code (the server's keymap decides it).
bool is_key_event(const std::string& event, const std::string& kind, const std::string& keysym) {
  const std::string tail = " keysym=" + keysym;
  return event.rfind(kind + " keycode=", 0) == 0 && event.size() > tail.size() &&
         event.compare(event.size() - tail.size(), tail.size(), tail) == 0;
}

bool has_key_event(const test::TestGameProcess& process, const std::string& kind, const std::string& keysym) {
  const auto events = process.events();
  return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return is_key_event(e, kind, keysym); });
}

TEST(TestGame, LogsKeysAndButtonsAndDrawsHeldKeys) {
  test::XDisplay& display = test::XDisplay::shared();
  if (!display.ok()) GTEST_SKIP() << "no test X display: " << display.error();
  test::XInput input(display.name());
  ASSERT_TRUE(input.ok()) << "XTEST is missing on the test display";
  set_x11_display_name(display.name());

  test::TestGameProcess process(display, display.scratch_dir() / "input-game.log");
  ASSERT_TRUE(process.ready());
  input.focus(std::stoul(process.window_id(), nullptr, 16));
  const WindowInfo window = get_window_by_id(process.window_id());
  WindowCaptureSession session(window, CaptureBackend::Screen);
  const int cx = window.bounds.width / 2;
  const int cy = window.bounds.height / 2;
  ASSERT_EQ(session.capture_image().rgb_at(5, window.bounds.height / 2), rgb(game::BACKGROUND_IDLE));

  // A tap of D is one press and one release, in that order, timed within the test's own clock.
  const double before = monotonic_now();
  input.key("d", true);
  input.key("d", false);
  ASSERT_TRUE(test::wait_until([&] { return has_key_event(process, "key_release", "d"); }, 5s));
  const double after = monotonic_now();
  const auto timed = process.timed_events();
  const auto press = std::find_if(timed.begin(), timed.end(),
                                  [](const test::LoggedEvent& e) { return is_key_event(e.text, "key_press", "d"); });
  ASSERT_NE(press, timed.end());
  const auto release = std::find_if(timed.begin(), timed.end(),
                                    [](const test::LoggedEvent& e) { return is_key_event(e.text, "key_release", "d"); });
  EXPECT_LT(press, release);
  EXPECT_GE(press->time, before);
  EXPECT_LE(press->time, after);
  EXPECT_TRUE(std::is_sorted(timed.begin(), timed.end(),
                             [](const test::LoggedEvent& a, const test::LoggedEvent& b) { return a.time < b.time; }));

  // A click at a known spot is logged in window coordinates.
  input.move_pointer(window.bounds.left + 50, window.bounds.top + 60);
  input.button(1, true);
  input.button(1, false);
  ASSERT_TRUE(test::wait_until([&] { return has_event(process, "button_release button=1 x=50 y=60"); }, 5s));
  EXPECT_TRUE(has_event(process, "button_press button=1 x=50 y=60"));

  // Space held: the background changes while it is down and returns after release.
  input.key("space", true);
  EXPECT_TRUE(test::wait_until(
      [&] { return session.capture_image().rgb_at(5, cy) == rgb(game::BACKGROUND_SPACE); }, 5s));
  input.key("space", false);
  EXPECT_TRUE(test::wait_until(
      [&] { return session.capture_image().rgb_at(5, cy) == rgb(game::BACKGROUND_IDLE); }, 5s));
  EXPECT_TRUE(has_key_event(process, "key_press", "space"));

  // D held: the player square moves right until released.
  const int ahead = cx + game::PLAYER_SIZE / 2 + 3 * game::PLAYER_STEP;
  ASSERT_EQ(session.capture_image().rgb_at(ahead, cy), rgb(game::BACKGROUND_IDLE));
  input.key("d", true);
  EXPECT_TRUE(test::wait_until([&] { return session.capture_image().rgb_at(ahead, cy) == rgb(game::PLAYER); }, 5s));
  input.key("d", false);

  process.process().stop();
  EXPECT_EQ(process.events().back(), "exit") << "SIGTERM ends the game cleanly";
  set_x11_display_name("");
}

}  // namespace
}  // namespace ldv::recorder
