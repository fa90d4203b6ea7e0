// Mode conversions, screen-buffer conversion and filled ellipses, pixel by pixel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "recorder/image/draw.h"
#include "recorder/image/image.h"

namespace ldv::image {
namespace {

// One character per pixel of a gray image: '.' for 0, '#' for 255, 'o' for anything else.
std::vector<std::string> mask(const Image& gray) {
  std::vector<std::string> rows;
  for (int y = 0; y < gray.height(); ++y) {
    std::string row;
    for (int x = 0; x < gray.width(); ++x) {
      const std::uint8_t v = gray.pixel(x, y)[0];
      row += v == 0 ? '.' : (v == 255 ? '#' : 'o');
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(ImageConvert, GrayUsesBt601LumaRounded) {
  const Image rgb(4, 1, PixelMode::Rgb, {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 200, 30});
  // .299 * 255 = 76.2, .587 * 255 = 149.7, .114 * 255 = 29.1, 2.99 + 117.4 + 3.42 = 123.8
  EXPECT_EQ(to_gray(rgb).bytes(), (std::vector<std::uint8_t>{76, 150, 29, 124}));
  const Image rgba(1, 1, PixelMode::Rgba, {255, 0, 0, 3});
  EXPECT_EQ(to_gray(rgba).bytes(), std::vector<std::uint8_t>{76});  // alpha plays no part
}

TEST(ImageConvert, RgbFromGrayReplicatesAndFromRgbaDropsAlpha) {
  EXPECT_EQ(to_rgb(Image(2, 1, PixelMode::Gray, {7, 200})).bytes(),
            (std::vector<std::uint8_t>{7, 7, 7, 200, 200, 200}));
  EXPECT_EQ(to_rgb(Image(1, 1, PixelMode::Rgba, {1, 2, 3, 0})).bytes(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(to_rgba(Image(1, 1, PixelMode::Rgb, {1, 2, 3})).bytes(), (std::vector<std::uint8_t>{1, 2, 3, 255}));
}

TEST(ImageConvert, BgrxBufferWithRowPaddingKeepsRowsAligned) {
  // Two rows of two pixels, eight padding bytes per row that must not leak into the image.
  std::vector<std::uint8_t> buffer = {
      3, 2, 1, 9, 6, 5, 4, 9, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
      30, 20, 10, 9, 60, 50, 40, 9, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
  };
  const Image out = rgb_from_bgrx(buffer.data(), 2, 2, 16);
  EXPECT_EQ(out.bytes(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60}));
  EXPECT_THROW(rgb_from_bgrx(buffer.data(), 5, 1, 16), ValueError);
}

TEST(ImageConvert, PixelBufferSizeMustMatch) {
  EXPECT_THROW(Image(2, 2, PixelMode::Rgb, std::vector<std::uint8_t>(11)), ValueError);
  EXPECT_THROW(Image(-1, 2, PixelMode::Rgb), ValueError);
}

struct EllipseCase {
  const char* name;
  int x1, y1;  // box from (0, 0); the image is one pixel larger than the box
  std::vector<std::string> expected;
};

class FilledEllipse : public ::testing::TestWithParam<EllipseCase> {};

// Both box corners are inside the shape's box; even and odd box sizes.
INSTANTIATE_TEST_SUITE_P(Boxes, FilledEllipse,
                         ::testing::Values(EllipseCase{"box_2x2", 1, 1, {"##", "##"}},
                                           EllipseCase{"box_4x4", 3, 3, {".##.", "####", "####", ".##."}},
                                           EllipseCase{"box_5x5", 4, 4, {".###.", "#####", "#####", "#####", ".###."}},
                                           EllipseCase{"box_6x4", 5, 3, {".####.", "######", "######", ".####."}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FilledEllipse, CoversTheExpectedPixels) {
  const EllipseCase& c = GetParam();
  Image image(c.x1 + 1, c.y1 + 1, PixelMode::Gray);
  draw_ellipse(image, 0, 0, c.x1, c.y1, Color{255, 255, 255});
  EXPECT_EQ(mask(image), c.expected);
}

TEST(DrawEllipse, OutlineIsARingOfTheGivenWidthOverTheFill) {
  Image image(9, 9, PixelMode::Gray);
  draw_ellipse(image, 0, 0, 8, 8, Color{100, 100, 100}, Color{255, 255, 255}, 2);
  EXPECT_EQ(mask(image), (std::vector<std::string>{
                             "...###...",
                             ".#######.",
                             ".##ooo##.",
                             "##ooooo##",
                             "##ooooo##",
                             "##ooooo##",
                             ".##ooo##.",
                             ".#######.",
                             "...###...",
                         }));
}

TEST(DrawEllipse, ClipsAtImageEdgesAndIgnoresInvertedBoxes) {
  Image image(3, 3, PixelMode::Gray);
  draw_ellipse(image, -2, -2, 2, 2, Color{255, 255, 255});  // the 5x5 disc, lower right quarter
  EXPECT_EQ(mask(image), (std::vector<std::string>{"###", "###", "##."}));

  Image untouched(4, 4, PixelMode::Gray);
  draw_ellipse(untouched, 3, 0, 0, 3, Color{255, 255, 255});
  draw_ellipse(untouched, 10, 10, 14, 14, Color{255, 255, 255});
  EXPECT_EQ(mask(untouched), (std::vector<std::string>{"....", "....", "....", "...."}));
}

TEST(DrawEllipse, ColoursFollowTheImageMode) {
  Image rgba(1, 1, PixelMode::Rgba);
  draw_hline(rgba, 0, 0, 0, Color{1, 2, 3});
  EXPECT_EQ(rgba.bytes(), (std::vector<std::uint8_t>{1, 2, 3, 255}));
  Image gray(1, 1, PixelMode::Gray);
  draw_hline(gray, 0, 0, 0, Color{255, 0, 0});
  EXPECT_EQ(gray.bytes(), std::vector<std::uint8_t>{76});
}

}  // namespace
}  // namespace ldv::image
