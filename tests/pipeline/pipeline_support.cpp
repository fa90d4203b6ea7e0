#include "tests/pipeline/pipeline_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "common/fs.h"
#include "recorder/keybinds_io.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::pipeline_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path tool(const std::string& name) {
  if (const char* dir = std::getenv("LDV_TOOLS_DIR")) return fs::path(dir) / name;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / name;
}

recorder::KeybindList game_keybinds() {
  using namespace recorder::testing;
  return {section("Move", {keyboard_key("Right", 0x64, "d", "linux"), keyboard_key("Left", 0x61, "a", "linux")}),
          section("Boost", {keyboard_key("Boost", 0x20, "Key.space", "linux")})};
}

ScratchDir::ScratchDir() {
  static int counter = 0;
  path_ = fs::temp_directory_path() / ("ldv_pipeline_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

GameSession::GameSession(const fs::path& work_dir, test::TestGameOptions options) {
  display_ = &test::XDisplay::shared();
  if (!display_->ok()) {
    problem_ = "no test X display: " + display_->error();
    return;
  }
  const fs::path log = work_dir / "game.log";
  game_ = std::make_unique<test::TestGameProcess>(*display_, log, std::move(options));
  if (!game_->ready()) {
    std::error_code ignored;
    problem_ = "the test game did not come up; its log:\n" +
               (fs::exists(log, ignored) ? read_file_bytes(log) : std::string("(none)"));
    return;
  }
  input_ = std::make_unique<test::XInput>(display_->name());
  if (!input_->ok()) {
    problem_ = "no XTest connection";
    return;
  }
  input_->focus(std::stoul(game_->window_id(), nullptr, 16));
}

GameSession::~GameSession() {
  if (input_) {
    for (const char* key : {"space", "d", "a"}) input_->key(key, false);
  }
}

void GameSession::hold(const std::string& key, std::chrono::milliseconds how_long) {
  input_->key(key, true);
  std::this_thread::sleep_for(how_long);
  input_->key(key, false);
}

double game_clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void play_challenge(GameSession& session, double seconds, std::chrono::milliseconds reaction) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string held;
  std::size_t seen = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto events = session.game().events();
    std::string side;
    for (std::size_t i = seen; i < events.size(); ++i) {
      if (events[i].rfind("target side=", 0) == 0) side = events[i].substr(12);
    }
    seen = events.size();
    if (!side.empty()) {
      const std::string key = side == "left" ? "a" : "d";
      if (key != held) {
        std::this_thread::sleep_for(reaction);
        if (!held.empty()) session.input().key(held, false);
        session.input().key(key, true);
        held = key;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!held.empty()) session.input().key(held, false);
}

std::pair<long, long> challenge_score(GameSession& session, double after) {
  long first_frames = -1, first_correct = 0, last_frames = 0, last_correct = 0;
  for (const auto& event : session.game().timed_events()) {
    long frames = 0, correct = 0;
    if (std::sscanf(event.text.c_str(), "challenge frames=%ld correct=%ld", &frames, &correct) != 2) continue;
    if (event.time < after) {
      first_frames = frames;
      first_correct = correct;
      continue;
    }
    last_frames = frames;
    last_correct = correct;
  }
  if (first_frames < 0) first_frames = 0;
  return {last_frames - first_frames, last_correct - first_correct};
}

RecordingResult record_game(GameSession& session, const fs::path& project, const std::string& name,
                            const recorder::KeybindList& keybinds, double seconds, int fps,
                            const std::function<void()>& player) {
  recorder::save_keybinds_json(project / "keybinds.json", keybinds);
  const fs::path output = project / ("record_" + name + ".out");
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f", seconds);
  std::vector<std::string> argv = {tool("ldv-record").string(), project.string(), "--window-id",
                                   session.game().window_id(), "--name", name, "--start-delay", "0",
                                   "--memory-interval", "0", "--fps", std::to_string(fps), "--duration", duration};
  test::ChildProcess recorder = test::ChildProcess::start(argv, session.display().environment(), output.string());
  RecordingResult result;
  result.dataset = project / "datasets" / name;
  const auto read_output = [&] {
    std::error_code ignored;
    return fs::exists(output, ignored) ? read_file_bytes(output) : std::string();
  };
  if (!test::wait_until([&] { return read_output().find("Capture backend:") != std::string::npos; }, 20s)) {
    recorder.stop();
    result.output = read_output();
    return result;
  }
  if (player) player();
  const auto status = recorder.wait(std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + 30s);
  result.exit_status = status.value_or(-1);
  result.output = read_output();
  return result;
}

}  // namespace ldv::pipeline_test
