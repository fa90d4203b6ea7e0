#pragma once
// Running ldv_test_game on a test display and reading its event log.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_game/test_game_scene.h"
#include "tests/support/x_display.h"

namespace ldv::test {

// One line of the game's log: its CLOCK_MONOTONIC time and the rest of the line.
struct LoggedEvent {
  double time = 0.0;
  std::string text;
};

struct TestGameOptions {
  std::string title = "Ludovane Test Game";
  int x = test_game::DEFAULT_X;
  int y = test_game::DEFAULT_Y;
  int width = test_game::DEFAULT_WIDTH;
  int height = test_game::DEFAULT_HEIGHT;
  double challenge = 0.0;  // seconds between target moves; 0 shows no target
  unsigned seed = 1;
  std::string mode = "";  // challenge mode: follow (when empty), memory or pulse
};

class TestGameProcess {
 public:
  // Starts the game on `display`, logging to `log_path`, and waits up to 10 s for its window to
  // be drawn. `ready()` tells whether it came up.
  TestGameProcess(const XDisplay& display, std::filesystem::path log_path, TestGameOptions options = {});
  ~TestGameProcess();

  bool ready() const { return !window_id_.empty(); }
  // The X window id as wmctrl prints it ("0x00400001").
  const std::string& window_id() const { return window_id_; }
  const TestGameOptions& options() const { return options_; }
  // Log lines without their timestamps, e.g. "key_press keycode=25 keysym=w".
  std::vector<std::string> events() const;
  std::vector<LoggedEvent> timed_events() const;
  ChildProcess& process() { return process_; }
  // For failure messages: whether the game still runs, its log and what it wrote on stderr.
  std::string diagnostics();

  // Where the built game is (set by the build).
  static std::string executable();

 private:
  std::filesystem::path log_path_;
  TestGameOptions options_;
  ChildProcess process_;
  std::string window_id_;
};

}  // namespace ldv::test
