// The test game itself: what recording and live-play tests rely on. Keys and buttons sent
// through XTEST must show up in its log, timed on the monotonic clock, and held keys must change
// what a capture of its window shows.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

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


// The game's last "challenge frames=N correct=N ..." figures: (frames, correct, hits).
struct Score {
  long frames = 0, correct = 0, pulses = 0, hits = 0;
  double share() const { return frames > 0 ? static_cast<double>(correct) / static_cast<double>(frames) : 0.0; }
};

Score last_score(const test::TestGameProcess& process) {
  Score score;
  for (const std::string& event : process.events()) {
    Score line;
    const int fields = std::sscanf(event.c_str(), "challenge frames=%ld correct=%ld pulses=%ld hits=%ld", &line.frames,
                                   &line.correct, &line.pulses, &line.hits);
    if (fields >= 2) score = line;
  }
  return score;
}

// Runs `seconds` of a challenge, handing each new log line to `player` as soon as it is seen,
// and returns the game's figures for that span once it has exited.
Score play_for(test::XDisplay& display, test::XInput& input, const std::string& mode, double period,
               const std::string& name, double seconds, const std::function<void(const std::string&)>& player) {
  test::TestGameOptions options;
  options.challenge = period;
  options.mode = mode;
  options.seed = 3;
  test::TestGameProcess process(display, display.scratch_dir() / (name + ".log"), options);
  EXPECT_TRUE(process.ready()) << process.diagnostics();
  if (!process.ready()) return {};
  input.focus(std::stoul(process.window_id(), nullptr, 16));
  std::size_t seen = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const auto events = process.events();
    for (std::size_t i = seen; i < events.size(); ++i) player(events[i]);
    seen = events.size();
    std::this_thread::sleep_for(5ms);
  }
  for (const char* key : {"a", "d", "space"}) input.key(key, false);
  process.process().stop();
  return last_score(process);
}

// Memory: the cue names the key to hold until "hold end", long after the cue has gone. Answering
// each cue beats doing nothing by far; the wrong key or both keys score no better than doing
// nothing, and a held key leaves no trace on screen.
TEST(TestGame, MemoryChallengeScoresTheCuedKeyOverItsWholeHold) {
  test::XDisplay& display = test::XDisplay::shared();
  if (!display.ok()) GTEST_SKIP() << "no test X display: " << display.error();
  test::XInput input(display.name());
  ASSERT_TRUE(input.ok());
  const auto idle = [](const std::string&) {};
  const auto holder = [&](bool right_side, bool both) {
    return [&input, right_side, both](const std::string& event) {
      if (event.rfind("cue side=", 0) == 0) {
        const bool left = event == "cue side=left";
        const std::string key = (left == right_side) ? "a" : "d";
        input.key(key, true);
        if (both) input.key(key == "a" ? "d" : "a", true);
      }
      if (event == "hold end") {
        input.key("a", false);
        input.key("d", false);
      }
    };
  };
  const Score nothing = play_for(display, input, "memory", 0.5, "memory-idle", 5.0, idle);
  const Score answered = play_for(display, input, "memory", 0.5, "memory-answered", 5.0, holder(true, false));
  const Score opposite = play_for(display, input, "memory", 0.5, "memory-opposite", 5.0, holder(false, false));
  const Score both = play_for(display, input, "memory", 0.5, "memory-both", 5.0, holder(true, true));
  ASSERT_GT(nothing.frames, 0);
  EXPECT_GT(nothing.correct, 0) << "the quiet gaps are right with nothing held";
  EXPECT_LT(nothing.share(), 0.6);
  EXPECT_GT(answered.share(), nothing.share() + 0.3);
  EXPECT_LE(opposite.share(), nothing.share() + 0.1);
  EXPECT_LE(both.share(), nothing.share() + 0.1);

  // The cue bar shows; holding a direction neither moves the player nor changes the background.
  set_x11_display_name(display.name());
  test::TestGameOptions options;
  options.challenge = 0.5;
  options.mode = "memory";
  test::TestGameProcess process(display, display.scratch_dir() / "memory-scene.log", options);
  ASSERT_TRUE(process.ready());
  input.focus(std::stoul(process.window_id(), nullptr, 16));
  const WindowInfo window = get_window_by_id(process.window_id());
  WindowCaptureSession session(window, CaptureBackend::Screen);
  const int cy = window.bounds.height / 2;
  EXPECT_TRUE(test::wait_until(
      [&] {
        const auto color = session.capture_image().rgb_at(5, cy);
        return color == rgb(game::CUE_LEFT) || color == rgb(game::CUE_RIGHT);
      },
      5s));
  const int ahead = window.bounds.width / 2 + game::PLAYER_SIZE / 2 + 3 * game::PLAYER_STEP;
  input.key("d", true);
  input.key("space", true);
  std::this_thread::sleep_for(300ms);
  const auto image = session.capture_image();
  EXPECT_NE(image.rgb_at(ahead, cy), rgb(game::PLAYER));
  EXPECT_EQ(image.rgb_at(5, game::MARK_SIZE + 4), rgb(game::BACKGROUND_IDLE));
  input.key("d", false);
  input.key("space", false);
  set_x11_display_name("");
}

// Pulse: a tap after each flash answers it; Space held down throughout answers none (its repeats
// are not taps), and holding it is wrong outside the answer windows too.
TEST(TestGame, PulseChallengeCountsOneTapPerFlash) {
  test::XDisplay& display = test::XDisplay::shared();
  if (!display.ok()) GTEST_SKIP() << "no test X display: " << display.error();
  test::XInput input(display.name());
  ASSERT_TRUE(input.ok());
  const Score nothing = play_for(display, input, "pulse", 0.6, "pulse-idle", 4.0, [](const std::string&) {});
  const Score tapped = play_for(display, input, "pulse", 0.6, "pulse-tapped", 4.0, [&](const std::string& event) {
    if (event == "pulse") {
      input.key("space", true);
      input.key("space", false);
    }
  });
  bool pressed = false;
  const Score held = play_for(display, input, "pulse", 0.6, "pulse-held", 4.0, [&](const std::string& event) {
    if (!pressed && event.rfind("ready", 0) == 0) {
      input.key("space", true);
      pressed = true;
    }
  });
  ASSERT_GT(nothing.pulses, 2);
  EXPECT_EQ(nothing.hits, 0);
  EXPECT_GT(nothing.correct, 0);
  EXPECT_LT(nothing.correct, nothing.frames);
  EXPECT_GE(tapped.hits, tapped.pulses - 1) << "every flash but perhaps the last before exit is answered";
  EXPECT_GT(tapped.share(), nothing.share() + 0.2);
  EXPECT_EQ(held.hits, 0);
  EXPECT_LT(held.share(), 0.2);
}

}  // namespace
}  // namespace ldv::recorder
