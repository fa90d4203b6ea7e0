// Window lookup, capture checks, live sessions and sequences, on a fixed window list and a
// recording fake grabber (the real X11 path is covered by window_capture_x11_test.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "recorder/capture/platform.h"
#include "recorder/capture/window_bitmap.h"
#include "recorder/capture/window_capture.h"
#include "recorder/image/codec.h"

namespace ldv::recorder {
namespace {

WindowInfo make_window(std::string id, std::string app, std::string title, WindowBounds bounds = {10, 20, 64, 48}) {
  WindowInfo w;
  w.id = std::move(id);
  w.app_name = std::move(app);
  w.title = std::move(title);
  w.bounds = bounds;
  w.backend = "test";
  return w;
}

struct GrabLog {
  int created = 0;
  int destroyed = 0;
  std::vector<ScreenRegion> regions;
};

// Returns frames whose every byte is the number of the grab (1, 2, ...).
class FakeGrabber : public ScreenGrabber {
 public:
  explicit FakeGrabber(GrabLog& log) : log_(log) { ++log_.created; }
  ~FakeGrabber() override { ++log_.destroyed; }
  image::Image grab(const ScreenRegion& region) override {
    log_.regions.push_back(region);
    image::Image frame(region.width, region.height, image::PixelMode::Rgb);
    std::fill(frame.data(), frame.data() + frame.byte_size(), static_cast<std::uint8_t>(log_.regions.size()));
    return frame;
  }

 private:
  GrabLog& log_;
};

class WindowCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("ldv-capture-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  WindowCapture capture(CaptureBackend backend = CaptureBackend::Auto) {
    CaptureServices services;
    services.list_windows = [this](bool include_hidden) {
      hidden_requests_.push_back(include_hidden);
      if (on_list_) on_list_();
      return windows_;
    };
    services.create_grabber = [this] { return std::make_unique<FakeGrabber>(log_); };
    return WindowCapture(backend, false, root_ / "captures", services);
  }

  std::filesystem::path root_;
  std::vector<WindowInfo> windows_ = {
      make_window("1", "Example Game", "Main Menu"),
      make_window("2", "Editor", "Game Settings"),
      make_window("3", "Terminal", "build log"),
  };
  std::vector<bool> hidden_requests_;
  std::function<void()> on_list_;
  GrabLog log_;
};

TEST(WindowInfoText, LabelAndDescribeShowTheState) {
  WindowInfo w = make_window("0x1", "Window", "", {5, 6, 640, 480});
  w.backend = "wmctrl";
  EXPECT_EQ(w.label(), "Window | (untitled)");
  EXPECT_EQ(w.describe(), "Window | (untitled) [640x480 @ 5,6] id=0x1 backend=wmctrl visible");
  w.is_visible = false;
  EXPECT_EQ(w.describe(), "Window | (untitled) [640x480 @ 5,6] id=0x1 backend=wmctrl hidden");
  w.is_minimized = true;  // minimised wins over hidden
  EXPECT_EQ(w.describe(), "Window | (untitled) [640x480 @ 5,6] id=0x1 backend=wmctrl minimized");
  EXPECT_TRUE((WindowBounds{100, 50, 0, 600}).is_empty());
  EXPECT_EQ((WindowBounds{100, 50, 20, 30}).right(), 120);
  EXPECT_EQ((WindowBounds{100, 50, 20, 30}).bottom(), 80);
}

TEST(WindowTable, IndexesAreRightAlignedInTwoCharacters) {
  std::vector<WindowInfo> windows;
  for (int i = 1; i <= 12; ++i) windows.push_back(make_window(std::to_string(i), "App", "T" + std::to_string(i)));
  const std::string table = format_window_table(windows);
  EXPECT_EQ(table.substr(0, table.find('\n')), "[ 1] App | T1 [64x48 @ 10,20] id=1 backend=test visible");
  EXPECT_EQ(table.substr(table.rfind('\n') + 1), "[12] App | T12 [64x48 @ 10,20] id=12 backend=test visible");
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 11);
  EXPECT_EQ(format_window_table({}), "");
}

TEST_F(WindowCaptureTest, FindMatchesAppAndTitleCaseInsensitively) {
  const WindowCapture c = capture();
  EXPECT_TRUE(c.find_windows("  ").empty());
  const auto matches = c.find_windows(" GAME ");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].id, "1");  // app name "Example Game"
  EXPECT_EQ(matches[1].id, "2");  // title "Game Settings"
  EXPECT_EQ(c.find_windows("terminal build")[0].id, "3");  // across the app/title boundary
  EXPECT_TRUE(c.find_windows("nothing like it").empty());
}

TEST_F(WindowCaptureTest, GetWindowArgumentsAndLookupFailures) {
  const WindowCapture c = capture();
  try {
    c.get_window("Game", "1");
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Pass either `window_id` or `query`, not both.");
  }
  try {
    c.get_window();
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Either `window_id` or `query` is required.");
  }
  try {
    c.get_window("zzz");
    FAIL() << "expected LookupError";
  } catch (const LookupError& e) {
    EXPECT_STREQ(e.what(), "No windows matched query: 'zzz'");
  }
  try {
    c.get_window("game");
    FAIL() << "expected LookupError";
  } catch (const LookupError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Multiple windows matched the query. Narrow it down or select by id.\n"
              "[ 1] Example Game | Main Menu [64x48 @ 10,20] id=1 backend=test visible\n"
              "[ 2] Editor | Game Settings [64x48 @ 10,20] id=2 backend=test visible");
  }
  try {
    c.get_window(std::nullopt, "42");
    FAIL() << "expected LookupError";
  } catch (const LookupError& e) {
    EXPECT_STREQ(e.what(), "Could not find a window with id=42.");
  }
}

TEST_F(WindowCaptureTest, LookupByIdIncludesHiddenWindowsQueriesUseTheInstanceSetting) {
  const WindowCapture c = capture();
  EXPECT_EQ(c.get_window(std::nullopt, "3").title, "build log");
  EXPECT_EQ(c.get_window("menu").id, "1");
  EXPECT_EQ(hidden_requests_, (std::vector<bool>{true, false}));
}

TEST_F(WindowCaptureTest, ScreenCaptureChecksBoundsThenMinimisedThenHidden) {
  const WindowCapture c = capture(CaptureBackend::Screen);
  struct Case {
    WindowBounds bounds;
    bool minimized;
    bool visible;
    const char* message;
  };
  const Case cases[] = {
      {{100, 50, 0, 600}, true, false, "The selected window has empty bounds and cannot be captured."},
      {{100, 50, 10, 10}, true, false, "The selected window is minimized. Restore it and try again."},
      {{100, 50, 10, 10}, false, false, "The selected window is hidden. Make it visible and try again."},
  };
  for (const Case& k : cases) {
    WindowInfo w = make_window("9", "App", "T", k.bounds);
    w.is_minimized = k.minimized;
    w.is_visible = k.visible;
    try {
      c.capture_window_image(w);
      ADD_FAILURE() << "expected RuntimeError: " << k.message;
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
  }
  EXPECT_EQ(log_.created, 0) << "no grabber is opened for a window that cannot be captured";
}

TEST_F(WindowCaptureTest, SingleImageGrabsTheWindowRectangle) {
  const WindowCapture c = capture(CaptureBackend::Screen);
  const image::Image frame = c.capture_window_by_id("2");
  EXPECT_EQ(frame.width(), 64);
  EXPECT_EQ(frame.height(), 48);
  EXPECT_EQ(log_.regions, (std::vector<ScreenRegion>{{10, 20, 64, 48}}));
  EXPECT_EQ(log_.destroyed, 1) << "a single grab does not keep its grabber";
}

TEST_F(WindowCaptureTest, LiveSessionKeepsOneGrabberForAllFrames) {
  const WindowCapture c = capture();
  {
    WindowCaptureSession session = c.open_live_session(windows_[0]);  // auto
    EXPECT_EQ(session.backend(), CaptureBackend::Screen);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(session.capture_image().data()[0], i);
    const WindowInfo moved = make_window("1", "Example Game", "Main Menu", {300, 200, 32, 16});
    EXPECT_EQ(session.capture_image(moved).width(), 32);
    EXPECT_EQ(log_.created, 1);
    EXPECT_EQ(log_.destroyed, 0);
    EXPECT_EQ(log_.regions.back(), (ScreenRegion{300, 200, 32, 16}));

    session.close();
    EXPECT_EQ(log_.destroyed, 1);
    try {
      session.capture_image();
      FAIL() << "expected RuntimeError";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Window capture session is not active.");
    }
  }
  EXPECT_EQ(log_.destroyed, 1);
}

TEST_F(WindowCaptureTest, LiveSessionReleasesItsGrabberWhenTheLoopThrows) {
  const WindowCapture c = capture();
  try {
    WindowCaptureSession session = c.open_live_session(windows_[0], CaptureBackend::Screen);
    session.capture_image();
    throw std::runtime_error("frame loop failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(log_.created, 1);
  EXPECT_EQ(log_.destroyed, 1);
}

TEST_F(WindowCaptureTest, SessionBackendsThatCannotGrabLive) {
  WindowCaptureSession automatic(windows_[0], CaptureBackend::Auto, [this] { return std::make_unique<FakeGrabber>(log_); });
  try {
    automatic.capture_image();
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported live capture backend: 'auto'");
  }
  if (platform::is_macos()) GTEST_SKIP() << "the macOS-only back ends exist here";
  try {
    WindowCaptureSession quartz(windows_[0], CaptureBackend::Quartz);
    FAIL() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "The Quartz backend is only available on macOS.");
  }
  try {
    capture(CaptureBackend::Native).capture_window_image(windows_[0]);
    FAIL() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "The native backend is only available on macOS.");
  }
  EXPECT_EQ(log_.created, 0);
}

TEST_F(WindowCaptureTest, SequenceWritesNumberedFramesAndFollowsAMovedWindow) {
  const WindowCapture c = capture();
  int lookups = 0;
  on_list_ = [&] {
    // The window moves after the first frame.
    if (++lookups == 2) windows_[0].bounds = {400, 300, 40, 30};
  };
  const auto paths = c.capture_window_sequence(windows_[0], 3, 500.0, root_ / "seq");
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], root_ / "seq" / "frame_000000.png");
  EXPECT_EQ(paths[2], root_ / "seq" / "frame_000002.png");
  EXPECT_EQ(log_.created, 1) << "one grabber for the whole sequence";
  EXPECT_EQ(log_.regions, (std::vector<ScreenRegion>{{10, 20, 64, 48}, {400, 300, 40, 30}, {400, 300, 40, 30}}));
  const image::Image last = image::load_image(paths[2]);
  EXPECT_EQ(last.width(), 40);
  EXPECT_EQ(last.data()[0], 3);
  EXPECT_EQ(hidden_requests_, (std::vector<bool>{true, true, true}));
}

TEST_F(WindowCaptureTest, SequenceArgumentsAreChecked) {
  const WindowCapture c = capture();
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { c.capture_window_sequence(windows_[0], 0, 10.0, root_); }, "`frames` must be greater than zero."},
      {[&] { c.capture_window_sequence(windows_[0], 2, 0.0, root_); }, "`fps` must be greater than zero."},
      {[&] { c.capture_window_sequence(windows_[0], 2, 10.0, root_, CaptureBackend::Native); },
       "The native backend only supports single-image capture."},
  };
  for (const auto& [call, message] : cases) {
    try {
      call();
      ADD_FAILURE() << "expected ValueError: " << message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST_F(WindowCaptureTest, SaveWritesAPngAtTheDefaultPath) {
  const WindowCapture c = capture();
  const WindowInfo window = make_window("0x1", "\u2605", "My Game: Episode 2!");
  const auto path = c.save_window_image(window);
  EXPECT_EQ(path.parent_path(), root_ / "captures");
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(my_game_episode_2_0x1_\d{8}_\d{6}\.png)")))
      << path;
  EXPECT_EQ(image::load_image(path).width(), 64);

  const auto explicit_path = c.save_window_image(window, root_ / "deep" / "er" / "shot.png");
  EXPECT_TRUE(std::filesystem::is_regular_file(explicit_path));
  EXPECT_TRUE(std::regex_match(c.build_default_output_dir(window).filename().string(),
                               std::regex(R"(my_game_episode_2_0x1_\d{8}_\d{6})")));
}

TEST(WindowFileStem, SlugOfAppAndTitle) {
  EXPECT_EQ(window_file_stem(make_window("1", "Window", "My Game: Episode 2!")), "window_my_game_episode_2");
  EXPECT_EQ(window_file_stem(make_window("1", "\u2605", "My Game: Episode 2!")), "my_game_episode_2");
  EXPECT_EQ(window_file_stem(make_window("1", "\u2605", "!!! ???")), "window");
  EXPECT_EQ(window_file_stem(make_window("1", "Unknown App", "")), "unknown_app");
  EXPECT_EQ(window_file_stem(make_window("1", "Jeu", "\u00c9t\u00e9 \u65e5\u672c")), "jeu_\u00e9t\u00e9_\u65e5\u672c");
}

TEST(WindowBitmap, FourBytePixelsWithRowPaddingAreCompositedOverBlack) {
  // 2 x 2 BGRA, rows of 8 pixel bytes plus 16 bytes of padding.
  std::vector<std::uint8_t> data(2 * 24, 0xAB);
  const std::uint8_t rows[2][8] = {{30, 20, 10, 255, 0, 0, 200, 0}, {100, 50, 250, 128, 4, 5, 6, 255}};
  for (int y = 0; y < 2; ++y) std::copy(rows[y], rows[y] + 8, data.begin() + y * 24);
  const image::Image out = rgb_from_window_bitmap(data.data(), data.size(), 2, 2, 24, 32);
  EXPECT_EQ(out.bytes(), (std::vector<std::uint8_t>{10, 20, 30, 0, 0, 0, 125, 25, 50, 6, 5, 4}));
}

TEST(WindowBitmap, ThreeBytePixelsAndRejectedLayouts) {
  const std::vector<std::uint8_t> rgb = {1, 2, 3, 4, 5, 6, 0, 0};
  EXPECT_EQ(rgb_from_window_bitmap(rgb.data(), rgb.size(), 2, 1, 8, 24).bytes(),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { rgb_from_window_bitmap(rgb.data(), rgb.size(), 0, 1, 8, 24); }, "Captured CGImage has empty dimensions."},
      {[&] { rgb_from_window_bitmap(rgb.data(), rgb.size(), 2, 1, 8, 16); },
       "Unsupported CGImage bit depth: 16 bpp (2 bytes per pixel)."},
      {[&] { rgb_from_window_bitmap(rgb.data(), rgb.size(), 2, 2, 8, 24); }, "Failed to read CGImage pixel buffer."},
  };
  for (const auto& [call, message] : cases) {
    try {
      call();
      ADD_FAILURE() << "expected RuntimeError: " << message;
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace ldv::recorder
