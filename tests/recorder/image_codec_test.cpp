// PNG and JPEG: lossless PNG round trips at every level, uncompressed level 0, reading the PNG
// layouts other programs write (palette with transparency, 1-bit, 16-bit, gray with alpha),
// lossy JPEG round trips, and failures on bad data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "common/errors.h"
#include "recorder/image/codec.h"

namespace ldv::image {
namespace {

Image noise(int width, int height, PixelMode mode, unsigned seed) {
  std::mt19937 rng(seed);
  Image image(width, height, mode);
  for (std::size_t i = 0; i < image.byte_size(); ++i) image.data()[i] = static_cast<std::uint8_t>(rng());
  return image;
}

// A smooth picture: JPEG keeps it closely, so the round trip error is small.
Image gradient(int width, int height) {
  Image image(width, height, PixelMode::Rgb);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x * 255 / (width - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (height - 1));
      p[2] = 128;
    }
  }
  return image;
}

TEST(PngCodec, RoundTripsEveryModeAtEveryLevel) {
  for (PixelMode mode : {PixelMode::Gray, PixelMode::Rgb, PixelMode::Rgba}) {
    const Image original = noise(13, 7, mode, 3);
    for (int level : {0, 1, 6, 9}) {
      const Image decoded = decode_png(encode_png(original, level));
      EXPECT_EQ(decoded, original) << pixel_mode_name(mode) << " level " << level;
    }
  }
}

TEST(PngCodec, LevelZeroStoresPixelsUncompressed) {
  // A flat frame compresses to almost nothing, unless compression is off.
  Image frame(224, 224, PixelMode::Rgb);
  std::fill(frame.data(), frame.data() + frame.byte_size(), 90);
  const std::size_t raw = frame.byte_size() + frame.height();  // one filter byte per row
  const std::string stored = encode_png(frame, PNG_COMPRESSION_UNCOMPRESSED);
  EXPECT_GT(stored.size(), raw);
  EXPECT_LT(encode_png(frame, 6).size(), raw / 50);
  EXPECT_EQ(decode_png(stored), frame);
}

TEST(PngCodec, RejectsInvalidLevelsAndEmptyImages) {
  EXPECT_THROW(encode_png(Image(2, 2, PixelMode::Rgb), 10), ValueError);
  EXPECT_THROW(encode_png(Image(2, 2, PixelMode::Rgb), -1), ValueError);
  EXPECT_THROW(encode_png(Image()), ValueError);
}

struct ForeignPng {
  const char* name;
  std::string bytes;
  PixelMode mode;
  std::vector<std::uint8_t> pixels;
};

class ForeignPngLayouts : public ::testing::TestWithParam<ForeignPng> {};

// Files written by another PNG encoder.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ForeignPngLayouts,
    ::testing::Values(
        // 2x1 palette (10,20,30) and (200,100,50), index 1 fully transparent, 1 bit per pixel.
        ForeignPng{"palette_with_transparency",
                   std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x02\x00\x00\x00\x01\x01\x03\x00\x00"
                               "\x00\xce\xec\xed\xc9\x00\x00\x00\x06PLTE\x0a\x14\x1e\xc8\x64\x32\x77\xa0\xb3\x9c\x00"
                               "\x00\x00\x02tRNS\xff\x00\xe5\xb7\x30\x4a\x00\x00\x00\x0aIDATx\x9c\x63\x70\x00\x00\x00"
                               "\x42\x00\x41\x29\x37\xf4\xef\x00\x00\x00\x00IEND\xae\x42\x60\x82",
                               99),
                   PixelMode::Rgba,
                   {10, 20, 30, 255, 200, 100, 50, 0}},
        // 3x1 one-bit gray: white, black, white.
        ForeignPng{"one_bit_gray",
                   std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x03\x00\x00\x00\x01\x01\x00\x00\x00"
                               "\x00\x33\x9b\x29\x19\x00\x00\x00\x0aIDATx\x9c\x63\x58\x00\x00\x00\xa2\x00\xa1\xdc\x8d"
                               "\xb1\xcc\x00\x00\x00\x00IEND\xae\x42\x60\x82",
                               67),
                   PixelMode::Gray,
                   {255, 0, 255}},
        // 1x1 gray 90 with alpha 128.
        ForeignPng{"gray_with_alpha",
                   std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x04\x00\x00"
                               "\x00\xb5\x1c\x0c\x02\x00\x00\x00\x0bIDATx\x9c\x63\x88\x6a\x00\x00\x01\x37\x00\xdb\xb1"
                               "\x30\x4a\x1a\x00\x00\x00\x00IEND\xae\x42\x60\x82",
                               68),
                   PixelMode::Rgba,
                   {90, 90, 90, 128}},
        // 2x1 sixteen-bit gray 0x1234, 0xff00: the high bytes remain.
        ForeignPng{"sixteen_bit_gray",
                   std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x02\x00\x00\x00\x01\x10\x00\x00\x00"
                               "\x00\x81\xd9\xfc\x15\x00\x00\x00\x0dIDATx\x9c\x63\x10\x32\xf9\xcf\x00\x00\x02\xe7\x01"
                               "\x46\x7f\xfb\x8c\x42\x00\x00\x00\x00IEND\xae\x42\x60\x82",
                               70),
                   PixelMode::Gray,
                   {0x12, 0xff}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ForeignPngLayouts, DecodeToEightBitModes) {
  const ForeignPng& c = GetParam();
  const Image image = decode_png(c.bytes);
  EXPECT_EQ(image.mode(), c.mode);
  EXPECT_EQ(image.bytes(), c.pixels);
}

TEST(PngCodec, BadDataIsAValueError) {
  const std::string good = encode_png(noise(8, 8, PixelMode::Rgb, 1));
  EXPECT_THROW(decode_png("not a png at all"), ValueError);
  EXPECT_THROW(decode_png(good.substr(0, good.size() / 2)), ValueError);
  std::string corrupted = good;
  corrupted[45] = static_cast<char>(corrupted[45] ^ 0x5A);  // inside the image data: CRC fails
  EXPECT_THROW(decode_png(corrupted), ValueError);
}

TEST(JpegCodec, RoundTripKeepsSizeModeAndCloseColours) {
  const Image original = gradient(64, 48);
  const Image decoded = decode_jpeg(encode_jpeg(original, 95));
  ASSERT_EQ(decoded.width(), 64);
  ASSERT_EQ(decoded.height(), 48);
  ASSERT_EQ(decoded.mode(), PixelMode::Rgb);
  long total = 0;
  for (std::size_t i = 0; i < original.byte_size(); ++i) total += std::abs(original.data()[i] - decoded.data()[i]);
  EXPECT_LT(static_cast<double>(total) / original.byte_size(), 2.0);

  Image gray(16, 16, PixelMode::Gray);
  std::fill(gray.data(), gray.data() + gray.byte_size(), 77);
  const Image gray_decoded = decode_jpeg(encode_jpeg(gray));
  EXPECT_EQ(gray_decoded.mode(), PixelMode::Gray);
  EXPECT_EQ(gray_decoded.bytes(), gray.bytes());  // a flat block survives exactly
}

TEST(JpegCodec, LowerQualityGivesSmallerFiles) {
  const Image picture = noise(64, 64, PixelMode::Rgb, 9);
  EXPECT_LT(encode_jpeg(picture, 20).size(), encode_jpeg(picture, 90).size());
}

TEST(JpegCodec, RefusesAlphaBadQualityAndBadData) {
  EXPECT_THROW(encode_jpeg(Image(2, 2, PixelMode::Rgba)), ValueError);
  EXPECT_THROW(encode_jpeg(Image(2, 2, PixelMode::Rgb), 0), ValueError);
  EXPECT_THROW(encode_jpeg(Image(2, 2, PixelMode::Rgb), 101), ValueError);
  const std::string good = encode_jpeg(gradient(32, 32));
  EXPECT_THROW(decode_jpeg(good.substr(0, 20)), ValueError);
  EXPECT_THROW(decode_jpeg("\xff\xd8 nonsense"), ValueError);
}

TEST(ImageFiles, DecodeByContentAndThroughFiles) {
  const auto dir = std::filesystem::temp_directory_path() / ("ldv-codec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const Image picture = gradient(20, 10);
  save_png(dir / "frame.png", picture, PNG_COMPRESSION_UNCOMPRESSED);
  save_jpeg(dir / "photo.bin", picture);  // the name does not matter, the content does
  EXPECT_EQ(load_image(dir / "frame.png"), picture);
  EXPECT_EQ(load_image(dir / "photo.bin").width(), 20);
  EXPECT_THROW(decode_image("GIF89a...."), ValueError);
  EXPECT_THROW(load_image(dir / "missing.png"), FileNotFoundError);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ldv::image
