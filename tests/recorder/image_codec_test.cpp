// PNG and JPEG: lossless PNG round trips at every level, uncompressed level 0, reading the PNG
// layouts other programs write (palette with transparency, 1-bit, 16-bit, gray with alpha),
// lossy JPEG round trips, failures on bad data, and headers that declare more pixels than any
// screen has.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/fs.h"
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

// ---- declared sizes beyond the decode limits ----

std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_big_endian(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFF);
}

// A valid 1x1 PNG whose IHDR claims another size, with the IHDR CRC recomputed so that only the
// size is wrong: 8 signature bytes, then length, "IHDR", width, height, ..., CRC over type + data.
std::string png_declaring(std::uint32_t width, std::uint32_t height) {
  std::string bytes = encode_png(Image(1, 1, PixelMode::Rgb), PNG_COMPRESSION_UNCOMPRESSED);
  put_big_endian(bytes, 16, width, 4);
  put_big_endian(bytes, 20, height, 4);
  put_big_endian(bytes, 29, crc32_of(std::string_view(bytes).substr(12, 17)), 4);
  return bytes;
}

// A valid 8x8 JPEG whose frame header (SOF0: FF C0, length, precision, height, width) claims
// another size.
std::string jpeg_declaring(std::uint16_t width, std::uint16_t height) {
  std::string bytes = encode_jpeg(gradient(8, 8));
  const std::size_t sof = bytes.find("\xff\xc0");
  EXPECT_NE(sof, std::string::npos);
  put_big_endian(bytes, sof + 5, height, 2);
  put_big_endian(bytes, sof + 7, width, 2);
  return bytes;
}

struct OversizedCase {
  const char* name;
  std::string bytes;
  std::string format;  // "PNG" or "JPEG"
  std::string size;    // "{w}x{h}" as declared
};

class OversizedImages : public ::testing::TestWithParam<OversizedCase> {};

INSTANTIATE_TEST_SUITE_P(
    Headers, OversizedImages,
    ::testing::Values(OversizedCase{"png_huge", png_declaring(20000, 20000), "PNG", "20000x20000"},
                      OversizedCase{"png_too_wide", png_declaring(16385, 1), "PNG", "16385x1"},
                      OversizedCase{"png_too_many_pixels", png_declaring(8193, 8192), "PNG", "8193x8192"},
                      OversizedCase{"jpeg_huge", jpeg_declaring(40000, 40000), "JPEG", "40000x40000"},
                      OversizedCase{"jpeg_too_many_pixels", jpeg_declaring(8192, 8193), "JPEG", "8192x8193"}),
    [](const auto& info) { return std::string(info.param.name); });

// Refused from the header alone: without the check these files would first allocate up to
// gigabytes for pixels they do not contain.
TEST_P(OversizedImages, AreRefusedBeforeDecodingWithTheFileNamed) {
  const OversizedCase& c = GetParam();
  const std::string reason = "Cannot decode " + c.format + " image: declared size " + c.size +
                             " exceeds the limit of 16384 pixels per side and 67108864 pixels in total.";
  try {
    decode_image(c.bytes);
    ADD_FAILURE() << "decoded";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), reason);
  }

  const auto dir = std::filesystem::temp_directory_path() / ("ldv-oversized-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / (std::string("frame-") + c.name + ".img");
  write_file_bytes(path, c.bytes);
  try {
    load_image(path);
    ADD_FAILURE() << "loaded";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), path_text(path) + ": " + reason);
  }
  std::filesystem::remove_all(dir);
}

TEST(OversizedImageLimits, SizesAtTheLimitStillReachTheDecoder) {
  // 16384 pixels wide is allowed: such a file decodes (the JPEG decoder fills missing data) or
  // fails for its missing pixel data, never for its size.
  for (const std::string& bytes : {png_declaring(16384, 1), jpeg_declaring(16384, 1)}) {
    try {
      EXPECT_EQ(decode_image(bytes).width(), 16384);
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()).find("declared size"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace ldv::image
