#include "recorder/capture/window_bitmap.h"

#include <string>

#include "common/errors.h"

namespace ldv::recorder {
namespace {

// value * alpha / 255, rounded to nearest (exact for alpha 0 and 255).
std::uint8_t over_black(unsigned value, unsigned alpha) {
  const unsigned t = value * alpha + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

}  // namespace

image::Image rgb_from_window_bitmap(const std::uint8_t* data, std::size_t size, int width, int height,
                                    std::size_t bytes_per_row, int bits_per_pixel) {
  if (width <= 0 || height <= 0) throw RuntimeError("Captured CGImage has empty dimensions.");
  const int bytes_per_pixel = (bits_per_pixel + 7) / 8;
  if (bytes_per_pixel != 3 && bytes_per_pixel != 4) {
    throw RuntimeError("Unsupported CGImage bit depth: " + std::to_string(bits_per_pixel) + " bpp (" +
                       std::to_string(bytes_per_pixel) + " bytes per pixel).");
  }
  const std::size_t packed_row = static_cast<std::size_t>(width) * bytes_per_pixel;
  const std::size_t stride = bytes_per_row > packed_row ? bytes_per_row : packed_row;
  if (data == nullptr || size < stride * (height - 1) + packed_row) {
    throw RuntimeError("Failed to read CGImage pixel buffer.");
  }
  image::Image out(width, height, image::PixelMode::Rgb);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = data + stride * y;
    std::uint8_t* dst = out.row(y);
    if (bytes_per_pixel == 4) {
      for (int x = 0; x < width; ++x, src += 4, dst += 3) {
        const unsigned alpha = src[3];
        dst[0] = over_black(src[2], alpha);
        dst[1] = over_black(src[1], alpha);
        dst[2] = over_black(src[0], alpha);
      }
    } else {
      for (int x = 0; x < width; ++x, src += 3, dst += 3) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
      }
    }
  }
  return out;
}

}  // namespace ldv::recorder
