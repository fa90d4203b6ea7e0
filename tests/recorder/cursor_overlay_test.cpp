// The cursor marker: mapping the pointer into a window and the exact pixels of the marker.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "recorder/cursor_overlay.h"

namespace ldv::recorder {
namespace {

using image::Color;
using image::Image;
using image::PixelMode;

constexpr Color BACKGROUND{0, 0, 200};

// The marker around its centre (the middle of this 15 x 15 block): a white disc in the 13 x 13
// box with a 2-pixel black ring ('#'), and the (255, 64, 64) dot ('r') in the 7 x 7 box.
const std::vector<std::string> MARKER = {
    "...............",
    ".....#####.....",
    "....#######....",
    "...##WWWWW##...",
    "..##WWrrrWW##..",
    ".##WWrrrrrWW##.",
    ".##WrrrrrrrW##.",
    ".##WrrrrrrrW##.",
    ".##WrrrrrrrW##.",
    ".##WWrrrrrWW##.",
    "..##WWrrrWW##..",
    "...##WWWWW##...",
    "....#######....",
    ".....#####.....",
    "...............",
};
constexpr int MARKER_CENTRE = 7;

char classify(Color c) {
  if (c == BACKGROUND) return '.';
  if (c == Color{0, 0, 0}) return '#';
  if (c == Color{255, 255, 255}) return 'W';
  if (c == Color{255, 64, 64}) return 'r';
  return '?';
}

Image filled(int width, int height) {
  Image image(width, height, PixelMode::Rgb);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixel(x, y);
      p[0] = BACKGROUND.r;
      p[1] = BACKGROUND.g;
      p[2] = BACKGROUND.b;
    }
  }
  return image;
}

// Every pixel of the image, compared with the marker placed at (cx, cy) (clipped at the edges).
void expect_marker_at(const Image& image, int cx, int cy) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const int mx = x - cx + MARKER_CENTRE;
      const int my = y - cy + MARKER_CENTRE;
      const bool inside = mx >= 0 && mx < 15 && my >= 0 && my < 15;
      const char expected = inside ? MARKER[my][mx] : '.';
      ASSERT_EQ(classify(image.rgb_at(x, y)), expected) << "pixel " << x << "," << y;
    }
  }
}

TEST(DrawCursorMarker, CentreOfA224FrameRoundsHalfToEven) {
  Image frame = filled(224, 224);
  draw_cursor_marker(frame, {0.5, 0.5});  // 111.5 -> 112
  expect_marker_at(frame, 112, 112);

  Image even = filled(222, 222);
  draw_cursor_marker(even, {0.5, 0.5});  // 110.5 -> 110
  expect_marker_at(even, 110, 110);
}

TEST(DrawCursorMarker, ClippedAtCornersAndEdges) {
  Image top_left = filled(224, 224);
  draw_cursor_marker(top_left, {0.0, 0.0});
  expect_marker_at(top_left, 0, 0);

  Image bottom_right = filled(224, 224);
  draw_cursor_marker(bottom_right, {1.0, 1.0});
  expect_marker_at(bottom_right, 223, 223);

  Image wide = filled(100, 20);
  draw_cursor_marker(wide, {0.25, 1.0});  // 24.75 -> 25, 19
  expect_marker_at(wide, 25, 19);
}

TEST(DrawCursorMarker, NonRgbFramesAreConvertedFirst) {
  Image gray(32, 32, PixelMode::Gray);
  draw_cursor_marker(gray, {0.5, 0.5});
  ASSERT_EQ(gray.mode(), PixelMode::Rgb);
  EXPECT_EQ(gray.rgb_at(16, 16), (Color{255, 64, 64}));
  EXPECT_EQ(gray.rgb_at(0, 0), (Color{0, 0, 0}));
}

struct MapCase {
  const char* name;
  std::optional<ScreenPoint> cursor;
  WindowBounds bounds;
  std::optional<NormalizedPoint> expected;
};

class MapCursor : public ::testing::TestWithParam<MapCase> {};

const WindowBounds WINDOW{100, 50, 200, 100};

INSTANTIATE_TEST_SUITE_P(
    Cases, MapCursor,
    ::testing::Values(MapCase{"top_left_corner", ScreenPoint{100, 50}, WINDOW, NormalizedPoint{0.0, 0.0}},
                      MapCase{"centre", ScreenPoint{200, 100}, WINDOW, NormalizedPoint{0.5, 0.5}},
                      MapCase{"right_and_bottom_edges_inclusive", ScreenPoint{300, 150}, WINDOW,
                              NormalizedPoint{1.0, 1.0}},
                      MapCase{"one_pixel_right_of_the_edge", ScreenPoint{301, 150}, WINDOW, std::nullopt},
                      MapCase{"one_pixel_below_the_edge", ScreenPoint{120, 151}, WINDOW, std::nullopt},
                      MapCase{"left_of_the_window", ScreenPoint{99, 60}, WINDOW, std::nullopt},
                      MapCase{"no_position", std::nullopt, WINDOW, std::nullopt},
                      MapCase{"zero_width", ScreenPoint{100, 50}, WindowBounds{100, 50, 0, 600}, std::nullopt},
                      MapCase{"negative_height", ScreenPoint{100, 50}, WindowBounds{100, 50, 10, -5},
                              std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(MapCursor, NormalisesInsideTheBounds) {
  const MapCase& c = GetParam();
  EXPECT_EQ(map_cursor_to_window(c.cursor, c.bounds), c.expected);
}

}  // namespace
}  // namespace ldv::recorder
