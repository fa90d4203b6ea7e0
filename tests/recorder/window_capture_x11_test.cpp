// Window listing and capture against a real window of another process: ldv_test_game on a
// private Xvfb display managed by openbox (which decorates windows, so a capture that used the
// frame's rectangle instead of the client area would show the title bar).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/errors.h"
#include "recorder/capture/run_command.h"
#include "recorder/capture/screen_grabber.h"
#include "recorder/capture/window_capture.h"
#include "recorder/capture/x11_display.h"
#include "recorder/cursor_overlay.h"
#include "recorder/image/codec.h"
#include "tests/support/test_game_process.h"
#include "tests/support/x_display.h"
// Xlib last.
#include <X11/Xlib.h>

namespace ldv::recorder {
namespace {

namespace game = test_game;
using image::Color;

constexpr const char* TITLE = "Ludovane  Test Game: \u00e9t\u00e9 \u2713 $(x) 'q'";

Color rgb(unsigned long value) {
  return {static_cast<std::uint8_t>(game::red(value)), static_cast<std::uint8_t>(game::green(value)),
          static_cast<std::uint8_t>(game::blue(value))};
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::XDisplay& display = test::XDisplay::shared();
    if (!display.ok()) GTEST_SKIP() << "no test X display: " << display.error();
    display_ = &display;
    set_x11_display_name(display.name());
    log_ = display.scratch_dir() / ("game-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                    ".log");
  }
  void TearDown() override {
    game_.reset();
    set_x11_display_name("");
  }

  const test::TestGameProcess& start_game(test::TestGameOptions options = {}) {
    options.title = TITLE;
    game_ = std::make_unique<test::TestGameProcess>(*display_, log_, options);
    if (!game_->ready()) ADD_FAILURE() << "the test game did not come up";
    return *game_;
  }

  WindowInfo listed_game() {
    WindowInfo found;
    const bool listed = test::wait_until(
        [&] {
          for (const WindowInfo& w : list_windows()) {
            if (w.id == game_->window_id()) {
              found = w;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(5));
    if (!listed) ADD_FAILURE() << "the game window was not listed";
    return found;
  }

  // The scene's fixed pixels, in a frame of the game's client area.
  static void expect_scene(const image::Image& frame, int width, int height) {
    ASSERT_EQ(frame.width(), width);
    ASSERT_EQ(frame.height(), height);
    const int last_x = width - 1;
    const int last_y = height - 1;
    EXPECT_EQ(frame.rgb_at(0, 0), rgb(game::MARK_TOP_LEFT));
    EXPECT_EQ(frame.rgb_at(game::MARK_SIZE - 1, game::MARK_SIZE - 1), rgb(game::MARK_TOP_LEFT));
    EXPECT_EQ(frame.rgb_at(last_x, 0), rgb(game::MARK_TOP_RIGHT));
    EXPECT_EQ(frame.rgb_at(0, last_y), rgb(game::MARK_BOTTOM_LEFT));
    EXPECT_EQ(frame.rgb_at(last_x, last_y), rgb(game::MARK_BOTTOM_RIGHT));
    EXPECT_EQ(frame.rgb_at(game::MARK_SIZE, game::MARK_SIZE), rgb(game::BACKGROUND_IDLE));
    EXPECT_EQ(frame.rgb_at(width / 2, height / 2), rgb(game::PLAYER));
  }

  test::XDisplay* display_ = nullptr;
  std::filesystem::path log_;
  std::unique_ptr<test::TestGameProcess> game_;
};

TEST_F(X11CaptureTest, ListsTheGameWindowWithItsClientArea) {
  const auto& process = start_game({.x = 200, .y = 150});
  const WindowInfo window = listed_game();
  EXPECT_EQ(window.title, TITLE);
  EXPECT_EQ(window.app_name, "Window");
  EXPECT_EQ(window.backend, "wmctrl");
  EXPECT_TRUE(window.is_visible);
  EXPECT_EQ(window.pid, game_->process().pid());
  EXPECT_EQ(window.bounds.width, process.options().width);
  EXPECT_EQ(window.bounds.height, process.options().height);

  // The position is where X really shows the client, below the window manager's title bar.
  Display* x = XOpenDisplay(display_->name().c_str());
  ASSERT_NE(x, nullptr);
  int root_x = 0, root_y = 0;
  ::Window child = 0;
  XTranslateCoordinates(x, std::stoul(window.id, nullptr, 16), DefaultRootWindow(x), 0, 0, &root_x, &root_y, &child);
  XCloseDisplay(x);
  EXPECT_EQ(window.bounds.left, root_x);
  EXPECT_EQ(window.bounds.top, root_y);

  EXPECT_EQ(get_window_by_id(window.id).title, TITLE);
  ASSERT_EQ(find_windows("\u00c9T\u00c9 \u2713").size(), 1u);
}

TEST_F(X11CaptureTest, CapturesTheGamePixelsOnceAndInALiveSession) {
  start_game();
  const WindowInfo window = listed_game();
  const WindowCapture capture(CaptureBackend::Auto, false, display_->scratch_dir() / "captures");

  expect_scene(capture.capture_window_image(window), game_->options().width, game_->options().height);

  WindowCaptureSession session = capture.open_live_session(window);
  for (int frame = 0; frame < 5; ++frame) {
    expect_scene(session.capture_image(), game_->options().width, game_->options().height);
  }

  const auto path = capture.save_window_image_by_query("test game");
  expect_scene(image::load_image(path), game_->options().width, game_->options().height);
}

TEST_F(X11CaptureTest, SharedMemoryAndPlainGrabsGiveTheSamePixels) {
  start_game();
  const WindowInfo window = listed_game();
  const auto region = window.bounds.as_screen_region();
  auto shared = create_x11_screen_grabber(true);
  auto plain = create_x11_screen_grabber(false);
  const image::Image a = shared->grab(region);
  const image::Image b = plain->grab(region);
  expect_scene(a, region.width, region.height);
  // The frame counter changes between the two grabs: compare below the top strip.
  for (int y = game::MARK_SIZE; y < region.height; ++y) {
    for (int x = 0; x < region.width; ++x) ASSERT_EQ(a.rgb_at(x, y), b.rgb_at(x, y)) << x << "," << y;
  }
  // A second grab of another size through the kept shared segment.
  expect_scene(shared->grab({region.left, region.top, region.width, region.height}), region.width, region.height);
  EXPECT_EQ(shared->grab({region.left, region.top, game::MARK_SIZE, game::MARK_SIZE}).rgb_at(5, 5),
            rgb(game::MARK_TOP_LEFT));
}

TEST_F(X11CaptureTest, SequenceFollowsTheWindowById) {
  start_game();
  const WindowInfo window = listed_game();
  const WindowCapture capture(CaptureBackend::Auto, false, display_->scratch_dir() / "captures");
  const auto paths = capture.capture_window_sequence_by_id(window.id, 3, 30.0);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[1].filename(), "frame_000001.png");
  for (const auto& path : paths) expect_scene(image::load_image(path), game_->options().width, game_->options().height);
}

TEST_F(X11CaptureTest, RegionsOffScreenAreBlack) {
  auto grabber = create_screen_grabber();
  // A region hanging over the top-left screen corner: its first 10 rows and columns are outside.
  const image::Image frame = grabber->grab({-10, -10, 40, 40});
  ASSERT_EQ(frame.width(), 40);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(frame.rgb_at(i, 9), (Color{0, 0, 0}));
    EXPECT_EQ(frame.rgb_at(9, i), (Color{0, 0, 0}));
  }
  // And one hanging over the bottom-right corner.
  const image::Image corner = grabber->grab({test::XDisplay::WIDTH - 5, test::XDisplay::HEIGHT - 5, 10, 10});
  EXPECT_EQ(corner.rgb_at(9, 9), (Color{0, 0, 0}));
  EXPECT_EQ(corner.rgb_at(5, 0), (Color{0, 0, 0}));
  EXPECT_EQ(corner.rgb_at(0, 5), (Color{0, 0, 0}));
}

TEST_F(X11CaptureTest, PointerPositionMapsIntoTheWindow) {
  start_game();
  const WindowInfo window = listed_game();
  Display* x = XOpenDisplay(display_->name().c_str());
  ASSERT_NE(x, nullptr);
  XWarpPointer(x, 0, DefaultRootWindow(x), 0, 0, 0, 0, window.bounds.left + 80, window.bounds.top + 60);
  XSync(x, False);
  XCloseDisplay(x);

  const auto position = get_system_cursor_position();
  ASSERT_TRUE(position.has_value());
  EXPECT_EQ(*position, (ScreenPoint{window.bounds.left + 80, window.bounds.top + 60}));
  const auto mapped = map_cursor_to_window(position, window.bounds);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_DOUBLE_EQ(mapped->x, 80.0 / window.bounds.width);
  EXPECT_DOUBLE_EQ(mapped->y, 60.0 / window.bounds.height);
}

// Points PATH at an empty directory for the duration of a test.
class EmptySearchPath {
 public:
  EmptySearchPath() : dir_(std::filesystem::temp_directory_path() / ("ldv-empty-path-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    if (const char* path = std::getenv("PATH")) saved_ = path;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~EmptySearchPath() {
    ::setenv("PATH", saved_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
  std::string saved_;
};

TEST(X11WindowList, MissingWmctrlIsExplained) {
  const EmptySearchPath no_programs;
  try {
    list_windows();
    FAIL() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Linux window enumeration requires `wmctrl`. Install it and rerun the capture script.");
  }
}

TEST(X11WindowList, WmctrlFailureCarriesItsErrorText) {
  if (!find_executable("wmctrl")) GTEST_SKIP() << "wmctrl is not installed";
  struct DisplayOverride {
    DisplayOverride() { set_x11_display_name(":65000"); }  // no server there
    ~DisplayOverride() { set_x11_display_name(""); }
  } no_server;
  try {
    list_windows();
    ADD_FAILURE() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "`wmctrl` failed while listing windows: Cannot open display.");
  }
}

}  // namespace
}  // namespace ldv::recorder
