#include "tests/support/test_game_process.h"

#include <fstream>
#include <iterator>
#include <sstream>

#ifndef LDV_TEST_GAME_PATH
#error "LDV_TEST_GAME_PATH must name the built ldv_test_game"
#endif

namespace ldv::test {
namespace {

// Complete lines only: a line the game is still writing has no newline yet and is left out.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string TestGameProcess::executable() { return LDV_TEST_GAME_PATH; }

TestGameProcess::TestGameProcess(const XDisplay& display, std::filesystem::path log_path, TestGameOptions options)
    : log_path_(std::move(log_path)), options_(std::move(options)) {
  std::vector<std::string> argv = {executable(), "--display", display.name(), "--log", log_path_.string(), "--title",
                                   options_.title, "--x", std::to_string(options_.x), "--y", std::to_string(options_.y),
                                   "--width", std::to_string(options_.width), "--height",
                                   std::to_string(options_.height)};
  if (options_.challenge > 0) {
    argv.insert(argv.end(), {"--challenge", std::to_string(options_.challenge), "--seed", std::to_string(options_.seed)});
    if (!options_.mode.empty()) argv.insert(argv.end(), {"--mode", options_.mode});
  }
  // The game's own complaints (display, window manager) go beside its log, for failure reports.
  process_ = ChildProcess::start(argv, display.environment(), log_path_.string() + ".stderr");
  wait_until(
      [this] {
        for (const std::string& event : events()) {
          if (event.rfind("ready window=", 0) == 0) {
            std::istringstream fields(event.substr(13));
            fields >> window_id_;
            return true;
          }
        }
        return !process_.running();
      },
      std::chrono::seconds(20));
}

TestGameProcess::~TestGameProcess() { process_.stop(); }

std::string TestGameProcess::diagnostics() {
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string text = process_.running() ? "the game is running" : "the game has exited";
  text += "\nlog:\n" + read(log_path_);
  text += "\nstderr:\n" + read(log_path_.string() + ".stderr");
  return text;
}

std::vector<LoggedEvent> TestGameProcess::timed_events() const {
  std::vector<LoggedEvent> events;
  for (const std::string& line : read_lines(log_path_)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    events.push_back({std::stod(line.substr(0, space)), line.substr(space + 1)});
  }
  return events;
}

std::vector<std::string> TestGameProcess::events() const {
  std::vector<std::string> texts;
  for (LoggedEvent& event : timed_events()) texts.push_back(std::move(event.text));
  return texts;
}

}  // namespace ldv::test
