#pragma once
// Shared ground of the pipeline tests: a project whose keybinds fit the test game, the game on the
// private X display, and ldv-record run on it while a scripted player presses keys.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recorder/keybinds.h"
#include "tests/support/child_process.h"
#include "tests/support/test_game_process.h"
#include "tests/support/x_display.h"
#include "tests/support/x_input.h"

namespace ldv::pipeline_test {

// The command-line tools sit beside the test executables: <build>/bin next to <build>/tests.
std::filesystem::path tool(const std::string& name);

// Move [d, a] and Boost [space], captured on this platform.
recorder::KeybindList game_keybinds();

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The test game on the shared display, focused, with an XTest keyboard aimed at it.
class GameSession {
 public:
  explicit GameSession(const std::filesystem::path& work_dir, test::TestGameOptions options = {});
  ~GameSession();
  // Empty when everything came up; otherwise why not.
  const std::string& problem() const { return problem_; }
  test::XDisplay& display() { return *display_; }
  test::TestGameProcess& game() { return *game_; }
  test::XInput& input() { return *input_; }
  void hold(const std::string& key, std::chrono::milliseconds how_long);

 private:
  test::XDisplay* display_ = nullptr;
  std::unique_ptr<test::TestGameProcess> game_;
  std::unique_ptr<test::XInput> input_;
  std::string problem_;
};

// Plays the challenge for `seconds`: holds Left (a) while the target is on the left and Right (d)
// while it is on the right, reacting to each move after `reaction`, as the game's log tells it.
void play_challenge(GameSession& session, double seconds,
                    std::chrono::milliseconds reaction = std::chrono::milliseconds(120));

// The game's last "challenge frames=N correct=C" figures since `after` (a monotonic time in the
// log's clock; 0 for all), as (frames, correct) differences over that span.
std::pair<long, long> challenge_score(GameSession& session, double after = 0.0);
// The game's log clock now (CLOCK_MONOTONIC seconds).
double game_clock_now();

struct RecordingResult {
  int exit_status = -1;
  std::string output;
  std::filesystem::path dataset;
};

// Saves the keybinds into `project`, records the game's window with ldv-record for `seconds` at
// `fps` under the dataset name `name` while `player` runs on this thread, and waits for the tool.
RecordingResult record_game(GameSession& session, const std::filesystem::path& project, const std::string& name,
                            const recorder::KeybindList& keybinds, double seconds, int fps,
                            const std::function<void()>& player);

}  // namespace ldv::pipeline_test
